"""Pieces the Python module's tests and benchmarks need: a handler that holds its command without
"release" until the test lets it go or the client goes away, a check that a client came back on a new
connection, an "info" handler that counts its runs, and tagged records and client forms built in advance
for the replay mode (the "tagged-records" scenario)."""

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


# --- Client forms ---------------------------------------------------------------------------------------

# A client form's definition as a server sends it beside each form ("specdef"); the fields the forms below
# fill, with the types and values a client's parser checks.
CLIENT_SPECDEF = (
    "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
    "Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;"
    "Host;code:305;seq:5;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
    "Root;code:307;rq;type:line;len:64;;"
    "Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/compress,"
    "unlocked/locked,nomodtime/modtime,normdir/rmdir;;"
    "SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/"
    "revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;"
    "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
    "View;code:311;fmt:C;type:wlist;words:2;len:64;;")

_SUBMIT = ("submitunchanged", "revertunchanged", "leaveunchanged+reopen")
_LINE_END = ("local", "unix", "win", "share")


def client_forms(count, start=0):
    """count distinct client forms as the fields a form parser gives for them: the text field
    ("Description") ends in a newline, "View" is a list of str, every other field is a str. Every fifth
    view has a quoted line with blanks and a comment line of its own."""
    out = []
    for i in range(start, start + count):
        ws = "ws%06d" % i
        view = ["//depot/main/... //%s/main/..." % ws,
                "-//depot/main/gen/... //%s/main/gen/..." % ws]
        view += ["//depot/lib%02d/... //%s/lib/..." % (k, ws) for k in range(i % 3)]
        if i % 5 == 0:
            view += ["## kept for the docs", '"//depot/doc set/..." "//%s/doc set/..."' % ws]
        out.append({
            "Client": ws,
            "Update": "2024/%02d/%02d 10:%02d:%02d" % (1 + i % 12, 1 + i % 28, i % 60, (i * 7) % 60),
            "Access": "2025/%02d/%02d 08:%02d:%02d" % (1 + i % 12, 1 + i % 28, (i * 3) % 60, i % 60),
            "Owner": "user%03d" % (i % 997),
            "Host": "host%03d" % (i % 251),
            "Description": "Created by user%03d.\nWorkspace %d of the nightly builds.\n" % (i % 997, i),
            "Root": "/home/user%03d/%s" % (i % 997, ws),
            "Options": ("noallwrite noclobber nocompress unlocked nomodtime normdir" if i % 2 else
                        "allwrite clobber compress locked modtime rmdir"),
            "SubmitOptions": _SUBMIT[i % len(_SUBMIT)],
            "LineEnd": _LINE_END[i % len(_LINE_END)],
            "View": view,
        })
    return out


def form_text(fields):
    """The form text of fields as a server writes it: "Name:<tab>value" for a one-line value, the name
    alone then each line (of a text) or item (of a list) after a tab; fields apart by a blank line."""
    parts = []
    for name, value in fields.items():
        if isinstance(value, list):
            parts.append("%s:\n%s" % (name, "".join("\t%s\n" % item for item in value)))
        elif "\n" in value:
            parts.append("%s:\n%s" % (name, "".join("\t%s\n" % line for line in value.splitlines())))
        else:
            parts.append("%s:\t%s\n" % (name, value))
    return "\n".join(parts)


def client_form_records(count, start=0):
    """The records a server sends for client_forms(count, start): "specdef" (CLIENT_SPECDEF) and "data"
    (the form text), in that order."""
    return [{"specdef": CLIENT_SPECDEF, "data": form_text(fields)} for fields in client_forms(count, start)]


# --- Prebuilt frames ------------------------------------------------------------------------------------

def record_frames(records, func="client-FstatInfo"):
    """The records as one byte string of framed messages invoking func, one message per record."""
    parts = []
    for record in records:
        items = [(to_bytes(n), to_bytes(v)) for n, v in record.items()]
        parts.append(frame(items + [(b"func", to_bytes(func))]))
    return b"".join(parts)


# What prebuilt_records can build, by kind.
RECORD_KINDS = {"tagged": tagged_records, "client-forms": client_form_records}

_built = {}
_built_lock = threading.Lock()

# Size of one write of prebuilt records: large enough that the per-write cost vanishes.
BLOCK_BYTES = 4 << 20


def prebuilt_records(count, block_bytes=None, kind="tagged"):
    """The frames of the count records of kind (a RECORD_KINDS name: tagged_records by default) as a list
    of (bytes, records) blocks of about block_bytes (default BLOCK_BYTES), each cut at a record's end;
    built on first use and kept for the process's life."""
    block_bytes = block_bytes or BLOCK_BYTES
    with _built_lock:
        blocks = _built.get((kind, count, block_bytes))
        if blocks is None:
            blocks = []
            part, n, size = [], 0, 0
            for record in RECORD_KINDS[kind](count):
                one = record_frames([record])
                part.append(one)
                n += 1
                size += len(one)
                if size >= block_bytes:
                    blocks.append((b"".join(part), n))
                    part, n, size = [], 0, 0
            if part:
                blocks.append((b"".join(part), n))
            _built[(kind, count, block_bytes)] = blocks
        return blocks


def _sender(kind):
    """A handler of user-<name> N (default 1000): the N records of RECORD_KINDS[kind], prebuilt and sent
    in large writes ("block" = bytes per write, default BLOCK_BYTES), then "release". The first command
    with a given N builds them."""
    def send(cmd):
        count = int(cmd.args[0], 10) if cmd.args else 1000
        block = int(cmd.get("block", "0"), 10)
        for data, n in prebuilt_records(count, block, kind):
            cmd.send_prebuilt(data, n)
    return send


send_records = _sender("tagged")
send_forms = _sender("client-forms")


# --- Counted handlers -----------------------------------------------------------------------------------

class CountedInfo:
    """An "info" handler for a handler table: each run sends one line of output (`data`, level 0) and
    adds one to `runs`, so a test sees how often the client ran the command."""

    def __init__(self, data="from info"):
        self.data = data
        self.runs = 0
        self._lock = threading.Lock()

    def __call__(self, cmd):
        with self._lock:
            self.runs += 1
        cmd.send("client-OutputInfo", data=self.data, level="0")


register("tagged-records", {"records": send_records, "forms": send_forms}, default=release_only,
         description="user-records N: N prebuilt tagged records of 12 variables (client-FstatInfo) in "
                     "large writes, then \"release\"; user-forms N: N client forms (\"specdef\" and "
                     "\"data\") the same way; every other command \"release\" alone")
