#!/usr/bin/env python3
"""A stand-in for the personal server program `z7d`, for tests: linked or copied under that name into a
directory first on PATH, with the repository root on PYTHONPATH.

Creation (first argument "-r"): appends {"mode": "create", "args": [...], "cwd": ...} to the JSON-lines
log named by Z7D_LOG, prints Z7D_PRINT when set, and exits with Z7D_EXIT (default 0).
Serving (an argument "-i"): appends {"mode": "serve", "args": [...]} to the log, then serves one
connection over its standard streams with the scenario named by Z7D_SCENARIO (default "personal"),
each run writing its transcript to Z7D_TRANSCRIPT with ".N.jsonl" added (N counting from 1)."""

import json
import os
import sys


def _log(entry):
    path = os.environ.get("Z7D_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _transcript():
    base = os.environ.get("Z7D_TRANSCRIPT")
    if not base:
        return []
    n = 1
    while os.path.exists("%s.%d.jsonl" % (base, n)):
        n += 1
    return ["--transcript", "%s.%d.jsonl" % (base, n)]


def main(argv):
    if argv[:1] == ["-r"]:
        _log({"mode": "create", "args": argv, "cwd": os.getcwd()})
        if os.environ.get("Z7D_PRINT"):
            print(os.environ["Z7D_PRINT"])
        return int(os.environ.get("Z7D_EXIT", "0"))
    if "-i" in argv:
        _log({"mode": "serve", "args": argv})
        from testserver import personal  # noqa: F401  (registers the scenarios)
        from testserver.__main__ import main as serve
        return serve(["--stdio", "--timeout", "20", "--scenario",
                      os.environ.get("Z7D_SCENARIO", "personal")] + _transcript())
    sys.stderr.write("z7d stand-in: neither -r nor -i in %r\n" % (argv,))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
