"""A tiny client for the server's tests, with framing of its own (struct and zlib only), so a fault in the
server's codec cannot hide behind the same fault here. It plays the client's side of compression: on
"compress1" it inflates what follows, answers "compress2" uncompressed and then deflates."""

import os
import select
import socket
import struct
import time
import zlib

TIMEOUT = 5.0


def encode(func, pairs):
    out = b""
    for name, value in list(pairs) + [(b"func", func)]:
        name = name.encode() if isinstance(name, str) else name
        value = value.encode() if isinstance(value, str) else value
        out += name + b"\x00" + struct.pack("<I", len(value)) + value + b"\x00"
    n = struct.pack("<I", len(out))
    return bytes([n[0] ^ n[1] ^ n[2] ^ n[3]]) + n + out


def decode(body):
    named, args, p = [], [], 0
    while p < len(body):
        z = body.index(b"\x00", p)
        (n,) = struct.unpack("<I", body[z + 1:z + 5])
        value = body[z + 5:z + 5 + n]
        assert body[z + 5 + n] == 0
        if z > p:
            named.append((body[p:z].decode(), value))
        else:
            args.append(value)
        p = z + 6 + n
    return named, args


class Msg:
    def __init__(self, named, args, size):
        self.named, self.args, self.size = named, args, size

    @property
    def func(self):
        return self.get("func")

    def get(self, name):
        for n, v in self.named:
            if n == name:
                return v.decode()
        return None

    def getb(self, name):
        for n, v in self.named:
            if n == name:
                return v
        return None

    def names(self):
        return [n for n, _ in self.named]

    def __repr__(self):
        return "Msg(%s, %s)" % (self.func, self.names())


class MiniClient:
    """Connects over TCP, or wraps any object with recv/sendall (a socket)."""

    def __init__(self, port=None, sock=None, auto_compress=True):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.settimeout(TIMEOUT)
        self.buf = b""
        self.inflater = None
        self.deflater = None
        self.auto_compress = auto_compress
        self.wire_in = 0  # bytes read from the socket
        self.plain_in = 0  # frame bytes after inflation
        self.wire_out = 0

    # sending ---------------------------------------------------------------------------------------
    def send_bytes(self, data):
        if self.deflater is not None:
            data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_FULL_FLUSH)
        self.wire_out += len(data)
        self.sock.sendall(data)

    def send(self, func, *pairs, **variables):
        self.send_bytes(encode(func, list(pairs) + list(variables.items())))

    def send_protocol(self):
        self.send("protocol", ("cmpfile", ""), ("altSync", ""), ("client", "100"), ("sndbuf", "2048"),
                  ("rcvbuf", "2048"))

    # receiving -------------------------------------------------------------------------------------
    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("nothing from the server in time")
        self.sock.settimeout(remaining)
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError("server closed")
        self.wire_in += len(data)
        if self.inflater is not None:
            data = self.inflater.decompress(data)
        self.buf += data

    def recv(self, timeout=TIMEOUT):
        """The next message; answers "compress1" like the client unless auto_compress is off."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buf) < 5:
                self._fill(deadline)
            check, n = self.buf[0], struct.unpack("<I", self.buf[1:5])[0]
            assert check == self.buf[1] ^ self.buf[2] ^ self.buf[3] ^ self.buf[4], self.buf[:5].hex()
            while len(self.buf) < 5 + n:
                self._fill(deadline)
            body, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
            self.plain_in += 5 + n
            msg = Msg(*decode(body), size=5 + n)
            if msg.func == "compress1" and self.auto_compress:
                self.start_inflate()
                self.send("compress2")
                self.start_deflate()
            return msg

    def start_inflate(self):
        self.inflater = zlib.decompressobj(-15)
        rest, self.buf = self.buf, b""
        self.buf = self.inflater.decompress(rest)

    def start_deflate(self):
        self.deflater = zlib.compressobj(-1, zlib.DEFLATED, -15, 8)

    def expect(self, func, timeout=TIMEOUT):
        msg = self.recv(timeout)
        assert msg.func == func, "expected %s, got %r" % (func, msg)
        return msg

    def read_raw_until_eof(self, timeout=TIMEOUT):
        """Every byte still coming (after what was buffered) until the server closes."""
        deadline = time.monotonic() + timeout
        out, self.buf = self.buf, b""
        while True:
            try:
                self._fill(deadline)
            except EOFError:
                return out
            out, self.buf = out + self.buf, b""

    def wait_eof(self, timeout=TIMEOUT):
        """True when the server closes with nothing more to read; then closes this side too, as the
        client does after "release2"."""
        try:
            rest = self.read_raw_until_eof(timeout)
        except TimeoutError:
            return False
        assert rest == b"", "unexpected bytes before the end: %r" % rest[:64]
        self.close()
        return True

    def close(self):
        self.sock.close()


def read_frames(data):
    """Splits a byte string holding whole frames; fails on a partial one."""
    out, p = [], 0
    while p < len(data):
        check, n = data[p], struct.unpack("<I", data[p + 1:p + 5])[0]
        assert check == data[p + 1] ^ data[p + 2] ^ data[p + 3] ^ data[p + 4]
        assert p + 5 + n <= len(data), "cut frame at %d" % p
        out.append(Msg(*decode(data[p + 5:p + 5 + n]), size=5 + n))
        p += 5 + n
    return out


def read_available(fd, deadline):
    """Reads from a descriptor until its end or the deadline; returns (bytes, reached_end)."""
    out = b""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return out, False
        if not poller.poll(remaining * 1000):
            continue
        data = os.read(fd, 1 << 16)
        if not data:
            return out, True
        out += data


class PipeSocket:
    """The two pipes of a child process, shaped like the socket MiniClient expects."""

    def __init__(self, proc):
        self.proc = proc
        self.timeout = TIMEOUT
        self._poller = select.poll()
        self._poller.register(proc.stdout.fileno(), select.POLLIN)

    def settimeout(self, t):
        self.timeout = t

    def recv(self, n):
        if not self._poller.poll(self.timeout * 1000):
            raise TimeoutError("nothing from the child in time")
        return os.read(self.proc.stdout.fileno(), n)

    def sendall(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
