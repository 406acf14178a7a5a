"""Handler tables registered by name, so a test in another language can start the server with
`python3 -m testserver --scenario NAME`. Later work adds its own scenarios here with `register`."""

from .codec import MALFORMED_FRAMES
from .replay import build, send_repeated
from .session import (DEFAULT_SERVER_VARS, HOST_KEY_UNKNOWN, HOST_KEY_UNKNOWN_CODE, UNKNOWN_COMMAND,
                      UNKNOWN_COMMAND_CODE, message_code, release_only, unknown_command)
from .stream import ConnectionClosed


class Scenario:
    def __init__(self, name, handlers, server_vars=DEFAULT_SERVER_VARS, default=unknown_command,
                 description=""):
        self.name = name
        self.handlers = handlers
        self.server_vars = server_vars
        self.default = default
        self.description = description


SCENARIOS = {}


def register(name, handlers, server_vars=DEFAULT_SERVER_VARS, default=unknown_command, description=""):
    if name in SCENARIOS:
        raise ValueError("scenario %r registered twice" % name)
    SCENARIOS[name] = Scenario(name, handlers, server_vars, default, description)
    return SCENARIOS[name]


def get(name):
    try:
        return SCENARIOS[name]
    except KeyError:
        raise KeyError("no scenario %r; known: %s" % (name, ", ".join(sorted(SCENARIOS))))


def _int(cmd, name, default):
    v = cmd.get(name)
    return default if v is None else int(v, 10)


def mirror(cmd):
    """Invokes "reply" (default "client-Mirror") on the client with the request's positional values and
    named variables (except "func" and "reply") in order; with "expect" = F, then awaits F."""
    reply = cmd.get("reply", "client-Mirror")
    pairs = [(b"", a) for a in cmd.request.args] + cmd.request.vars_without("func", "reply")
    cmd.send(reply, *pairs)
    if cmd.has("expect"):
        cmd.expect(cmd.get("expect"))


def compress(cmd):
    """Sends "compress1" and compresses from there on ("level" = zlib level, default -1)."""
    cmd.compress(_int(cmd, "level", -1))


def flush(cmd):
    """Sends "flush1" ("himark" = window, default 0) and waits for the client's "flush2"."""
    cmd.flush(_int(cmd, "himark", 0))


