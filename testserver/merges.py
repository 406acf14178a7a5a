"""Vocabulary for the resolve services, written from their wire format alone: a file's merge under a
handle ("client-OpenMerge2"/"client-OpenMerge3", "client-WriteMerge" with selector bits,
"client-CloseMerge" answered through "mergeConfirm" or "mergeDecline") and the action resolve
("client-ActionResolve", whose messages travel in the packed form of an error, `packed_error`).

The "merges" scenario (and "merges-N" for a server of level N): "user-merges STEPS" plays a JSON list of
steps and reports each answer as a line of output, so a test in another language sees every outcome in
order. The "resolve-bench" scenario replays merges and plain files from frames built in advance."""

import hashlib
import json
import struct

from .dialogue import level_vars
from .replay import Replay
from .scenarios import register
from .session import SEVERITY, message_code

CONFIRM = "dm-MergeConfirm"
DECLINE = "dm-MergeDecline"
ACTION_CONFIRM = "dm-ResolveConfirm"
ACTION_DECLINE = "dm-ResolveDecline"
# Selector bits of a piece of merged text.
BASE, THEIRS, YOURS, MERGED, CONFLICT = 1, 2, 4, 8, 16
WALK_VAR = "errorMarshall2WalkOffset"


def _b(data):
    if isinstance(data, bytes):
        return data
    return str(data).encode("utf-8", "surrogateescape")


def md5_hex(data):
    return hashlib.md5(_b(data)).hexdigest().upper()


# --- The packed form of an error ----------------------------------------------------------------------

def packed_error(messages, severity="info", generic=0, variables=(), walk=None):
    """An error in the packed form: little-endian 32-bit numbers and counted strings. The header is the
    severity, the generic code and the number of messages; each message is its code, its format as a
    counted string and one NUL byte; the variables follow as counted name and value pairs until the
    data ends. walk, when given, is the offset into the newest format where the next positional
    argument goes, sent as the last variable. messages: formats, or (format, code) pairs."""
    sev = SEVERITY[severity] if isinstance(severity, str) else int(severity)
    if sev == 0:
        return struct.pack("<I", 0)
    out = struct.pack("<III", sev, generic, len(messages))
    for m in messages:
        fmt, code = (m, None) if isinstance(m, (str, bytes)) else m
        if code is None:
            code = message_code(sev, fmt if isinstance(fmt, str) else fmt.decode()) & 0xFFFFFFFF
        f = _b(fmt)
        out += struct.pack("<II", code, len(f)) + f + b"\0"
    pairs = list(variables) + ([(WALK_VAR, str(walk))] if walk is not None else [])
    for name, value in pairs:
        n, v = _b(name), _b(value)
        out += struct.pack("<I", len(n)) + n + struct.pack("<I", len(v)) + v
    return out


# --- Merges --------------------------------------------------------------------------------------------

def _optional(pairs, values):
    for name, value in values.items():
        if value is None or value is False:
            continue
        pairs.append((name, "" if value is True else value))
    return pairs


def open_merge(cmd, path, handle="m", func="client-OpenMerge3", **optional):
    """Opens a merge of path; optional variables: type, type2, type3, type4, baseName, theirName,
    yourName, showAll, diffFlags, noBase, digest, theirTime, utf8bom (True sends an empty value)."""
    cmd.send(func, *_optional([("path", path), ("handle", handle)], optional))


def write_merge(cmd, data, bits=None, handle="m"):
    pairs = [("handle", handle), ("data", _b(data))]
    if bits is not None:
        pairs.append(("bits", str(bits)))
    cmd.send("client-WriteMerge", *pairs)


def close_merge(cmd, handle="m", confirm=CONFIRM, decline=DECLINE, perms=None, auto=None, wait=True):
    """Closes the merge and returns the client's reply (None without "mergeConfirm" or when wait is
    False)."""
    pairs = [("handle", handle)]
    _optional(pairs, {"mergeConfirm": confirm, "mergeDecline": decline, "mergePerms": perms,
                      "mergeAuto": auto})
    cmd.send("client-CloseMerge", *pairs)
    if not confirm or not wait:
        return None
    return cmd.expect()


def sides(pieces):
    """The bytes of each side of a three-way merge's pieces [(bits, data)] as the selector bits
    name them: base, theirs, yours and the merged text."""
    out = {"base": b"", "theirs": b"", "yours": b"", "merged": b""}
    for bits, data in pieces:
        try:
            bits = int(bits) if bits is not None else 0
        except ValueError:  # a malformed selector the test sends on purpose names no side
            bits = 0
        for bit, side in ((BASE, "base"), (THEIRS, "theirs"), (YOURS, "yours"), (MERGED, "merged")):
            if bits & bit:
                out[side] += _b(data)
    return out


