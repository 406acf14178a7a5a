"""A session is one client connection: it answers the opening "protocol", the flow-control and compression
built-ins by itself, and runs the "user-..." commands one at a time, in arrival order, through the test's
handler table, ending each with "release"."""

import collections
import threading
import traceback

from .codec import to_bytes
from .stream import ConnectionClosed

DEFAULT_SERVER_VARS = (("server2", "60"), ("xfiles", "7"))
DEFAULT_TIMEOUT = 5.0

# Message code fields: severity in bits 28-31, argument count 24-27, generic 16-23, subsystem 10-15.
SEVERITY = {"empty": 0, "info": 1, "warning": 2, "failed": 3, "fatal": 4}
SERVER_SUBSYSTEM = 6


class ScriptError(AssertionError):
    """A handler's expectation failed (wrong reply, nothing arrived in time, connection gone)."""


class ClientClosed(ScriptError):
    """What a handler waited for cannot come: the connection closed under it. When the client closed
    it, the command ends as the client chose (a break, a maximum wait, an interrupt): a line of the
    transcript, not a failure."""


def message_code(severity, fmt, generic=0, subsystem=SERVER_SUBSYSTEM, subcode=0):
    """A message code as the client decodes it; the argument count is that of %name% fields in fmt."""
    sev = SEVERITY[severity] if isinstance(severity, str) else int(severity)
    args = _count_args(fmt)
    code = (sev << 28) | (min(args, 15) << 24) | ((generic & 0xFF) << 16) | ((subsystem & 0x3F) << 10) | \
        (subcode & 0x3FF)
    return code - (1 << 32) if code >= 1 << 31 else code  # sent as a signed 32-bit decimal


def _count_args(fmt):
    names, i = set(), 0
    while True:
        a = fmt.find("%", i)
        if a < 0:
            return len(names)
        b = fmt.find("%", a + 1)
        if b < 0:
            return len(names)
        field = fmt[a + 1:b]
        if field and not field.startswith("'") and field != "!":
            names.add(field)
        i = b + 1


def message_vars(entries, **variables):
    """The variable form of an error: "code0", "fmt0", ... for each (fmt, severity[, code]), then variables."""
    pairs = []
    for i, entry in enumerate(entries):
        fmt, severity = entry[0], entry[1]
        code = entry[2] if len(entry) > 2 else message_code(severity, fmt)
        pairs += [("code%d" % i, code), ("fmt%d" % i, fmt)]
    return pairs + list(variables.items())


# Messages the client recognises by code, so the server must send exactly the client's codes. The
# client's catalog holds the same records (support/messages/msgclient.cc, msgssl.cc);
# tests/test_exported_codes.py fails when the two differ.
UNKNOWN_COMMAND = "Unknown command.  Try '%'z7 help'%' for info."
UNKNOWN_COMMAND_CODE = 0x30011B00  # MsgClient::UnknownCommand
# The identity message of a server whose key the client has not recorded yet; %cmd% is the client's
# to fill, so the server leaves it unset.
HOST_KEY_UNKNOWN = ("The authenticity of '%host%' can't be established,\nthis may be your first attempt to "
                    "connect to this Z7PORT.\nThe fingerprint for the key sent to your client is\n%key%[\nTo "
                    "allow connection use the '%cmd%' command.]")
HOST_KEY_UNKNOWN_CODE = 0x33260C30  # MsgSsl::HostKeyUnknown


def release_only(cmd):
    """Handler that does nothing, so the command gets its "release" at once."""


def unknown_command(cmd):
    """Default for commands the table lacks: a failed "client-Message" with the client's own code for
    the unknown-command message, then "release"."""
    cmd.message(UNKNOWN_COMMAND, severity="failed", code=UNKNOWN_COMMAND_CODE)


DEFAULT_HANDLERS = {"discover": release_only}


def steps(*items):
    """A handler from a list of steps, for table-driven tests:
    ("send", func, {vars} or [(name, value), ...]), ("expect", func[, {var: value}]),
    ("expect_nothing", seconds), ("raw", bytes), ("message", fmt, severity), ("compress",), ("flush",),
    ("close",), ("hold", n) (wait until n more commands are queued behind this one)."""
    if len(items) == 1 and isinstance(items[0], list):
        items = items[0]
    items = list(items)

    def run(cmd):
        for step in items:
            kind, rest = step[0], step[1:]
            if kind == "send":
                payload = rest[1] if len(rest) > 1 else {}
                pairs = payload.items() if isinstance(payload, dict) else payload
                cmd.send(rest[0], *pairs)
            elif kind == "expect":
                cmd.expect(rest[0], **(rest[1] if len(rest) > 1 else {}))
            elif kind == "expect_nothing":
                cmd.expect_nothing(*rest)
            elif kind == "raw":
                cmd.send_raw(rest[0])
            elif kind == "message":
                cmd.message(*rest)
            elif kind == "compress":
                cmd.compress(*rest)
            elif kind == "flush":
                cmd.flush(*rest)
            elif kind == "close":
                cmd.close()
            elif kind == "hold":
                cmd.hold_until_queued(*rest)
            else:
                raise ValueError("unknown step %r" % (kind,))
    run.steps = items
    return run


