"""Output and dialogue vocabulary: what a server sends to show a command's output and to talk with the
user, written from the wire format of the client services alone, plus the `dialogue` scenarios that run a
script of these calls chosen by the client's request (so table tests in another language can drive them).

Output: info, text, binary, error, fstat, fstat_partial, message (variable form), handle_error (with
`legacy_text`, the encoder of the old text form of an error). Dialogue: input_data, edit_data, progress,
open_url, write_var_partial, ack. Each returns the client's reply where the service has one.
"""

import json

from .replay import Replay, build, send_repeated
from .scenarios import register
from .session import DEFAULT_SERVER_VARS, SEVERITY, message_vars

# Server levels that change what the client does: 5/6 (per-command variables in replies), 20 (the
# kept password digest), 28/29 ("daddr"), 46 (the single-sign-on answer), 54.
LEVELS = (5, 6, 20, 28, 29, 46, 54)


def level_vars(level):
    """The "protocol" reply of a server of the given level."""
    return (("server2", str(level)),) + tuple(v for v in DEFAULT_SERVER_VARS if v[0] != "server2")


# --- Output ---------------------------------------------------------------------------------------------

def info(cmd, data, level=None):
    """A line of output ("client-OutputInfo"); level is its first character, '0' when absent."""
    pairs = [("data", data)] + ([("level", level)] if level is not None else [])
    cmd.send("client-OutputInfo", *pairs)


def text(cmd, data, trans=None):
    """Text output ("client-OutputText"); trans="no" asks that it be passed untranslated."""
    pairs = ([("trans", trans)] if trans is not None else []) + [("data", data)]
    cmd.send("client-OutputText", *pairs)


def binary(cmd, data):
    """Bytes output ("client-OutputBinary")."""
    cmd.send("client-OutputBinary", data=data)


def error(cmd, data, warning=False):
    """Error text ("client-OutputError"), counted by the client unless warning."""
    pairs = [("data", data)] + ([("warning", "")] if warning else [])
    cmd.send("client-OutputError", *pairs)


def fstat(cmd, pairs):
    """One tagged record ("client-FstatInfo") of (name, value) pairs in order."""
    cmd.send("client-FstatInfo", *pairs)


def fstat_partial(cmd, pairs):
    """Part of a tagged record ("client-FstatPartial")."""
    cmd.send("client-FstatPartial", *pairs)


def message(cmd, entries, **variables):
    """"client-Message" with messages in the variable form: entries of (fmt, severity[, code])."""
    cmd.send("client-Message", *message_vars([tuple(e) for e in entries], **variables))


def legacy_text(severity, generic, messages):
    """The old text form of an error: numbers each ended by a NUL (severity, generic code, message count,
    then for each message an ignored number and the offset of its text in the string block), then the
    block's decimal length ended by a NUL and the block. At each offset the block holds a printf-style
    format ended by a NUL and its argument texts, each ended by a NUL. messages: (format, [args])."""
    sev = SEVERITY[severity] if isinstance(severity, str) else int(severity)
    block = b""
    offsets = []
    for fmt, args in messages:
        offsets.append(len(block))
        block += _b(fmt) + b"\0" + b"".join(_b(a) + b"\0" for a in args)
    out = b"%d\0%d\0%d\0" % (sev, generic, len(messages))
    for i, off in enumerate(offsets):
        out += b"%d\0%d\0" % (i, off)
    return out + b"%d\0" % len(block) + block


def handle_error(cmd, severity, messages, generic=0):
    """"client-HandleError" carrying an error in the old text form."""
    cmd.send("client-HandleError", data=legacy_text(severity, generic, messages))


# --- Dialogue -------------------------------------------------------------------------------------------

def input_data(cmd, reply="dm-Input", **variables):
    """Asks for the user's input ("client-InputData"), with further variables (such as the "specdef" of
    the form asked for); returns its text as bytes."""
    return cmd.call("client-InputData", reply=reply, **variables).get("data")


def edit_data(cmd, data, compare=True, confirm="dm-Edited", decline="dm-EditFailed"):
    """Has the user edit data ("client-EditData"); returns the reply (function, "compare", "data")."""
    pairs = [("data", data), ("confirm", confirm), ("decline", decline)]
    if compare:
        pairs.append(("compare", ""))
    cmd.send("client-EditData", *pairs)
    msg = cmd.expect()
    if msg.func not in (confirm, decline):
        cmd.fail("client-EditData answered by %s" % msg.func)
    return msg


def progress(cmd, handle, **variables):
    """A progress message ("client-Progress") for the indicator under handle; no reply."""
    cmd.send("client-Progress", ("handle", handle), *variables.items())


def open_url(cmd, url):
    """Asks the client to show a URL ("client-OpenUrl"); no reply."""
    cmd.send("client-OpenUrl", url=url)