def digest_side(reply, digests):
    """Which side the reply's "digest" names: a side's name, "absent", or "other"."""
    got = reply.get("digest")
    if got is None:
        return "absent"
    for side, d in digests.items():
        if got == d:
            return side
    return "other"


def reply_line(handle, reply, digests):
    if reply is None:
        return "merge %s no reply" % handle
    kind = {CONFIRM: "confirm", DECLINE: "decline"}.get(reply.func, reply.func)
    return "merge %s %s how=%s digest=%s force=%s" % (
        handle, kind, reply.get("mergeHow", "-"), digest_side(reply, digests), reply.get("force", "-"))


# --- Action resolve -------------------------------------------------------------------------------

def action_resolve(cmd, messages, auto="rOptAuto", action_type=None, preview=False,
                   confirm=ACTION_CONFIRM, decline=ACTION_DECLINE, wait=True):
    """Invokes "client-ActionResolve"; messages maps variable names ("rActionTheirs", "rUserPrompt"
    ...) to packed errors (bytes) or to formats (packed as information). Returns the reply, or None
    with preview, without both reply functions, or when wait is False."""
    pairs = []
    if action_type is not None:
        pairs.append(("rActionType", _b(action_type)))
    pairs.append(("rAutoResult", auto))
    for name, value in messages.items():
        pairs.append((name, value if isinstance(value, bytes) else packed_error([value], walk=0)))
    _optional(pairs, {"preview": preview, "confirm": confirm, "decline": decline})
    cmd.send("client-ActionResolve", *pairs)
    if preview or not confirm or not decline or not wait:
        return None
    return cmd.expect()


# --- The "merges" scenario -------------------------------------------------------------------------------

def _report(cmd, text):
    cmd.send("client-OutputInfo", data=text, level="0")


def _merge_step(cmd, step):
    handle = step.get("handle", "m")
    close = step.get("close", {})
    if step["op"] == "merge2":
        theirs = _b(step.get("theirs", ""))
        base = step.get("base")
        opts = dict(step.get("open", {}))
        if base is not None:
            opts.setdefault("digest", md5_hex(base))
        open_merge(cmd, step["path"], handle, "client-OpenMerge2", **opts)
        for at in range(0, len(theirs), 65536):
            write_merge(cmd, theirs[at:at + 65536], handle=handle)
        digests = {"theirs": md5_hex(theirs)}
        if "yours" in step:
            digests["yours"] = md5_hex(step["yours"])
    else:
        pieces = [(p[0], p[1]) for p in step.get("pieces", [])]
        open_merge(cmd, step["path"], handle, step.get("func", "client-OpenMerge3"),
                   **step.get("open", {}))
        for bits, data in pieces:
            write_merge(cmd, data, bits, handle)
        digests = {k: md5_hex(v) for k, v in sides(pieces).items() if k != "base"}
    reply = close_merge(cmd, handle, confirm=close.get("confirm", CONFIRM),
                        decline=close.get("decline", DECLINE), perms=close.get("perms"),
                        auto=close.get("auto"))
    if not close.get("confirm", CONFIRM):
        cmd.expect_nothing(0.2)
    _report(cmd, reply_line(handle, reply, digests))


def _action_step(cmd, step):
    messages = {}
    for name, value in step.get("messages", {}).items():
        # The walk starts at the format's beginning, so the client fills the first variable.
        if isinstance(value, list):  # [format, severity]
            messages[name] = packed_error([value[0]], severity=value[1], walk=0)
        else:
            messages[name] = packed_error([value], walk=0)
    reply = action_resolve(cmd, messages, auto=step.get("auto", "rOptAuto"),
                           action_type=step.get("type"), preview=step.get("preview", False),
                           confirm=step.get("confirm", ACTION_CONFIRM),
                           decline=step.get("decline", ACTION_DECLINE))
    if reply is None:
        cmd.expect_nothing(0.2)
        _report(cmd, "action no reply")
        return
    kind = {ACTION_CONFIRM: "confirm", ACTION_DECLINE: "decline"}.get(reply.func, reply.func)
    _report(cmd, "action %s %s" % (kind, reply.get("rUserResult", "-")))


