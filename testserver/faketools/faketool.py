#!/usr/bin/python3
# Debian's interpreter by its path: the python3 first on PATH may be a version manager's shim,
# which takes seconds to start on a busy machine while a test waits for the tool.
"""A stand-in for the programs the console client starts: editor, diff, merge, pager and opener.

It is installed under the names z7editor, z7diff, z7merge, z7pager, xdg-open and vi (links to this
file in this folder, which tests put first on PATH) and acts by the name it was started as. Every run
appends one JSON line to the file named by FAKETOOL_LOG:

    {"tool": NAME, "args": [...], "sigint": "ignored" | "default", "stdin": TEXT or null}

"stdin" is what a pager read from its standard input when it was given no file (null otherwise);
"sigint" tells whether the tool could be interrupted.

What each one does besides recording:
- z7editor, vi: with FAKETOOL_EDIT set, appends its text to the file named by the last argument.
- z7diff: writes "fake diff" and its arguments, one per line, to standard output.
- z7merge: with FAKETOOL_MERGE set to an argument position (1 = the first argument after the
  program), copies that file over the last argument (the result); "text:..." writes the text.
- z7pager: reads the file named by its last argument, or standard input without one, and writes
  it to standard output.
- xdg-open: nothing more.
Exits with FAKETOOL_EXIT (default 0)."""

import json
import os
import signal
import sys


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    record = {
        "tool": tool,
        "args": args,
        "sigint": "ignored" if signal.getsignal(signal.SIGINT) == signal.SIG_IGN else "default",
        "stdin": None,
    }
    if tool in ("z7editor", "vi"):
        text = os.environ.get("FAKETOOL_EDIT")
        if text is not None and args:
            with open(args[-1], "ab") as f:
                f.write(text.encode("utf-8"))
    elif tool == "z7diff":
        sys.stdout.write("".join(line + "\n" for line in ["fake diff"] + args))
    elif tool == "z7merge":
        how = os.environ.get("FAKETOOL_MERGE")
        if how and args:
            if how.startswith("text:"):
                data = how[5:].encode("utf-8")
            else:
                with open(args[int(how) - 1], "rb") as f:
                    data = f.read()
            with open(args[-1], "wb") as f:
                f.write(data)
    elif tool == "z7pager":
        if args:
            with open(args[-1], "rb") as f:
                data = f.read()
        else:
            data = sys.stdin.buffer.read()
            record["stdin"] = data.decode("utf-8", "surrogateescape")
        sys.stdout.buffer.write(data)
    sys.stdout.flush()
    log = os.environ.get("FAKETOOL_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
    return int(os.environ.get("FAKETOOL_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main())
