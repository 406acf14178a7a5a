"""Files written into the client's workspace from frames built in advance: for each file "client-OpenFile",
one "client-WriteFile" per piece, "client-CloseFile" with "commit" and a "client-Ack" right behind it. The
server never waits for an answer while it sends (the Acks are pipelined) and only counts them at the end,
so a benchmark measures the client receiving files, not this server.

The "receive-bench" scenario holds streams between commands of one server process: "prepare" builds one
(untimed), "receive" sends it as often as it is asked and ends without waiting for the answers, "acks"
counts them, "stats" reports the transfer counters the client sent after the previous command."""

import hashlib
import os
import time

from .replay import BATCH_BYTES, build
from .scenarios import register
from .session import DEFAULT_SERVER_VARS

ACK_CONFIRM = "dm-FileAck"
ACK_DECLINE = "dm-FileNack"
STATS_FUNC = "dm-Stats"
# The type code of a binary file: its bytes land on disk as they are sent.
BINARY = "1"
PIECE_BYTES = 64 << 10
STATS_VARS = ("recvFileCount", "recvFileBytes", "sendFileCount", "sendFileBytes")


def open_frame(path, handle, digest=None, file_type=BINARY, time=None, file_size=None, perms=None):
    """"client-OpenFile" for a workspace path; digest is the MD5 as upper-case hexadecimal text."""
    pairs = [("path", path), ("handle", handle), ("type", file_type)]
    if perms is not None:
        pairs.append(("perms", perms))
    if time is not None:
        pairs.append(("time", str(time)))
    if file_size is not None:
        pairs.append(("fileSize", str(file_size)))
    if digest is not None:
        pairs.append(("digest", digest))
    return build("client-OpenFile", *pairs)


def write_frame(handle, data):
    return build("client-WriteFile", ("handle", handle), ("data", data))


def close_frame(handle, commit=True):
    pairs = [("handle", handle)] + ([("commit", "")] if commit else [])
    return build("client-CloseFile", *pairs)


def ack_frame(handle):
    return build("client-Ack", ("handle", handle), ("confirm", ACK_CONFIRM), ("decline", ACK_DECLINE))


class FileStream:
    """Frames of many files in send order, joined into writes of about BATCH_BYTES ahead of time.

    A block may be listed to be sent several times in a row (a long file whose pieces repeat), so a
    gigabyte of content need not be held twice."""

    def __init__(self, batch_bytes=BATCH_BYTES):
        self.batch_bytes = batch_bytes
        self.blocks = []  # (bytes, frames in it, times)
        self.files = 0
        self.content_bytes = 0
        self._pending = []
        self._pending_len = 0
        self._pending_frames = 0

    def add(self, frame):
        self._pending.append(frame)
        self._pending_len += len(frame)
        self._pending_frames += 1
        if self._pending_len >= self.batch_bytes:
            self._cut()

    def add_repeated(self, frames, times):
        """frames (a list) sent `times` times over, as one prebuilt block."""
        self._cut()
        if times > 0 and frames:
            self.blocks.append((b"".join(frames), len(frames), times))

    def _cut(self):
        if self._pending:
            self.blocks.append((b"".join(self._pending), self._pending_frames, 1))
            self._pending, self._pending_len, self._pending_frames = [], 0, 0

    def finish(self):
        self._cut()
        return self

    @property
    def wire_bytes(self):
        return sum(len(b) * t for b, _, t in self.blocks)

    @property
    def frames(self):
        return sum(n * t for _, n, t in self.blocks)

    def send(self, cmd):
        for block, n, times in self.blocks:
            for _ in range(times):
                cmd.send_prebuilt(block, n, note="prebuilt files: %d frames, %d bytes" % (n, len(block)))

    def add_file(self, path, data, handle="f", time=None, digest=True):
        """One file sent whole in pieces of at most PIECE_BYTES."""
        md5 = hashlib.md5(data).hexdigest().upper() if digest else None
        self.add(open_frame(path, handle, md5, time=time, file_size=len(data)))
        for at in range(0, len(data), PIECE_BYTES):
            self.add(write_frame(handle, data[at:at + PIECE_BYTES]))
        self.add(close_frame(handle))
        self.add(ack_frame(handle))
        self.files += 1
        self.content_bytes += len(data)