def as_handler(obj):
    if callable(obj):
        return obj
    if isinstance(obj, (list, tuple)):
        return steps(list(obj))
    raise TypeError("a handler is a function of the command or a list of steps, not %r" % (obj,))


class Config:
    """What a server answers: handler table, default, the variables of its "protocol" reply."""

    def __init__(self, handlers=None, server_vars=DEFAULT_SERVER_VARS, default=unknown_command,
                 timeout=DEFAULT_TIMEOUT, linger=5.0):
        table = dict(DEFAULT_HANDLERS)
        table.update(handlers or {})
        self.handlers = {name: as_handler(h) for name, h in table.items()}
        self.default = as_handler(default)
        if isinstance(server_vars, dict):
            server_vars = list(server_vars.items())
        self.server_vars = None if server_vars is None else [(n, v) for n, v in server_vars]
        self.timeout = timeout
        self.linger = linger
        self.stats_func = None
        for n, v in self.server_vars or ():
            if to_bytes(n) == b"clientStatsFunc":
                self.stats_func = to_bytes(v).decode("utf-8", "surrogateescape")


class Command:
    """One "user-..." command as a handler sees it: the request, and the vocabulary to drive the client.

    Replies are the client's messages that arrive while this command runs, other than the ones the session
    answers itself ("flush1", "flush2", "compress2", "protocol", "release2")."""

    def __init__(self, session, request):
        self.session = session
        self.request = request
        self.func = request.func
        self.name = self.func[len("user-"):]
        self.args = request.text_args()
        self.replies = []
        self.extra = []  # statistics and the like that arrived after the command's "release"
        self.outcome = "pending"
        self.release = True  # send "release" when the handler returns

    # The request ---------------------------------------------------------------------------------

    def get(self, name, default=None):
        return self.request.get(name, default)

    def get_bytes(self, name, default=None):
        return self.request.get_bytes(name, default)

    def all(self, name):
        return self.request.all(name)

    def has(self, name):
        return self.request.has(name)

    @property
    def vars(self):
        return self.request.named

    @property
    def conn(self):
        return self.session.conn

    @property
    def server(self):
        return self.session.server

    # Sending -------------------------------------------------------------------------------------

    def send(self, func, *pairs, **variables):
        """Invokes func on the client: pairs in order (duplicates and "" names allowed), then keywords."""
        return self.conn.send(func, list(pairs) + list(variables.items()))

    def send_raw(self, data, note=None):
        self.conn.send_raw(data, note)

    def send_prebuilt(self, data, count, note=None):
        self.conn.send_prebuilt(data, count, note)

    def message(self, fmt, severity="info", code=None, **variables):
        """Sends "client-Message" with one message in the variable form."""
        entry = (fmt, severity) if code is None else (fmt, severity, code)
        return self.send("client-Message", *message_vars([entry], **variables))

    def messages(self, entries, **variables):
        return self.send("client-Message", *message_vars(entries, **variables))

    def call(self, func, *pairs, reply="peer-confirm", timeout=None, **variables):
        """Invokes func asking for a confirm-style reply to `reply`; the reply is matched by the private
        "peerSeq" variable, which the client echoes."""
        seq = "%d.%d" % (self.session.conn.id, self.session.next_seq())
        self.send(func, *pairs, *variables.items(), ("confirm", reply), ("peerSeq", seq))
        msg = self.expect(reply, timeout)
        if msg.get("peerSeq") != seq:
            self.fail("reply %s carries peerSeq %r, expected %r" % (reply, msg.get("peerSeq"), seq))
        return msg

    def compress(self, level=-1):
        """Sends "compress1" and compresses everything we send after it."""
        self.conn.send("compress1", [], compress_after=True, level=level)

    def flush(self, window=0, timeout=None):
        """Sends "flush1" for what we sent so far and waits until at most window bytes are unacknowledged."""
        self.conn.send_flush1(window)
        if not self.conn.wait_acknowledged(window, self._timeout(timeout)):
            if self.conn.closed.is_set():
                raise ClientClosed("user-%s: connection closed while waiting for flush2" % self.name)
            self.fail("flush: %d bytes still unacknowledged (window %d)" % (self.conn.outstanding, window))

    def close(self, linger=None):
        """Ends the connection from our side mid-command; no "release" follows."""
        self.release = False
        self.conn.half_close(self.session.config.linger if linger is None else linger)

    # Waiting ---------------------------------------------------------------------------------------

    def _timeout(self, timeout):
        return self.session.config.timeout if timeout is None else timeout

    def expect(self, func=None, timeout=None, **checks):
        """The client's next reply to this command; it must invoke func (any when None) and carry the
        given variables with the given text values."""
        msg = self.session.next_reply(self._timeout(timeout))
        if msg is None:
            if self.session.conn.closed.is_set():
                raise ClientClosed("user-%s: connection closed while expecting %s"
                                   % (self.name, func or "a reply"))
            self.fail("no reply within %.1fs, expected %s" % (self._timeout(timeout), func or "a reply"))
        self.replies.append(msg)
        if func is not None and msg.func != func:
            self.fail("expected %s, the client invoked %s" % (func, msg.func))
        for name, want in checks.items():
            got = msg.get(name)
            want = to_bytes(want).decode("utf-8", "surrogateescape")
            if got != want:
                self.fail("%s: variable %s is %r, expected %r" % (msg.func, name, got, want))
        return msg

    def hold_until_queued(self, n, timeout=None):
        """Holds this command until at least n more commands wait behind it (received, not yet started),
        so a test can see that the client sent them without waiting for this one's replies."""
        s = self.session
        with s._cv:
            s._cv.wait_for(lambda: len(s._pending) >= n or s.conn.closed.is_set(), self._timeout(timeout))
            queued = len(s._pending)
        if queued < n:
            if s.conn.closed.is_set():
                raise ClientClosed("user-%s: connection closed while holding" % self.name)
            self.fail("hold: %d command(s) queued behind this one, expected %d" % (queued, n))
        s.recorder.event(self.conn.id, "%s held until %d command(s) queued behind it" % (self.func, queued))

    def expect_nothing(self, seconds=0.2):
        """Fails when the client sends this command anything within the given time."""
        msg = self.session.next_reply(seconds)
        if msg is not None:
            self.replies.append(msg)
            self.fail("expected no reply, the client invoked %s" % msg.func)

    def expect_close(self, timeout=None):
        """Waits for the client to end the connection."""
        if not self.session.conn.closed.wait(self._timeout(timeout)):
            self.fail("the client did not close the connection")
        self.release = False

    def fail(self, text):
        raise ScriptError("user-%s: %s" % (self.name, text))

    def __repr__(self):
        return "Command(%s, %s)" % (self.func, self.outcome)