def merges_command(cmd):
    """user-merges STEPS: a JSON list of objects with "op":
    "merge3": "path", "handle", "pieces" [[bits or null, text], ...], "func" (default
        "client-OpenMerge3"), "open" {open_merge's variables}, "close" {"confirm", "decline" (a
        function name, or false to send none), "perms", "auto"}; reports "merge H confirm|decline
        how=.. digest=SIDE force=.." (SIDE: theirs, yours, merged, absent or other) or "merge H no
        reply";
    "merge2": "path", "handle", "theirs" (the text sent), "base" (its digest is sent as "digest"),
        "yours" (to name the digest), "open", "close" as above;
    "action": "messages" {variable: format or [format, severity]}, "auto" (rAutoResult), "type"
        (rActionType as plain text, for a value that is no packed message), "preview", "confirm"/"decline" (false to send none); reports "action
        confirm|decline RESULT" or "action no reply";
    "send": "func" and "vars" ([name, value] pairs)."""
    for step in json.loads(cmd.args[0]):
        op = step["op"]
        if op in ("merge2", "merge3"):
            _merge_step(cmd, step)
        elif op == "action":
            _action_step(cmd, step)
        elif op == "send":
            cmd.send(step["func"], *[(n, v) for n, v in step.get("vars", [])])
        else:
            cmd.fail("unknown step %r" % op)


# --- Replay for the benchmark ----------------------------------------------------------------------

def bench_pieces(i):
    """The pieces of the i-th small three-way merge: common text around one change of theirs, which a
    safe automatic choice accepts."""
    head = b"".join(b"line %d of file %d, the same on every side\n" % (n, i) for n in range(20))
    tail = b"".join(b"closing line %d of file %d\n" % (n, i) for n in range(20))
    return [(15, head), (10, b"their change to file %d\n" % i), (15, tail)]


def bench_side(i, side):
    """The i-th file's text on one side ("yours", "theirs", ...)."""
    return sides(bench_pieces(i))[side]


def merge_frames(root, count, auto="safe"):
    """count three-way merges of ROOT/fNNNNN, each an open, its writes and a close with "mergeAuto"."""
    r = Replay()
    for i in range(count):
        r.add("client-OpenMerge3", ("path", "%s/f%05d" % (root, i)), ("handle", "m"))
        for bits, data in bench_pieces(i):
            r.add("client-WriteMerge", ("handle", "m"), ("data", data), ("bits", str(bits)))
        r.add("client-CloseMerge", ("handle", "m"), ("mergeConfirm", CONFIRM), ("mergeDecline", DECLINE),
              ("mergeAuto", auto))
    return r


def file_frames(root, count):
    """The same files, with the text the merges put in place, written through the plain file
    services."""
    r = Replay()
    for i in range(count):
        r.add("client-OpenFile", ("path", "%s/f%05d" % (root, i)), ("handle", "f"))
        r.add("client-WriteFile", ("handle", "f"), ("data", bench_side(i, "theirs")))
        r.add("client-CloseFile", ("handle", "f"), ("commit", ""))
    return r


_PREPARED = {}


def bench_command(cmd):
    """user-resolve-bench prepare KIND ROOT COUNT builds the frames (untimed): KIND "merges" is COUNT
    merges below ROOT closed with "mergeAuto" "safe", "files" the same files written through the plain
    file services. user-resolve-bench send KIND sends them without waiting; for merges it then waits for
    the COUNT replies and reports "replies N confirmed M"."""
    if cmd.args[0] == "prepare":
        kind, root, count = cmd.args[1], cmd.args[2], int(cmd.args[3])
        frames = merge_frames(root, count) if kind == "merges" else file_frames(root, count)
        _PREPARED[kind] = (frames, count)
        _report(cmd, "prepared %s %d" % (kind, count))
        return
    kind = cmd.args[1]
    frames, count = _PREPARED[kind]
    frames.send(cmd)
    if kind == "merges":
        got = []
        while len(got) < count:
            msg = cmd.session.next_reply(cmd._timeout(None))
            if msg is None:
                break
            got.append(msg.func)
        _report(cmd, "replies %d confirmed %d" % (len(got), sum(f == CONFIRM for f in got)))


HANDLERS = {"merges": merges_command, "resolve-bench": bench_command}
LEVELS = (10, 15, 54)

register("merges", HANDLERS,
         description="user-merges STEPS plays merges and action resolves (see testserver/merges.py)")
for _level in LEVELS:
    register("merges-%d" % _level, HANDLERS, server_vars=level_vars(_level),
             description="merges with a server of level %d" % _level)
