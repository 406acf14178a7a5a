"""Pieces the Python module's tests and benchmarks need: a handler that holds its command without
"release" until the test lets it go or the client goes away, a check that a client came back on a new
connection, and tagged records built in advance for the replay mode (the "tagged-records" scenario)."""

import threading
import time

from .codec import frame, to_bytes
from .scenarios import register
from .session import release_only


class Hold:
    """A handler that sends its `before` messages, then holds the command without "release" until the
    test calls `release()` (the command then gets its "release"), the client closes the connection
    (a cancel, a process that went away) or `timeout` seconds pass (the command then fails, so a
    client that never gave up shows in the transcript). One object serves one command at a time;
    `outcome` reads "released", "client closed" or "timed out"."""

    def __init__(self, before=(), timeout=30.0, step=0.005):
        self.before = list(before)
        self.timeout = timeout
        self.step = step
        self.started = threading.Event()
        self.ended = threading.Event()
        self.outcome = None
        self.held_seconds = None
        self._go = threading.Event()

    def release(self):
        self._go.set()

    def wait_started(self, timeout=5.0):
        """True once a command is held (its `before` messages sent)."""
        return self.started.wait(timeout)

    def wait_ended(self, timeout=5.0):
        return self.ended.wait(timeout)

    def __call__(self, cmd):
        for func, variables in self.before:
            cmd.send(func, **variables)
        closed = cmd.session.conn.closed
        t0 = time.monotonic()
        self.started.set()
        try:
            while True:
                if self._go.is_set():
                    self.outcome = "released"
                    return
                if closed.is_set():
                    self.outcome = "client closed"
                    cmd.release = False
                    return
                if time.monotonic() - t0 > self.timeout:
                    self.outcome = "timed out"
                    cmd.fail("held %.1fs and the client neither gave up nor went away" % self.timeout)
                # Waiting on the release event keeps a released command prompt; the closed event is
                # polled at the same step.
                self._go.wait(self.step)
        finally:
            self.held_seconds = time.monotonic() - t0
            self.ended.set()


def wait_reconnected(server, sessions_before, timeout=5.0):
    """Waits until the server has a connection beyond the first `sessions_before` whose opening
    "protocol" arrived; returns that session. Fails the test with the transcript otherwise."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sessions = list(server.sessions)
        for session in sessions[sessions_before:]:
            if session.opening is not None:
                return session
        time.sleep(0.005)
    raise AssertionError("no new connection after %d within %.1fs\n%s"
                         % (sessions_before, timeout, server.transcript()))


# --- Tagged records -----------------------------------------------------------------------------------

# Twelve names none of which ends in a digit, so the client keeps each record flat (a numbered name
# would turn into a list).
RECORD_NAMES = ("depotFile", "clientFile", "isMapped", "headAction", "headType", "headTime", "headRev",
                "headChange", "headModTime", "haveRev", "fileSize", "digest")


def tagged_records(count, start=0):
    """count distinct records of the twelve RECORD_NAMES, as dicts of str in that order."""
    out = []
    for i in range(start, start + count):
        out.append({
            "depotFile": "//depot/main/src/module%04d/file%06d.cc" % (i % 1000, i),
            "clientFile": "/home/user/ws/src/module%04d/file%06d.cc" % (i % 1000, i),
            "isMapped": "",
            "headAction": ("add", "edit", "integrate", "delete")[i % 4],
            "headType": ("text", "binary+F", "utf8", "text+x")[i % 4],
            "headTime": str(1700000000 + i),
            "headRev": str(1 + i % 97),
            "headChange": str(100000 + i),
            "headModTime": str(1690000000 + i),
            "haveRev": str(1 + i % 89),
            "fileSize": str(137 * i % 1000003),
            "digest": "%032X" % (i * 2654435761 % (1 << 128)),
        })
    return out


def record_frames(records, func="client-FstatInfo"):
    """The records as one byte string of framed messages invoking func, one message per record."""
    parts = []
    for record in records:
        items = [(to_bytes(n), to_bytes(v)) for n, v in record.items()]
        parts.append(frame(items + [(b"func", to_bytes(func))]))
    return b"".join(parts)


_built = {}
_built_lock = threading.Lock()

# Size of one write of prebuilt records: large enough that the per-write cost vanishes.
BLOCK_BYTES = 4 << 20


def prebuilt_records(count, block_bytes=None):
    """The frames of tagged_records(count) as a list of (bytes, records) blocks of about block_bytes
    (default BLOCK_BYTES), each cut at a record's end; built on first use and kept for the process's
    life."""
    block_bytes = block_bytes or BLOCK_BYTES
    with _built_lock:
        blocks = _built.get((count, block_bytes))
        if blocks is None:
            blocks = []
            part, n, size = [], 0, 0
            for record in tagged_records(count):
                one = record_frames([record])
                part.append(one)
                n += 1
                size += len(one)
                if size >= block_bytes:
                    blocks.append((b"".join(part), n))
                    part, n, size = [], 0, 0
            if part:
                blocks.append((b"".join(part), n))
            _built[(count, block_bytes)] = blocks
        return blocks


def send_records(cmd):
    """user-records N (default 1000): the N tagged records of `tagged_records`, prebuilt and sent in
    large writes ("block" = bytes per write, default BLOCK_BYTES), then "release". The first command
    with a given N builds them."""
    count = int(cmd.args[0], 10) if cmd.args else 1000
    block = int(cmd.get("block", "0"), 10)
    for data, n in prebuilt_records(count, block):
        cmd.send_prebuilt(data, n)


register("tagged-records", {"records": send_records}, default=release_only,
         description="user-records N: N prebuilt tagged records of 12 variables (client-FstatInfo) in "
                     "large writes, then \"release\"; every other command \"release\" alone")
