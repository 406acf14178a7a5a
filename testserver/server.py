"""The server proper: a loopback listener that gives each accepted connection its own session, and the
same session over a pair of descriptors for "rsh:" addresses."""

import ipaddress
import socket
import threading

from .recorder import Recorder
from .session import DEFAULT_SERVER_VARS, DEFAULT_TIMEOUT, Config, ScriptError, Session, unknown_command
from .stream import Connection, PipeIO, SocketIO
from .tls import TlsBridge


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class TestServer:
    """Scripted server listening on a loopback address (ephemeral port by default).

    Accepts any number of connections (reconnects, parallel ones); each gets a session over the same
    handler table. Handler failures are kept and raised by check() with the transcript attached."""

    __test__ = False  # not a pytest test class despite its name

    def __init__(self, handlers=None, server_vars=DEFAULT_SERVER_VARS, default=unknown_command,
                 host="127.0.0.1", port=0, transcript=None, timeout=DEFAULT_TIMEOUT, linger=5.0,
                 recorder=None, config=None, tls=None):
        if not _loopback(host):
            raise ValueError("the test server listens on loopback addresses only, not %r" % (host,))
        self.config = config or Config(handlers, server_vars, default, timeout, linger)
        self.recorder = recorder or Recorder(transcript)
        self.host = host
        self._want_port = port
        self.port = None
        self.sessions = []
        self._lock = threading.Condition()
        self._listener = None
        self._thread = None
        self._stopped = False
        # Sessions after whose end no connection comes (connections_end_with).
        self._last_sessions = []
        self.on_session_end = None
        # An ssl.SSLContext (see tls.server_context): every connection is TLS, its handshake outcome
        # recorded as an event; None for plain TCP.
        self.tls = tls

    # Life cycle ------------------------------------------------------------------------------------

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self._want_port))
        sock.listen(16)
        self._listener = sock
        self.port = sock.getsockname()[1]
        self.recorder.event(0, "listening on %s" % self.address)
        self._thread = threading.Thread(target=self._accept_loop, name="testserver-accept", daemon=True)
        self._thread.start()
        return self

    @property
    def address(self):
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                bridge = TlsBridge(sock, self.tls, self.recorder, len(self.sessions) + 1,
                                   self.config.timeout)
                if not bridge.handshake():
                    continue
                sock = bridge.session_side
            with self._lock:
                if self._stopped:
                    sock.close()
                    return
                conn = Connection(SocketIO(sock), self.recorder, len(self.sessions) + 1)
                session = Session(conn, self.config, self, self._session_ended)
                self.sessions.append(session)
                self._lock.notify_all()
            session.start()

    def _session_ended(self, session):
        with self._lock:
            self._lock.notify_all()
        if self.on_session_end is not None:
            self.on_session_end(session)

    def stop(self, timeout=5.0):
        """Stops listening and closes every connection; safe to call twice."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            sessions = list(self.sessions)
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        for s in sessions:
            s.conn.abort()
        for s in sessions:
            s.wait(timeout)
        if self._thread is not None:
            self._thread.join(timeout)
        self.recorder.event(0, "stopped")
        self.recorder.close()

    def __enter__(self):
        return self.start() if self.port is None else self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is None:
            self.check()

    # Inspection ------------------------------------------------------------------------------------

    def wait_sessions(self, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until count connections have been accepted; returns the sessions."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.sessions) >= count, timeout):
                raise ScriptError("%d connection(s) expected, %d arrived" % (count, len(self.sessions)))
            return list(self.sessions)

    def connections_end_with(self, session):
        """A handler's word that its client makes every further connection while this session lasts
        (the extra connections of a parallel transfer), so once it and every session accepted have
        ended, none will come: see no_more_connections."""
        with self._lock:
            self._last_sessions.append(session)

    def no_more_connections(self):
        """Whether a session named to connections_end_with has ended, and every accepted one too."""
        with self._lock:
            return any(s.ended.is_set() for s in self._last_sessions) and \
                all(s.ended.is_set() for s in self.sessions)

    def wait_ended(self, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until count sessions have ended (client closed or released, commands done)."""
        with self._lock:
            ok = self._lock.wait_for(lambda: sum(s.ended.is_set() for s in self.sessions) >= count, timeout)
        if not ok:
            raise ScriptError("%d session(s) expected to end" % count)
        return list(self.sessions)

    @property
    def connections(self):
        return list(self.sessions)

    @property
    def commands(self):
        return [c for s in list(self.sessions) for c in list(s.commands)]

    def failures(self, input_errors=True):
        """Texts of every handler failure and (when asked) every malformed input from a client."""
        out = []
        for s in list(self.sessions):
            for cmd, exc, tb in s.errors:
                out.append("connection %d, %s: %s: %s\n%s" % (s.conn.id, cmd.func, type(exc).__name__, exc, tb))
            if input_errors and s.conn.input_error:
                out.append("connection %d: %s" % (s.conn.id, s.conn.input_error))
        return out

    def check(self, input_errors=True):
        """Raises ScriptError with the transcript when a handler failed or a client sent malformed input."""
        problems = self.failures(input_errors)
        if problems:
            raise ScriptError("\n".join(problems) + "\n--- transcript ---\n" + self.transcript())

    def transcript(self, conn=None):
        return self.recorder.transcript(conn)

    def jsonl(self, conn=None):
        return self.recorder.jsonl(conn)


def serve_pipes(in_fd, out_fd, config=None, recorder=None, **kw):
    """One session over two descriptors; returns it started. Ends at the end of input or "release2"."""
    config = config or Config(**kw)
    recorder = recorder or Recorder()
    conn = Connection(PipeIO(in_fd, out_fd), recorder, 1)
    return Session(conn, config).start()
