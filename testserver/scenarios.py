"""Handler tables registered by name, so a test in another language can start the server with
`python3 -m testserver --scenario NAME`. Later work adds its own scenarios here with `register`."""

from .codec import MALFORMED_FRAMES
from .replay import build, send_repeated
from .session import DEFAULT_SERVER_VARS, release_only, unknown_command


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
}

register("engine", ENGINE_HANDLERS,
         description="client engine checks: user-mirror (as in rpc), user-lacking (a function the "
                     "client lacks, then more output and release), user-say WORDS (one output line "
                     "per word)")
