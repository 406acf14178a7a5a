"""Vocabulary for the file services: writing a file into the client's workspace with "client-OpenFile",
"client-WriteFile" and "client-CloseFile" (and the diff variant), confirming it with an acknowledgement,
and syncing a whole tree. Written from the wire format alone.

Also the "files" scenario: its command "user-files" takes one positional value, a JSON list of steps,
and plays them; after each step that asks for an acknowledgement it reports the client's answer back as a
line of output ("ack HANDLE ok syncTime=N" or "ack HANDLE decline"), so a test in another language sees
every outcome in the order it happened."""

import hashlib
import json

from . import replay, scenarios

PIECE = 65536


def md5_hex(data):
    """The digest the client compares: MD5 as 32 upper-case hexadecimal digits."""
    return hashlib.md5(_bytes(data)).hexdigest().upper()


def _bytes(data):
    if isinstance(data, bytes):
        return data
    return data.encode("utf-8", "surrogateescape")


def _optional(pairs, **values):
    for name, value in values.items():
        if value is not None:
            pairs.append((name, value if isinstance(value, (bytes, str)) else str(value)))
    return pairs


def open_file(cmd, path, handle="f", func="client-OpenFile", type=None, perms=None, time=None,
              digest=None, digestType=None, noclobber=None, fileSize=None, serverSize=None,
              diffFlags=None, utf8bom=None):
    """Sends the open of one file; only the variables given are sent."""
    pairs = [("path", path), ("handle", handle)]
    _optional(pairs, type=type, perms=perms, time=time, digest=digest, digestType=digestType,
              noclobber=noclobber, fileSize=fileSize, serverSize=serverSize, diffFlags=diffFlags,
              utf8bom=utf8bom)
    cmd.send(func, *pairs)


def write_pieces(cmd, data, handle="f", func="client-WriteFile", piece=PIECE):
    """Sends the content in pieces of at most `piece` bytes; no content sends no write at all."""
    data = _bytes(data)
    for at in range(0, len(data), piece):
        cmd.send(func, ("handle", handle), ("data", data[at:at + piece]))


def close_file(cmd, handle="f", func="client-CloseFile", commit=True):
    pairs = [("handle", handle)]
    if commit:
        pairs.append(("commit", ""))
    cmd.send(func, *pairs)


def ack(cmd, handle="f", func="client-Ack"):
    """Asks the client to acknowledge the handle: returns ("ok", syncTime or None) when it answers the
    confirmation, ("decline", None) when it answers the decline function."""
    send_ack(cmd, handle, func)
    return read_ack(cmd, handle)


def send_ack(cmd, handle="f", func="client-Ack"):
    cmd.send(func, ("handle", handle), ("confirm", "dm-FileConfirm"), ("decline", "dm-FileDecline"))


def read_ack(cmd, handle):
    reply = cmd.expect()
    if reply.func == "dm-FileConfirm":
        return "ok", reply.get("syncTime")
    if reply.func == "dm-FileDecline":
        return "decline", None
    cmd.fail("acknowledgement of %s answered by %s" % (handle, reply.func))


def write_file(cmd, path, data=b"", type=None, perms=None, time=None, digest=None, digestType=None,
               noclobber=None, fileSize=None, serverSize=None, commit=True, handle="f", ack_func=None,
               piece=PIECE, close=True, utf8bom=None):
    """Writes one file: open, the content in pieces, close (with "commit" unless commit is False; no
    close at all when close is False). digest=True sends the MD5 of data. With ack_func (usually
    "client-Ack") the client is then asked to acknowledge the handle and its answer is returned."""
    if digest is True:
        digest = md5_hex(data)
    open_file(cmd, path, handle=handle, type=type, perms=perms, time=time, digest=digest,
              digestType=digestType, noclobber=noclobber, fileSize=fileSize, serverSize=serverSize,
              utf8bom=utf8bom)
    write_pieces(cmd, data, handle=handle, piece=piece)
    if close:
        close_file(cmd, handle=handle, commit=commit)
    if ack_func:
        return ack(cmd, handle=handle, func=ack_func)
    return None


def diff_file(cmd, path, data=b"", type=None, diffFlags=None, handle="d", ack_func=None, piece=PIECE):
    """Sends the server's revision of path through "client-OpenDiff", "client-WriteDiff" and
    "client-CloseDiff", so the client compares it with its workspace file."""
    open_file(cmd, path, handle=handle, func="client-OpenDiff", type=type, diffFlags=diffFlags)
    write_pieces(cmd, data, handle=handle, func="client-WriteDiff", piece=piece)
    close_file(cmd, handle=handle, func="client-CloseDiff", commit=False)
    if ack_func:
        return ack(cmd, handle=handle, func=ack_func)
    return None


def sync_tree(cmd, root, files, ack_func="client-Ack", handle="sync"):
    """Writes every file of `files` below root, each with its digest, "commit" and an acknowledgement.
    files: a list of dicts with "path" (relative, '/'-separated), "data" and optionally "type", "perms"
    and "time". Returns the answers in order."""
    answers = []
    for f in files:
        answers.append(write_file(cmd, root.rstrip("/") + "/" + f["path"], f.get("data", b""),
                                  type=f.get("type"), perms=f.get("perms"), time=f.get("time"),
                                  digest=True, handle=handle, ack_func=ack_func))
    return answers


# --- The "files" scenario ------------------------------------------------------------------------------

def _report(cmd, handle, answer):
    status, sync_time = answer
    text = "ack %s %s" % (handle, status)
    if status == "ok":
        text += " syncTime=%s" % sync_time
    cmd.send("client-OutputInfo", data=text, level="0")


def _step_data(step):
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    return _bytes(step.get("data", ""))


