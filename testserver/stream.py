"""One connection's byte stream: a socket or a pair of descriptors, a reader thread that turns bytes into
messages, writes under a lock, and raw deflate switched on per direction at a frame boundary."""

import os
import socket
import threading
import zlib

from .codec import MAX_BODY, CodecError, FrameReader, Message, encode_body, frame_body, to_bytes

READ_SIZE = 1 << 20
# Allowance for the flush request itself, added to the forward count as the client does.
FLUSH_ALLOWANCE = 60
# Counters of the flow control are signed 32-bit on the client; refuse anything outside that.
_INT32 = (-(1 << 31), (1 << 31) - 1)


class ConnectionClosed(Exception):
    """The connection can no longer carry the operation (the client went away or we closed our side)."""


class SocketIO:
    """Byte transport over a connected socket."""

    def __init__(self, sock):
        sock.settimeout(None)
        self.sock = sock
        try:
            peer = sock.getpeername()
            self.description = "tcp %s:%d" % (peer[0], peer[1])
        except (OSError, IndexError, TypeError):
            # Not a TCP peer: the plain end of a TLS bridge (socket pair).
            self.description = "tcp"

    def recv(self, n):
        return self.sock.recv(n)

    def send_all(self, data):
        self.sock.sendall(data)

    def shutdown_write(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def abort(self):
        """Wakes any thread blocked in recv or send; both then fail."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.sock.close()


class PipeIO:
    """Byte transport over an input and an output descriptor (standard streams of an "rsh:" child)."""

    description = "stdio"

    def __init__(self, in_fd, out_fd):
        self.in_fd = in_fd
        self.out_fd = out_fd
        self._lock = threading.Lock()

    def recv(self, n):
        return os.read(self.in_fd, n)

    def send_all(self, data):
        view = memoryview(data)
        while view:
            if self.out_fd is None:
                raise BrokenPipeError("standard output already closed")
            written = os.write(self.out_fd, view)
            view = view[written:]

    def shutdown_write(self):
        with self._lock:
            if self.out_fd is not None:
                fd, self.out_fd = self.out_fd, None
                os.close(fd)

    def abort(self):
        # A read blocked on a pipe cannot be woken, and closing the output here could race a writer into
        # a reused descriptor; the output is closed under the write lock instead, and the process exits
        # without joining the reader.
        pass

    def close(self):
        self.shutdown_write()


def _parse_count(msg, name):
    v = msg.get(name)
    if v is None:
        return None
    try:
        n = int(v, 10)
    except ValueError:
        return None
    return n if _INT32[0] <= n <= _INT32[1] else None


class Connection:
    """Reads messages on its own thread and hands each to on_message; sends from any thread.

    Every message is recorded under the write lock, so the transcript's order of sent messages is the wire
    order. A malformed frame or corrupt compressed input from the client ends the connection, as it would
    end the client's on the other side; the cause is kept in `input_error`."""

    def __init__(self, io, recorder, conn_id, max_body=MAX_BODY):
        self.io = io
        self.recorder = recorder
        self.id = conn_id
        self.on_message = None
        self.on_closed = None
        self.input_error = None
        self.closed = threading.Event()  # the reading side has ended
        # The client ended the connection (end of stream between frames, or a reset), as opposed to
        # our own abort or malformed input.
        self.client_closed = False
        self._aborted = False
        self._wlock = threading.Lock()
        self._write_closed = False
        self._deflater = None
        self._inflater = None
        self._switch_input = False
        self._reader = FrameReader(max_body)
        self._thread = None
        self._linger_timer = None
        # Flow control of what we send: bytes since our last "flush1", bytes not yet acknowledged.
        self._flow = threading.Condition()
        self.forward = 0
        self.outstanding = 0

    def start(self):
        self.recorder.event(self.id, "connected (%s)" % self.io.description)
        self._thread = threading.Thread(target=self._read_loop, name="testserver-read-%d" % self.id,
                                        daemon=True)
        self._thread.start()

    # Reading ---------------------------------------------------------------------------------------

    def _inflate(self, data):
        try:
            out = self._inflater.decompress(data)
        except zlib.error as e:
            raise CodecError("corrupt compressed input: %s" % e)
        if self._inflater.eof:
            raise CodecError("compressed input stream was finished; it must stay open")
        return out

    def _read_loop(self):
        try:
            while True:
                try:
                    data = self.io.recv(READ_SIZE)
                except OSError as e:
                    if not self._write_closed:
                        self.recorder.event(self.id, "receive failed: %s" % e)
                    self.client_closed = not self._aborted
                    break
                if not data:
                    if self._reader.in_frame():
                        self.input_error = "client closed inside a frame (%d bytes pending)" % \
                                           self._reader.pending()
                        self.recorder.event(self.id, self.input_error)
                    elif self._aborted:
                        self.recorder.event(self.id, "ended by the server")
                    else:
                        self.client_closed = True
                        self.recorder.event(self.id, "client closed its side")
                    break
                if self._inflater is not None:
                    data = self._inflate(data)
                self._reader.feed(data)
                self._drain_frames()
        except CodecError as e:
            self.input_error = str(e)
            self.recorder.event(self.id, "malformed input from the client: %s; closing" % e)
        except Exception as e:  # a routing fault must not leave the client hanging
            self.input_error = "internal error while routing: %r" % (e,)
            self.recorder.event(self.id, self.input_error)
        finally:
            self.closed.set()
            with self._flow:
                self._flow.notify_all()
            self.io.abort()
            with self._wlock:
                self._write_closed = True
                self.io.close()
            if self._linger_timer is not None:
                self._linger_timer.cancel()
            self.recorder.event(self.id, "connection closed")
            if self.on_closed is not None:
                self.on_closed()

    def _drain_frames(self):
        while True:
            body = self._reader.next_body()
            if body is None:
                return
            msg = Message.from_body(body)
            self.recorder.message(self.id, "C", msg)
            if msg.func is None:
                raise CodecError("message without \"func\"")
            self.on_message(msg)
            if self._switch_input:
                self._switch_input = False
                self._inflater = zlib.decompressobj(-15)
                rest = self._reader.take_rest()
                if rest:
                    self._reader.feed(self._inflate(rest))

    def switch_input(self):
        """Inflates everything after the message being routed; only valid on the reader thread."""
        if self._inflater is None:
            self._switch_input = True
            self.recorder.event(self.id, "client output compressed from here")

    # Writing ---------------------------------------------------------------------------------------

    def _write(self, data):
        if self._write_closed:
            raise ConnectionClosed("connection %d is closed for sending" % self.id)
        if self._deflater is not None:
            data = self._deflater.compress(data) + self._deflater.flush(zlib.Z_SYNC_FLUSH)
        try:
            self.io.send_all(data)
        except OSError as e:
            self._write_closed = True
            self.client_closed = not self._aborted
            raise ConnectionClosed("send on connection %d failed: %s" % (self.id, e))

    def _build(self, func, pairs):
        pairs = [(to_bytes(n), to_bytes(v)) for n, v in pairs]
        pairs.append((b"func", to_bytes(func)))
        fr = frame_body(encode_body(pairs))
        msg = Message([p for p in pairs if p[0]], [v for n, v in pairs if not n], len(fr))
        return fr, msg

    def send(self, func, pairs=(), compress_after=False, level=-1):
        """Sends one message invoking func with the (name, value) pairs in order, "func" last.

        compress_after switches our output to raw deflate at the given level right after this message,
        under the same lock, so no other message can slip in between."""
        fr, msg = self._build(func, pairs)
        with self._wlock:
            if self._write_closed:
                raise ConnectionClosed("connection %d is closed for sending" % self.id)
            self.recorder.message(self.id, "S", msg)
            self._write(fr)
            with self._flow:
                self.forward += len(fr)
            if compress_after and self._deflater is None:
                self._deflater = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
                self.recorder.event(self.id, "server output compressed from here")
        return msg

    def send_raw(self, data, note=None):
        """Escape hatch: sends bytes as they are (through deflate when it is on), recorded as an event."""
        data = bytes(data)
        with self._wlock:
            self.recorder.event(self.id, note or "raw bytes sent: %s%s (%d bytes)" % (
                data[:24].hex(" "), " ..." if len(data) > 24 else "", len(data)))
            self._write(data)

    def send_prebuilt(self, data, count, note=None):
        """Sends frames built in advance as one write; recorded as one event, not per message."""
        with self._wlock:
            self.recorder.event(self.id, note or "prebuilt: %d frames, %d bytes" % (count, len(data)))
            self._write(data)
            with self._flow:
                self.forward += len(data)

    def send_flush1(self, himark):
        """Asks the client to acknowledge what we sent since the last request; returns the "fseq" sent."""
        with self._wlock:
            with self._flow:
                fseq = self.forward + FLUSH_ALLOWANCE
                self.outstanding += fseq
                self.forward = 0
            fr, msg = self._build("flush1", [("himark", himark), ("fseq", fseq)])
            self.recorder.message(self.id, "S", msg)
            self._write(fr)
        return fseq

    def flush2_received(self, msg):
        """Applies a client's "flush2"; one that answers no request of ours changes nothing."""
        fseq = _parse_count(msg, "fseq")
        with self._flow:
            if fseq is None or fseq <= 0 or fseq > self.outstanding:
                self.recorder.event(self.id, "flush2 answers no outstanding flush1 (fseq %r, outstanding %d); "
                                    "ignored" % (msg.get("fseq"), self.outstanding))
                return
            self.outstanding -= fseq
            self._flow.notify_all()

    def wait_acknowledged(self, window, timeout):
        """Waits until at most window bytes are unacknowledged; False on time-out or a closed connection."""
        with self._flow:
            return self._flow.wait_for(lambda: self.outstanding <= window or self.closed.is_set(),
                                       timeout) and self.outstanding <= window

    # Closing ---------------------------------------------------------------------------------------

    def half_close(self, linger=5.0):
        """Ends our sending side (the client sees the end of the stream) and keeps reading until the client
        closes too, at most linger seconds; reading on avoids a reset that could discard our last bytes."""
        with self._wlock:
            if not self._write_closed:
                # Each write already flushed the deflate output; the stream is never finished.
                self._write_closed = True
                self.io.shutdown_write()
                self.recorder.event(self.id, "server closed its side")
        if linger is not None and not self.closed.is_set() and self._linger_timer is None:
            self._linger_timer = threading.Timer(linger, self.abort)
            self._linger_timer.daemon = True
            self._linger_timer.start()

    def abort(self):
        """Closes both directions now."""
        self._aborted = True
        self.io.abort()

    @property
    def write_closed(self):
        return self._write_closed

    def join(self, timeout=None):
        if self._thread is not None:
            self._thread.join(timeout)