def long_file_stream(path, pool, total, piece=PIECE_BYTES, handle="f", time=None, digest=True):
    """One file of `total` bytes whose piece i is pool[i % len(pool)] (each piece `piece` bytes long,
    the last one cut to what is left). Returns the stream and the file's MD5 as hexadecimal text."""
    if not pool or any(len(p) != piece for p in pool):
        raise ValueError("every piece of the pool must be %d bytes" % piece)
    whole, tail = divmod(total, piece)
    md5 = hashlib.md5()
    if digest:
        # Hash one period once and feed it as often as it repeats; then the partial period and the tail.
        period = b"".join(pool)
        for _ in range(whole // len(pool)):
            md5.update(period)
        for i in range(whole % len(pool)):
            md5.update(pool[i])
        md5.update(pool[whole % len(pool)][:tail])
    hexdigest = md5.hexdigest().upper()
    s = FileStream()
    s.add(open_frame(path, handle, hexdigest if digest else None, time=time, file_size=total))
    writes = [write_frame(handle, p) for p in pool]
    s.add_repeated(writes, whole // len(pool))
    for i in range(whole % len(pool)):
        s.add(writes[i])
    if tail:
        s.add(write_frame(handle, pool[whole % len(pool)][:tail]))
    s.add(close_frame(handle))
    s.add(ack_frame(handle))
    s.files = 1
    s.content_bytes = total
    return s.finish(), hexdigest


def tree_stream(root, manifest, blob, handle="f", time=None, digest=True):
    """Every file of a manifest ((relative path, size) in order, contents back to back in blob) under
    root."""
    s = FileStream()
    at = 0
    for rel, size in manifest:
        if size < 0 or at + size > len(blob):
            raise ValueError("the manifest runs past the end of the contents at %r" % rel)
        s.add_file(os.path.join(root, rel), blob[at:at + size], handle=handle, time=time, digest=digest)
        at += size
    return s.finish()


def read_manifest(path):
    """Lines "SIZE RELATIVE-PATH"."""
    out = []
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                size, _, rel = line.partition(" ")
                out.append((rel, int(size, 10)))
    return out


def collect_acks(cmd, files, timeout=None):
    """Counts the client's answers to `files` Acks: those that came after an earlier command ended (kept
    by the session as stray) and those still coming to this one. Returns (confirmed, declined, other
    functions seen)."""
    s = cmd.session
    limit = cmd._timeout(timeout)
    got = []

    def take():
        keep = []
        for m in s.stray:
            (got if m.func in (ACK_CONFIRM, ACK_DECLINE) else keep).append(m)
        s.stray[:] = keep
        got.extend(s._replies)
        s._replies.clear()

    with s._cv:
        take()
        # The reader thread may still be parsing: wait while answers keep coming.
        while len(got) < files:
            have = len(got)
            s._cv.wait_for(lambda: s._replies or s.conn.closed.is_set(), limit)
            take()
            if len(got) == have:
                break
    cmd.replies.extend(got)
    confirmed = sum(m.func == ACK_CONFIRM for m in got)
    declined = sum(m.func == ACK_DECLINE for m in got)
    return confirmed, declined, [m.func for m in got if m.func not in (ACK_CONFIRM, ACK_DECLINE)]


# --- The "receive-bench" scenario --------------------------------------------------------------------

STREAMS = {}
# Files sent per session whose Acks "acks" has not counted yet.
_UNANSWERED = {}


def _time(text):
    return None if text in (None, "", "-") else int(text, 10)


def prepare(cmd):
    """prepare long NAME PATH POOL-FILE PIECE TOTAL TIME|-
    prepare tree NAME ROOT MANIFEST CONTENTS TIME|-
    Builds a stream and keeps it under NAME; answers with what it holds."""
    a = cmd.args
    if not a or len(a) != {"long": 7, "tree": 6}.get(a[0]):
        cmd.fail("prepare: expected long NAME and five values or tree NAME and four, got %r" % (a,))
    kind, name = a[0], a[1]
    if kind == "long":
        piece = int(a[4], 10)
        with open(a[3], "rb") as f:
            raw = f.read()
        pool = [raw[i:i + piece] for i in range(0, len(raw) - piece + 1, piece)]
        stream, digest = long_file_stream(a[2], pool, int(a[5], 10), piece=piece, time=_time(a[6]))
    else:
        with open(a[4], "rb") as f:
            blob = f.read()
        stream = tree_stream(a[2], read_manifest(a[3]), blob, time=_time(a[5]))
        digest = "-"
    STREAMS[name] = stream
    cmd.send("client-OutputInfo", ("level", "0"),
             data="prepared %s files=%d frames=%d content=%d wire=%d digest=%s" % (
                 name, stream.files, stream.frames, stream.content_bytes, stream.wire_bytes, digest))


def receive(cmd):
    """receive NAME: sends the stream and ends at once, as a server that pipelines its Acks does; the
    answers are counted by the next command, "acks"."""
    if len(cmd.args) != 1 or cmd.args[0] not in STREAMS:
        cmd.fail("receive: no stream %r" % (cmd.args,))
    stream = STREAMS[cmd.args[0]]
    t0 = time.monotonic()
    stream.send(cmd)
    send_ms = (time.monotonic() - t0) * 1e3
    _UNANSWERED[cmd.session] = _UNANSWERED.get(cmd.session, 0) + stream.files
    cmd.send("client-OutputInfo", ("level", "0"), data="sent files=%d send_ms=%.1f" % (stream.files, send_ms))


def acks(cmd):
    """The answers to the Acks of the streams sent since the last "acks"."""
    files = _UNANSWERED.pop(cmd.session, 0)
    confirmed, declined, other = collect_acks(cmd, files)
    cmd.send("client-OutputInfo", ("level", "0"), data="received files=%d confirmed=%d declined=%d other=%s" % (
        files, confirmed, declined, ",".join(other) or "-"))


def stats(cmd):
    """The transfer counters the client reported after the newest earlier command that it reported any
    for, as "name=value" words."""
    words = []
    for prev in reversed(cmd.session.commands[:-1]):
        for msg in prev.extra:
            if msg.func == STATS_FUNC:
                words += ["%s=%s" % (n, msg.get(n)) for n in STATS_VARS if msg.get(n) is not None]
        if words:
            break
    cmd.send("client-OutputInfo", ("level", "0"), data="stats " + (" ".join(words) or "-"))


register("receive-bench", {"prepare": prepare, "receive": receive, "acks": acks, "stats": stats},
         server_vars=tuple(DEFAULT_SERVER_VARS) + (("clientStatsFunc", STATS_FUNC),),
         description="files from frames built in advance with pipelined Acks: prepare, receive, acks, stats")
