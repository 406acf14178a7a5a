"""Vocabulary for the workspace inspection services, written from the wire format alone: reconcile
("client-ReconcileEdit", "client-ReconcileAdd" with its batches, "client-ReconcileFlush"), content
matching (an open with candidates, "client-AckMatch", "client-ExactMatch"), deleting, changing modes,
converting, checking and moving single files, and "client-AltSync".

Also the "inspect" scenario: its command "user-files" (the same name as the "files" scenario's, so one
test fixture drives both) takes a JSON list of steps. Steps with "op" "write", "diff", "ack" or "send"
play as in the "files" scenario; the others are:

  {"op": "call", "func": F, "vars": [[name, value], ...], "show": [names], "replies": N}
      invokes F and awaits N replies (default 1); each reply is reported as one line of output
      "reply FUNC name=value ..." for the names of "show" (a name ending in "#" shows how many
      variables are named by it followed by digits; an absent one shows "<absent>", a name given
      twice in the reply shows the first value). With "replies": 0 nothing is awaited: the step
      waits "quiet" seconds (default 0.3) and fails if the client answers; "no reply" is reported.
  {"op": "calls", "func": F, "each": [vars, ...], "show": [names], "flush1": K, "replies": N}
      invokes F once for each variable set of "each", every request framed in advance and written in
      one piece (so the client finds them waiting together), with a "flush1" after every K requests
      when K is given; then awaits N replies (default one a request), each reported as "call"
      reports it.
  {"op": "match", "path": P, "data": D, "candidates": [[index, toFile], ...], "matchlines": M,
   "threads": T, "count": C, "diffFlags": F, "handle": H, "show": [names]}
      opens P with "client-OpenMatch" and the candidates, writes D, closes it with
      "client-CloseMatch" and asks "client-AckMatch", reported as "call" does.
"""

import json

from . import files, replay
from .scenarios import register, say
from .session import DEFAULT_SERVER_VARS


def _pairs(step_vars):
    if isinstance(step_vars, dict):
        return [(n, str(v)) for n, v in step_vars.items()]
    return [(n, v) for n, v in step_vars]


def describe(reply, show):
    """The line a reply is reported as."""
    parts = ["reply", reply.func or "?"]
    for name in show:
        if name.endswith("#"):
            base = name[:-1].encode()
            count = sum(1 for n, _ in reply.named
                        if n.startswith(base) and n[len(base):].isdigit())
            parts.append("%s=%d" % (name, count))
        else:
            value = reply.get(name)
            parts.append("%s=%s" % (name, "<absent>" if value is None else value))
    return " ".join(parts)


def call(cmd, func, pairs, show=(), replies=1, quiet=0.3):
    """Invokes func with the pairs and returns the report lines of its replies."""
    cmd.send(func, *pairs)
    if replies == 0:
        cmd.expect_nothing(quiet)
        return ["no reply"]
    return [describe(cmd.expect(), show) for _ in range(replies)]


def calls(cmd, func, each, show=(), flush1=0, replies=None):
    """Invokes func once for each variable set, all written at once; returns the replies' lines."""
    batch = replay.Replay()
    for i, step_vars in enumerate(each):
        batch.add(func, *_pairs(step_vars))
        if flush1 and (i + 1) % flush1 == 0:
            batch.add("flush1", fseq="0")
    batch.send(cmd)
    # The session answers for the "flush2" replies itself.
    count = len(each) if replies is None else replies
    return [describe(cmd.expect(), show) for _ in range(count)]


def reconcile_edit(cmd, path, confirm="dm-ReconcileEdit", **values):
    """One "client-ReconcileEdit"; returns the reply."""
    cmd.send("client-ReconcileEdit", ("path", path), ("confirm", confirm),
             *[(n, str(v)) for n, v in values.items() if v is not None])
    return cmd.expect(confirm)


def reconcile_add(cmd, directory, expected_batches, confirm="dm-ReconcileAdd", maps=(), **flags):
    """One "client-ReconcileAdd" for the directory; collects the expected number of batch replies and
    returns them. maps are the "mapTable" lines; flags the presence variables ("traverse", ...)."""
    pairs = [("dir", directory), ("confirm", confirm)]
    pairs += [("mapTable%d" % i, line) for i, line in enumerate(maps)]
    pairs += [(n, "" if v is True else str(v)) for n, v in flags.items() if v is not None]
    cmd.send("client-ReconcileAdd", *pairs)
    return [cmd.expect(confirm) for _ in range(expected_batches)]