class Session:
    """Routes one connection's messages; runs its commands on a runner thread."""

    def __init__(self, conn, config, server=None, on_end=None):
        self.conn = conn
        self.config = config
        self.server = server
        self.recorder = conn.recorder
        self.opening = None  # the client's first "protocol" message
        self.protocols = []  # every "protocol" the client sent
        self.commands = []  # every command received, in order
        self.stray = []  # client messages that arrived while no command ran
        self.errors = []  # (command, exception, traceback text) of failed handlers
        self.released2 = False
        self.protocol_sent = False
        self.runner_done = threading.Event()
        self.ended = threading.Event()  # runner done and connection closed
        self._cv = threading.Condition()
        self._pending = collections.deque()
        self._replies = collections.deque()
        self._current = None
        self._last_finished = None
        self._plock = threading.Lock()
        self._seq = 0
        self._on_end = on_end
        conn.on_message = self._route
        conn.on_closed = self._input_closed
        self._runner = threading.Thread(target=self._run, name="testserver-run-%d" % conn.id, daemon=True)

    def start(self):
        self.conn.start()
        self._runner.start()
        return self

    def queued(self):
        """Commands received and not yet started."""
        with self._cv:
            return len(self._pending)

    def next_seq(self):
        with self._cv:
            self._seq += 1
            return self._seq

    # Reader thread ---------------------------------------------------------------------------------

    def _route(self, msg):
        f = msg.func
        if f == "protocol":
            self.protocols.append(msg)
            if self.opening is None:
                self.opening = msg
            self.send_protocol()
        elif f.startswith("user-"):
            with self._cv:
                cmd = Command(self, msg)
                self.commands.append(cmd)
                self._pending.append(cmd)
                self._cv.notify_all()
        elif f == "flush1":
            self._send_quietly("flush2", msg.vars_without("func", "data"))
        elif f == "flush2":
            self.conn.flush2_received(msg)
        elif f == "compress1":
            self.conn.switch_input()
            self._send_quietly("compress2", [], compress_after=True)
        elif f == "compress2":
            self.conn.switch_input()
        elif f == "release2":
            with self._cv:
                self.released2 = True
                self._cv.notify_all()
            self.conn.half_close(self.config.linger)
        else:
            with self._cv:
                cur = self._current
                if f == self.config.stats_func and (self._last_finished or cur) is not None:
                    # Statistics follow a command's "release"; they belong to the command just finished.
                    (self._last_finished or cur).extra.append(msg)
                elif cur is not None:
                    self._replies.append(msg)
                    self._cv.notify_all()
                elif f == "client-Message" and self._last_finished is not None:
                    self._last_finished.extra.append(msg)
                else:
                    self.stray.append(msg)
                    self.recorder.event(self.conn.id, "%s arrived while no command ran" % f)

    def _send_quietly(self, func, pairs, **kw):
        try:
            self.conn.send(func, pairs, **kw)
        except ConnectionClosed:
            pass

    def _input_closed(self):
        with self._cv:
            self._cv.notify_all()
        self._maybe_ended()

    # Runner thread ---------------------------------------------------------------------------------

    def send_protocol(self):
        """Sends the server's "protocol" once, unless the configuration has none."""
        with self._plock:
            if self.protocol_sent or self.config.server_vars is None:
                return
            self.protocol_sent = True
        self._send_quietly("protocol", self.config.server_vars)

    def next_reply(self, timeout):
        with self._cv:
            if not self._cv.wait_for(lambda: self._replies or self.conn.closed.is_set(), timeout):
                return None
            return self._replies.popleft() if self._replies else None

    def _run(self):
        try:
            while True:
                with self._cv:
                    self._cv.wait_for(lambda: self._pending or self.conn.closed.is_set() or self.released2)
                    if not self._pending:
                        break
                    cmd = self._pending.popleft()
                    if self.conn.write_closed:
                        cmd.outcome = "not run: connection closed"
                        continue
                    self._current = cmd
                    self._replies.clear()
                self.send_protocol()
                handler = self.config.handlers.get(cmd.name, self.config.default)
                try:
                    handler(cmd)
                    if cmd.release:
                        # Marked before sending: statistics may come back before send() returns.
                        with self._cv:
                            self._last_finished = cmd
                        self.conn.send("release")
                        cmd.outcome = "released"
                    else:
                        cmd.outcome = "ended without release"
                except (ConnectionClosed, ClientClosed) as e:
                    if not self._closed_by_client():
                        self._failed(cmd, e)
                    else:
                        cmd.outcome = "client closed"
                        self.recorder.event(self.conn.id, "%s ended: the client closed the connection (%s)"
                                            % (cmd.func, e))
                except BaseException as e:
                    self._failed(cmd, e)
                finally:
                    with self._cv:
                        self._current = None
                        self._last_finished = cmd
                        left = list(self._replies)
                        self._replies.clear()
                        self.stray.extend(left)
                    for m in left:
                        self.recorder.event(self.conn.id, "%s from the client was never expected by %s"
                                            % (m.func, cmd.func))
                if cmd.outcome.startswith("failed") or cmd.outcome == "client closed":
                    break
        finally:
            with self._cv:
                for cmd in self._pending:
                    cmd.outcome = "not run"
            self.runner_done.set()
            self._maybe_ended()

    def _closed_by_client(self):
        return self.conn.client_closed and not self.conn.input_error

    def _failed(self, cmd, e):
        cmd.outcome = "failed: %s" % (e,)
        self.errors.append((cmd, e, traceback.format_exc()))
        self.recorder.event(self.conn.id, "handler of %s failed: %s: %s; closing"
                            % (cmd.func, type(e).__name__, e))
        # Closing instead of "release" stops the client deterministically.
        self.conn.half_close(self.config.linger)

    def _maybe_ended(self):
        with self._plock:
            if not self.runner_done.is_set() or not self.conn.closed.is_set() or self.ended.is_set():
                return
            self.ended.set()
        if self._on_end is not None:
            self._on_end(self)

    def wait(self, timeout):
        return self.ended.wait(timeout)