def write_var_partial(cmd, handle, value, pieces=2, size=None, count=None, extra=()):
    """Sends value under handle in `pieces` parts ("client-WriteVarPartial"), declared as size (default
    the value's length) in count parts (default pieces). extra: further (offset, sequence, data) pieces,
    for instance out-of-bounds ones, sent after the others."""
    value = _b(value)
    size = len(value) if size is None else size
    count = pieces if count is None else count
    step = max(1, -(-len(value) // pieces)) if value else 1
    parts = [(off, i, value[off:off + step]) for i, off in enumerate(range(0, max(len(value), 1), step))]
    for off, seq, data in list(parts) + list(extra):
        cmd.send("client-WriteVarPartial", handle=handle, data=_b(data), offset=off, size=size,
                 sequence=seq, count=count)


def ack(cmd, handle=None, confirm="dm-Acked", decline="dm-Declined"):
    """"client-Ack" for a handle; returns the reply message (confirm, or decline for a failed handle)."""
    pairs = [("confirm", confirm), ("decline", decline)] + ([("handle", handle)] if handle else [])
    cmd.send("client-Ack", *pairs)
    return cmd.expect()


# --- The scripted command -------------------------------------------------------------------------------

def _b(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    return str(v).encode("utf-8", "surrogateescape")


def _pairs(items):
    """Name/value pairs from a list of [name, value] or from an object (in its order)."""
    if isinstance(items, dict):
        return list(items.items())
    return [(n, v) for n, v in items]


def _run_step(cmd, step):
    verb, args = step[0], step[1] if len(step) > 1 else {}
    if verb == "send":
        # "fill": [name, size] adds a variable of size bytes, which a script could not carry itself.
        fill = [(args["fill"][0], b"x" * int(args["fill"][1]))] if "fill" in args else []
        cmd.send(args["func"], *_pairs(args.get("vars", [])), *fill)
    elif verb == "info":
        info(cmd, args["data"], args.get("level"))
    elif verb == "text":
        text(cmd, args["data"], args.get("trans"))
    elif verb == "binary":
        binary(cmd, args["data"])
    elif verb == "error":
        error(cmd, args["data"], args.get("warning", False))
    elif verb == "fstat":
        fstat(cmd, _pairs(args["vars"]))
    elif verb == "fstat_partial":
        fstat_partial(cmd, _pairs(args["vars"]))
    elif verb == "message":
        message(cmd, args["entries"], **dict(_pairs(args.get("vars", []))))
    elif verb == "handle_error":
        handle_error(cmd, args["severity"], [(m[0], m[1]) for m in args["messages"]], args.get("generic", 0))
    elif verb == "input_data":
        input_data(cmd)
    elif verb == "edit_data":
        edit_data(cmd, args["data"], args.get("compare", True))
    elif verb == "progress":
        progress(cmd, args["handle"], **dict(_pairs(args.get("vars", []))))
    elif verb == "open_url":
        open_url(cmd, args["url"])
    elif verb == "write_var_partial":
        write_var_partial(cmd, args["handle"], args["value"], args.get("pieces", 2), args.get("size"),
                          args.get("count"), [tuple(x) for x in args.get("extra", [])])
    elif verb == "ack":
        ack(cmd, args.get("handle"))
    elif verb == "expect":
        cmd.expect(args.get("func"), **args.get("vars", {}))
    elif verb == "expect_nothing":
        cmd.expect_nothing(float(args.get("seconds", 0.2)))
    elif verb == "expect_close":
        cmd.expect_close(args.get("timeout"))
    else:
        cmd.fail("unknown script verb %r" % verb)


def script(cmd):
    """user-script: runs the JSON list in the request's "script" variable, each step [verb, {args}] with
    the verbs of this module ("send" takes "func", "vars" as [name, value] pairs and "fill" as [name,
    size] for a variable of size bytes "x"). Without that variable the list is the first argument (a
    client that sends arguments only)."""
    text = cmd.get("script")
    if text is None:
        text = cmd.args[0] if cmd.args else "[]"
    for step in json.loads(text):
        _run_step(cmd, step)


def fstat_replay(cmd):
    """user-fstats: "count" (default 1000) prebuilt "client-FstatInfo" records of "vars" (default 12)
    variables, sent as large writes; "release"."""
    count = int(cmd.get("count", "1000"))
    nvars = int(cmd.get("vars", "12"))
    send_repeated(cmd, build("client-FstatInfo", *fstat_record(nvars)), count)


def fstat_partials(cmd):
    """user-fstat-partials: "count" (default 1000) "client-FstatPartial" messages of one variable each, every
    name its own ("p0000000" = "1"), sent as large writes; with "mark" = F, F is invoked before the first
    and after the last, so a test service can measure what the client holds; "release"."""
    count = int(cmd.get("count", "1000"))
    mark = cmd.get("mark")
    if mark:
        cmd.send(mark)
    replay = Replay()
    for i in range(count):
        replay.add("client-FstatPartial", ("p%07d" % i, "1"))
    replay.send(cmd)
    if mark:
        cmd.send(mark)


def fstat_record(nvars):
    """The record the benchmark sends: nvars names and values of realistic length."""
    names = ["depotFile", "clientFile", "isMapped", "headAction", "headType", "headTime", "headRev",
             "headChange", "headModTime", "haveRev", "fileSize", "digest"]
    values = ["//depot/main/src/module/file%04d.cc", "/home/user/ws/src/module/file%04d.cc", "", "edit",
              "text", "1700000000", "7", "123456", "1699999999", "7", "16384",
              "0123456789ABCDEF0123456789ABCDEF"]
    out = []
    for i in range(nvars):
        name = names[i] if i < len(names) else "other%d" % i
        value = values[i] if i < len(values) else "value%d" % i
        out.append((name, value.replace("%04d", "0042")))
    return out


HANDLERS = {"script": script, "fstats": fstat_replay, "fstat-partials": fstat_partials}

register("dialogue", HANDLERS,
         description="user-script runs the output and dialogue calls listed in \"script\" (JSON); "
                     "user-fstats replays \"count\" tagged records; user-fstat-partials sends "
                     "\"count\" partial ones")
for _level in LEVELS:
    register("dialogue-%d" % _level, HANDLERS, server_vars=level_vars(_level),
             description="dialogue with a server of level %d" % _level)
