"""Command line: `python3 -m testserver --scenario NAME [--transcript FILE.jsonl]` listens on loopback and
prints its port as the first line of standard output; `--stdio` speaks over standard input and output
for "rsh:" addresses and never prints to standard output."""

import argparse
import os
import signal
import sys
import threading
import time

from . import modulesupport  # noqa: F401  (registers its scenarios)
from . import scenarios
from .recorder import Recorder
from .server import TestServer, serve_pipes
from .session import DEFAULT_TIMEOUT, Config
from . import tls


def _split_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


def _server_var(text):
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError("expected NAME=VALUE, got %r" % text)
    return name, value


# The limit of a server nobody named an address for: such a server is a test's or a program's, and must
# not linger if its starter is lost. One given --listen is a person's, and runs until stopped.
DEFAULT_MAX_SECONDS = 600.0


class _DefaultsFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each option's default after its help; an option whose default depends on others, or
    means "none", says so in its own help instead of showing None."""

    def _get_help_string(self, action):
        if action.default is None or isinstance(action.default, bool):
            return action.help
        return super()._get_help_string(action)


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m testserver", description=__doc__,
                                formatter_class=_DefaultsFormatter)
    p.add_argument("--scenario", default="release", help="handler table by name (--list lists them)")
    p.add_argument("--transcript", help="write every message as JSON lines to this file (default: none)")
    p.add_argument("--listen", type=_split_listen, default=None, metavar="HOST:PORT",
                   help="loopback address to listen on (default: 127.0.0.1:0, a free port); with "
                        "--listen the server runs until Ctrl-C or SIGTERM unless --max-seconds is given")
    p.add_argument("--stdio", action="store_true",
                   help="one session over standard input and output (default: listen)")
    p.add_argument("--sessions", type=int, default=0,
                   help="exit after this many connections have ended (0: until stopped)")
    p.add_argument("--max-seconds", type=float, default=None,
                   help="exit after this long whatever happens, so a lost server cannot linger (0: "
                        "never; default: %.0f, or never with --listen)" % DEFAULT_MAX_SECONDS)
    p.add_argument("--server-var", type=_server_var, action="append", default=None, metavar="NAME=VALUE",
                   help="variables of the server's \"protocol\" reply, in order (default: the "
                        "scenario's)")
    p.add_argument("--no-protocol", action="store_true",
                   help="send no \"protocol\" reply (default: send the scenario's)")
    p.add_argument("--discover", choices=sorted(scenarios.DISCOVER),
                   help="answer \"discover\" this way, whatever the scenario (see the discover-* "
                        "scenarios; default: as the scenario answers)")
    p.add_argument("--unicode", action="store_true",
                   help="add \"unicode\" to the \"protocol\" reply (after --server-var; default: not "
                        "added)")
    p.add_argument("--timeout", type=float, default=None,
                   help="seconds a handler waits for a reply (default: %.0f)" % DEFAULT_TIMEOUT)
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    g = p.add_argument_group("TLS (every connection is TLS when one of these is given; default: none)")
    g.add_argument("--tls-make", choices=tls.KINDS,
                   help="make a fresh key and certificate of this kind with the openssl command line "
                        "(default: none)")
    g.add_argument("--tls-dir", help="where --tls-make writes (and finds the test CA: ca.pem, ca.key; "
                                     "default: the current directory)")
    g.add_argument("--tls-name", help="file name of the made certificate and key (NAME.pem, NAME.key; "
                                      "default: a unique name)")
    g.add_argument("--tls-cert", help="certificate chain file to present (with --tls-key; default: none)")
    g.add_argument("--tls-key", help="private key file of --tls-cert (default: none)")
    g.add_argument("--tls-min", choices=("1.2", "1.3"), help="lowest TLS version accepted (default: "
                                                              "OpenSSL's)")
    g.add_argument("--tls-max", choices=("1.2", "1.3"), help="highest TLS version accepted (default: "
                                                              "OpenSSL's)")
    g.add_argument("--tls-ciphers", help="cipher list for TLS 1.2 (OpenSSL syntax; default: OpenSSL's)")
    return p


def _resolve_defaults(args):
    """Fills in the defaults that depend on other options."""
    listen_given = args.listen is not None
    if args.listen is None:
        args.listen = ("127.0.0.1", 0)
    if args.max_seconds is None:
        args.max_seconds = 0.0 if listen_given else DEFAULT_MAX_SECONDS
    return args


def _tls_context(args):
    cert, key = args.tls_cert, args.tls_key
    if args.tls_make:
        cert, key = tls.make_credentials(args.tls_make, args.tls_dir or ".", args.tls_name)
    if not cert:
        return None
    return tls.server_context(cert, key, args.tls_min, args.tls_max, args.tls_ciphers)


def _config(args):
    sc = scenarios.get(args.scenario)
    handlers = dict(sc.handlers)
    if args.discover:
        handlers["discover"] = scenarios.DISCOVER[args.discover]
    server_vars = sc.server_vars
    if args.server_var is not None:
        server_vars = args.server_var
    if args.unicode and server_vars is not None and not any(n == "unicode" for n, _ in server_vars):
        server_vars = list(server_vars) + [("unicode", "")]
    if args.no_protocol:
        server_vars = None
    kw = {} if args.timeout is None else {"timeout": args.timeout}
    return Config(handlers, server_vars, sc.default, **kw)


def _report(failures, recorder):
    if failures:
        sys.stderr.write("testserver: %d failure(s)\n%s\n--- transcript ---\n%s\n"
                         % (len(failures), "\n".join(failures), recorder.transcript()))
        sys.stderr.flush()


def _session_failures(session):
    out = ["%s: %s: %s\n%s" % (cmd.func, type(exc).__name__, exc, tb) for cmd, exc, tb in session.errors]
    if session.conn.input_error:
        out.append(session.conn.input_error)
    return out


def run_stdio(args):
    # Protocol bytes go to a private copy of descriptor 1; descriptor 1 itself then points at standard
    # error, so nothing printed by mistake (here or in a handler) can corrupt the stream.
    out_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    recorder = Recorder(args.transcript)
    session = serve_pipes(0, out_fd, _config(args), recorder)
    limit = args.max_seconds or None
    # Exits at the end of input, or once "release2" arrived and the commands are done.
    done = session.runner_done.wait(limit)
    failures = _session_failures(session)
    if not done:
        failures.append("stopped after %.0f seconds" % args.max_seconds)
    session.conn.half_close(linger=None)
    recorder.close()
    _report(failures, recorder)
    sys.stderr.flush()
    # The reader may still be blocked on standard input; leave without joining it.
    os._exit(1 if failures else 0)


def run_listen(args):
    recorder = Recorder(args.transcript)
    server = TestServer(config=_config(args), host=args.listen[0], port=args.listen[1], recorder=recorder,
                        tls=_tls_context(args))
    stop = threading.Event()

    def ended(_session):
        # A client that gave up before making the connections its command asked for makes none
        # later: waiting for the count would only wait out the time limit.
        if args.sessions and (sum(s.ended.is_set() for s in server.sessions) >= args.sessions or
                              server.no_more_connections()):
            stop.set()

    server.on_session_end = ended
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        server.start()
    except OSError as e:
        sys.stderr.write("testserver: cannot listen on %s:%d: %s\n"
                         % (args.listen[0], args.listen[1], e.strerror or e))
        return 2
    # Printed only now that connections are accepted, so whoever reads it may connect at once.
    sys.stdout.write("%d\n" % server.port)
    sys.stdout.flush()
    if sys.stderr.isatty():
        # For a person at a terminal; a program reads the port above, and a test's captured standard
        # error stays as it was.
        sys.stderr.write("testserver: scenario %s listening on %s (Ctrl-C stops it)\n"
                         % (args.scenario, server.address))
        sys.stderr.flush()
    # Waits in short steps: a signal the kernel hands to another thread only sets a flag, which the main
    # thread notices when it next runs, and an endless wait would never run it.
    deadline = time.monotonic() + args.max_seconds if args.max_seconds else None
    while not stop.wait(0.2) and (deadline is None or time.monotonic() < deadline):
        pass
    timed_out = not stop.is_set()
    server.stop()
    failures = server.failures()
    if timed_out:
        failures.append("stopped after %.0f seconds" % args.max_seconds)
    _report(failures, recorder)
    return 1 if failures else 0


def main(argv=None):
    args = _resolve_defaults(_parser().parse_args(argv))
    if args.list:
        for name in sorted(scenarios.SCENARIOS):
            print("%-12s %s" % (name, scenarios.SCENARIOS[name].description))
        return 0
    try:
        scenarios.get(args.scenario)
    except KeyError as e:
        sys.stderr.write("testserver: %s\n" % e.args[0])
        return 2
    if args.stdio:
        return run_stdio(args)
    return run_listen(args)


if __name__ == "__main__":
    sys.exit(main())