def drop(cmd):
    """Sends half of a "client-Mirror" frame carrying "size" bytes (default 1000), then closes."""
    whole = build("client-Mirror", data=b"d" * _int(cmd, "size", 1000))
    cmd.send_raw(whole[:len(whole) // 2], note="first %d of %d bytes of a frame" % (len(whole) // 2, len(whole)))
    cmd.close()


def close(cmd):
    """Closes the connection without a reply."""
    cmd.close()


def malformed(cmd):
    """Sends the malformed frame named by the first argument (see codec.MALFORMED_FRAMES), then closes."""
    case = cmd.args[0] if cmd.args else cmd.get("case")
    if case not in MALFORMED_FRAMES:
        cmd.fail("no malformed frame %r; known: %s" % (case, ", ".join(sorted(MALFORMED_FRAMES))))
    cmd.send_raw(MALFORMED_FRAMES[case], note="malformed frame %s" % case)
    cmd.close()


def replay(cmd):
    """Sends "count" (default 1000) prebuilt "client-Replay" messages (or "reply") each carrying "data" of
    "size" bytes (default 64), then "release"."""
    one = build(cmd.get("reply", "client-Replay"), data=b"r" * _int(cmd, "size", 64))
    send_repeated(cmd, one, _int(cmd, "count", 1000))


RPC_HANDLERS = {
    "mirror": mirror,
    "compress": compress,
    "flush": flush,
    "drop": drop,
    "close": close,
    "malformed": malformed,
    "replay": replay,
}

# --- Answers to "discover" ---------------------------------------------------------------------------

# A failure the client has no special case for; the code is the server subsystem's, our own.
FAILED_MESSAGE = "Access to this server is refused: %reason%."
FAILED_MESSAGE_CODE = message_code("failed", FAILED_MESSAGE, subcode=0x3F0)
# What the identity message names as the key: any fingerprint-like text does.
TEST_FINGERPRINT = ":".join(["5A"] * 32)
UNICODE_SERVER_VARS = tuple(DEFAULT_SERVER_VARS) + (("unicode", ""),)


def discover_unknown(cmd):
    """The answer of a server that does not know "discover": the unknown-command message."""
    cmd.message(UNKNOWN_COMMAND, code=UNKNOWN_COMMAND_CODE)


def discover_failed(cmd):
    """A failed message the client must not excuse."""
    cmd.message(FAILED_MESSAGE, code=FAILED_MESSAGE_CODE, reason="discover refused")


def discover_identity(cmd):
    """The identity message for a key not yet trusted, naming this server's address."""
    host = cmd.server.address if cmd.server is not None else "rsh"
    cmd.message(HOST_KEY_UNKNOWN, code=HOST_KEY_UNKNOWN_CODE, host=host, key=TEST_FINGERPRINT)


# Each answer is followed by "release".
DISCOVER = {
    "release": release_only,
    "unknown": discover_unknown,
    "failed": discover_failed,
    "identity": discover_identity,
}


def discover_scenario(kind, unicode=False):
    """The name of the registered scenario that answers "discover" with DISCOVER[kind]."""
    if kind not in DISCOVER:
        raise KeyError("no discover answer %r; known: %s" % (kind, ", ".join(sorted(DISCOVER))))
    return "discover-%s%s" % (kind, "-unicode" if unicode else "")


# --- Commands that show whose output is whose ---------------------------------------------------------

MISSING_FUNCTION = "client-NoSuchFunction"


def output_of(cmd):
    """One "client-OutputInfo" naming the command and its arguments ("output of user-NAME ARG..."), so a
    test sees which command's user received it."""
    cmd.send("client-OutputInfo", data=" ".join(["output of user-" + cmd.name] + cmd.args), level="0")


def hold(cmd):
    """user-hold N (default 3): holds until N more commands are queued behind it, then its output."""
    cmd.hold_until_queued(int(cmd.args[0], 10) if cmd.args else 3)
    output_of(cmd)


def fatal(cmd):
    """Invokes a function no client has, then sends more output and "release" as if nothing happened: a
    client that kept reading the connection would take them for its next command's. The client may
    close the connection meanwhile; that ends the command without a failure. Its outcome reads "ended
    without release" either way, since the handler sends the "release" itself."""
    cmd.release = False
    try:
        cmd.send(MISSING_FUNCTION, handle="h1")
        cmd.send("client-OutputInfo", data="stale output of user-fatal", level="0")
        cmd.send("release")
    except ConnectionClosed:
        pass


register("release", {}, default=release_only,
         description="every command is answered by \"release\" alone")
register("rpc", RPC_HANDLERS,
         description="connection-level checks: user-mirror, user-compress, user-flush, user-drop, "
                     "user-close, user-malformed CASE, user-replay")


def lacking(cmd):
    """Invokes a function no client has ("client-Lacking"), then a "client-Mirror" carrying
    "tag" = "stale" and "release": what a client still reads of this command after it gave up on the
    first message."""
    cmd.send("client-Lacking", data="x")
    cmd.send("client-Mirror", tag="stale")


def say(cmd):
    """Sends each positional value back as a line of output ("client-OutputInfo", level 0)."""
    for value in cmd.request.args:
        cmd.send("client-OutputInfo", data=value, level="0")


ENGINE_HANDLERS = {
    "mirror": mirror,
    "lacking": lacking,
    "say": say,
    "hold": hold,
}

register("engine", ENGINE_HANDLERS,
         description="client engine checks: user-mirror (as in rpc), user-lacking (a function the "
                     "client lacks, then more output and release), user-say WORDS (one output line "
                     "per word), user-hold N (as in pipeline)")


register("pipeline", {"hold": hold}, default=output_of,
         description="user-hold N holds until N more commands are queued behind it; every command gets "
                     "\"output of user-NAME ARGS\" and \"release\"")
register("unknown-function", {"fatal": fatal}, default=output_of,
         description="user-fatal invokes %s, then more output and \"release\"; every other command gets "
                     "\"output of user-NAME ARGS\" and \"release\"" % MISSING_FUNCTION)
_DISCOVER_TEXT = {
    "release": "\"release\" alone",
    "unknown": "the unknown-command message",
    "failed": "a failed message",
    "identity": "the identity message of an untrusted key",
}
for _kind, _handler in DISCOVER.items():
    for _unicode in (False, True):
        register(discover_scenario(_kind, _unicode), {"discover": _handler}, default=release_only,
                 server_vars=UNICODE_SERVER_VARS if _unicode else DEFAULT_SERVER_VARS,
                 description="\"discover\" gets %s%s; other commands \"release\" alone"
                             % (_DISCOVER_TEXT[_kind], ", \"unicode\" server" if _unicode else ""))
from . import login  # noqa: E402,F401  (registers the "login" scenario)
from . import replay_files  # noqa: E402,F401  (registers "receive-bench")
from . import dialogue  # noqa: E402,F401  (registers the "dialogue" scenarios)
from . import merges  # noqa: E402,F401  (registers "merges" and "resolve-bench")
from . import inspection  # noqa: E402,F401  (registers the "inspect" scenarios)
from . import transfer  # noqa: E402,F401  (registers the "transfer" scenario)
from . import personal  # noqa: E402,F401  (registers the "personal" scenarios)
from . import faults  # noqa: E402,F401  (registers the "faults" scenario)
