"""The "faults" scenario: plays one file service after another and reports, as one line each, what
the client answered, so a test that makes the client's file operations fail can compare every
answer with the one of a run without the failure.

user-faults STEPS: STEPS is a JSON list of objects, each with "op":
  "call": sends "func" with "vars" (a list of [name, value] pairs), then waits (a flush round trip)
      until the client has handled it, and reports "<func>: <reply> <reply> ..." where each reply is
      its function followed by the values of the variables named in "show" that it carries
      ("func(name=value,...)"), or "<func>: -" when it answered nothing;
  "write": a whole file through "client-OpenFile", "client-WriteFile", "client-CloseFile" and
      "client-Ack" (the keywords of files.write_file; "data" text or "hex" bytes), reported as
      "ack <handle> ok|decline";
  "send": one "client-SendFile" as the "transfer" scenario plays it (transfer.send_step);
  "delta": one delta receive as the "transfer" scenario plays it (transfer.delta_step);
  "merge2", "merge3": one merge as the "merges" scenario plays it;
  "parallel": one "client-ReceiveFiles" as the "transfer" scenario plays it (transfer.parallel_step;
      the server needs --sessions for the extra connections, which run user-transmit)."""

import json

from . import files, merges, scenarios, transfer
from .stream import ConnectionClosed


def _reply_text(msg, show):
    shown = ["%s=%s" % (name, msg.get(name)) for name in show if msg.get(name) is not None]
    return "%s(%s)" % (msg.func, ",".join(shown)) if shown else msg.func


def call_step(cmd, step):
    cmd.send(step["func"], *[(n, v) for n, v in step.get("vars", [])])
    cmd.flush()
    replies = []
    while True:
        msg = cmd.session.next_reply(0)
        if msg is None:
            break
        replies.append(_reply_text(msg, step.get("show", [])))
    cmd.send("client-OutputInfo", data="%s: %s" % (step["func"], " ".join(replies) or "-"), level="0")


def write_step(cmd, step):
    step = dict(step)
    data = files._step_data(step)
    step.pop("data", None)
    step.pop("hex", None)
    handle = step.get("handle", "f")
    status, _ = files.write_file(cmd, data=data, ack_func="client-Ack", **step)
    cmd.send("client-OutputInfo", data="ack %s %s" % (handle, status), level="0")


def run(cmd):
    try:
        _run_steps(cmd)
    except ConnectionClosed:
        # A client whose handler failed may end the connection (the delta receive does): what it
        # answered before is in the transcript, and no "release" can follow.
        cmd.release = False


def _run_steps(cmd):
    for step in json.loads(cmd.args[0]):
        op = step.pop("op")
        if op == "call":
            call_step(cmd, step)
        elif op == "write":
            write_step(cmd, step)
        elif op == "send":
            transfer.send_step(cmd, step)
        elif op == "delta":
            transfer.delta_step(cmd, step)
            # A client that failed the map ends the connection: learn it here, before "release".
            try:
                cmd.flush(timeout=10)
            except Exception:
                if not cmd.session.conn.closed.is_set():
                    raise
                raise ConnectionClosed("the client ended the connection")
        elif op == "parallel":
            transfer.parallel_step(cmd, step)
        elif op in ("merge2", "merge3"):
            step["op"] = op
            merges._merge_step(cmd, step)
        else:
            cmd.fail("unknown step %r" % op)


scenarios.register("faults", {"faults": run, "transmit": transfer.transmit},
                   description="user-faults STEPS (JSON list, see testserver/faults.py)")