def batch_files(reply):
    """The "file<j>" values of one batch, in order."""
    out, j = [], 0
    while reply.get("file%d" % j) is not None:
        out.append(reply.get("file%d" % j))
        j += 1
    return out


def open_match(cmd, path, candidates, handle="m", fromFile="//depot/f", key="k1", **values):
    pairs = [("path", path), ("handle", handle), ("fromFile", fromFile), ("key", key)]
    for i, (index, to_file) in enumerate(candidates):
        pairs += [("index%d" % i, str(index)), ("toFile%d" % i, to_file)]
    pairs += [(n, str(v)) for n, v in values.items() if v is not None]
    cmd.send("client-OpenMatch", *pairs)


def match(cmd, path, data, candidates, handle="m", show=("toFile", "index", "lower", "upper"),
          **values):
    """The whole best-match exchange; returns the report line of "client-AckMatch"'s reply."""
    open_match(cmd, path, candidates, handle=handle, **values)
    files.write_pieces(cmd, data, handle=handle, func="client-WriteMatch")
    files.close_file(cmd, handle=handle, func="client-CloseMatch", commit=False)
    return call(cmd, "client-AckMatch", [("handle", handle), ("confirm", "dm-Match")], show)


class _OneStep:
    """A view of a command whose only positional value is one step, for the "files" steps."""

    def __init__(self, cmd, step):
        self._cmd = cmd
        self.args = [json.dumps([step])]

    def __getattr__(self, name):
        return getattr(self._cmd, name)


def inspect_command(cmd):
    steps = json.loads(cmd.args[0])
    for step in steps:
        op = step.get("op")
        lines = []
        if op == "call":
            lines = call(cmd, step["func"], _pairs(step.get("vars", [])), step.get("show", ()),
                         int(step.get("replies", 1)), float(step.get("quiet", 0.3)))
        elif op == "calls":
            lines = calls(cmd, step["func"], step["each"], step.get("show", ()),
                          int(step.get("flush1", 0)), step.get("replies"))
        elif op == "match":
            step = dict(step)
            step.pop("op")
            show = step.pop("show", ("toFile", "index", "lower", "upper"))
            candidates = step.pop("candidates")
            lines = match(cmd, step.pop("path"), files._bytes(step.pop("data", "")), candidates,
                          show=show, **step)
        else:
            files.files_command(_OneStep(cmd, step))
        for line in lines:
            cmd.send("client-OutputInfo", data=line, level="0")


HANDLERS = {"files": inspect_command, "say": say}

register("inspect", HANDLERS,
         description="user-files STEPS plays the steps of the \"files\" scenario and the inspection "
                     "calls (see testserver/inspection.py), reporting each reply as a line of output")
register("inspect-nocase", HANDLERS,
         server_vars=tuple(DEFAULT_SERVER_VARS) + (("nocase", ""),),
         description="the inspect scenario with a server that compares names without case")


# --- The "inspect-bench" scenario ---------------------------------------------------------------------
# The best-match command of bench/inspect_bench.cc, which reports one line of output. (Its reconcile
# rows are served by the benchmark's own peer.)


def bench_match(cmd):
    """user-match DEPOT LIST THREADS: matches the depot file's content against the candidates of LIST
    (one path a line) through the best-match search."""
    with open(cmd.args[0], "rb") as f:
        data = f.read()
    with open(cmd.args[1], encoding="utf-8") as f:
        candidates = [(i, line.rstrip("\n")) for i, line in enumerate(f)]
    threads = cmd.args[2]
    extra = {} if threads in ("", "0") else {"threads": threads}
    line = match(cmd, cmd.args[0], data, candidates, **extra)[0]
    cmd.send("client-OutputInfo", data=line, level="0")


register("inspect-bench", {"match": bench_match},
         description="bench/inspect_bench.cc: user-match DEPOT LIST THREADS")