def files_command(cmd):
    """user-files STEPS: STEPS is a JSON list of objects, each with "op":
    "write" (the keywords of write_file; "data" text or "hex" bytes; "repeat" N repeats the data;
    "digest": true sends the right MD5), "diff" (the keywords of diff_file), "ack" ("handle"), "stream"
    (see stream_files) or "send" ("func" and "vars", a list of [name, value] pairs, for anything else). "ack_func" in a step (or the
    request variable "ack") names the acknowledging function, default "client-Ack"."""
    steps = json.loads(cmd.args[0])
    default_ack = cmd.get("ack", "client-Ack")
    for step in steps:
        op = step.pop("op")
        ack_func = step.pop("ack_func", default_ack)
        if op in ("write", "diff"):
            data = _step_data(step)
            if op == "write":
                data *= int(step.pop("repeat", 1))
            step.pop("data", None)
            step.pop("hex", None)
            handle = step.get("handle", "f" if op == "write" else "d")
            send_file = write_file if op == "write" else diff_file
            answer = send_file(cmd, data=data, ack_func=ack_func if step.pop("ack", True) else None,
                               **step)
            if answer:
                _report(cmd, handle, answer)
        elif op == "ack":
            handle = step.get("handle", "f")
            _report(cmd, handle, ack(cmd, handle=handle, func=ack_func))
        elif op == "send":
            cmd.send(step["func"], *[(n, v) for n, v in step.get("vars", [])])
        elif op == "stream":
            stream_files(cmd, step, ack_func)
        else:
            cmd.fail("unknown step %r" % op)


def stream_files(cmd, step, ack_func):
    """The "stream" step: "files", a list of write_file keywords (with "data" or "hex"), each file sent
    with its acknowledgement right behind it and no answer awaited, as a server streaming a tree does;
    an entry {"info": TEXT} sends that line of output instead. With "cut" N the connection is closed
    after the first N messages. With "together": true every message is framed first and the whole
    stream written in one piece, so the client finds it all waiting at once. Otherwise the answers
    are then read and reported in order."""
    frames = []
    for f in step["files"]:
        f = dict(f)
        if "info" in f:
            frames.append(("client-OutputInfo", None, f["info"]))
            continue
        data = _step_data(f) * int(f.pop("repeat", 1))
        f.pop("data", None)
        f.pop("hex", None)
        handle = f.setdefault("handle", "f")
        frames.append(("file", handle, (data, f)))
    handles = []
    budget = [step.get("cut", -1)]

    def room():
        if budget[0] == 0:
            return False
        budget[0] -= 1
        return True

    class Counted:
        """The command with every send counted against the cut."""
        def __init__(self, inner):
            self._inner = inner

        def send(self, *a, **k):
            if room():
                self._inner.send(*a, **k)

    class Together:
        """The command with every send framed and kept for one write at the end."""
        def __init__(self):
            self.batch = replay.Replay()

        def send(self, func, *pairs, **variables):
            self.batch.add(func, *pairs, **variables)

    together = Together() if step.get("together") else None
    counted = together or Counted(cmd)
    for kind, handle, what in frames:
        if kind == "client-OutputInfo":
            counted.send("client-OutputInfo", data=what, level="0")
            continue
        data, f = what
        write_file(counted, data=data, **f)
        send_ack(counted, handle, ack_func)
        handles.append(handle)
    if together:
        together.batch.send(cmd)
    if budget[0] >= 0:
        cmd.close()
        return
    for handle in handles:
        _report(cmd, handle, read_ack(cmd, handle))


# The demo's tree: a few files of each kind the demo shows, written below the root the request names.
DEMO_TREE = [
    {"path": "README.txt", "data": "A small tree synced from the test server.\n", "time": 1700000000},
    {"path": "src/main.c", "data": "int main(void) { return 0; }\n", "perms": "rw", "time": 1700000100},
    {"path": "bin/blob.bin", "data": bytes(range(256)), "type": "1", "time": 1700000200},
    {"path": "docs/notes.txt", "data": "line one\nline two\n", "time": 4102444800},
]


def demo_sync(cmd):
    """user-demo-sync ROOT: writes DEMO_TREE below ROOT. With the request variable "ack" (the acknowledging
    function) each file is acknowledged and its answer shown; with "record" the sync ends with one tagged
    record ("client-FstatInfo"), otherwise with the same values as a line of output."""
    root = cmd.args[0]
    ack_func = cmd.get("ack")
    answers = sync_tree(cmd, root, DEMO_TREE, ack_func=ack_func)
    if ack_func:
        for f, (status, _) in zip(DEMO_TREE, answers):
            cmd.send("client-OutputInfo", data="%s %s" % (f["path"], status), level="1")
    values = [("root", root), ("files", str(len(DEMO_TREE))),
              ("bytes", str(sum(len(_bytes(f["data"])) for f in DEMO_TREE)))]
    if ack_func:
        values.append(("confirmed", str(sum(1 for a in answers if a[0] == "ok"))))
    if cmd.has("record"):
        cmd.send("client-FstatInfo", *values)
    else:
        cmd.send("client-OutputInfo", data=" ".join("%s=%s" % v for v in values), level="0")


FILES_HANDLERS = {
    "files": files_command,
    "demo-sync": demo_sync,
    "say": scenarios.say,
}

scenarios.register("files", FILES_HANDLERS,
                   server_vars=tuple(scenarios.DEFAULT_SERVER_VARS) + (("clientStatsFunc", "dm-Stats"),),
                   description="user-files STEPS writes files into the workspace (see testserver/files.py); "
                               "user-demo-sync ROOT syncs a small tree and sends a tagged record")
