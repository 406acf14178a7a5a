"""A single-sign-on command for the login tests: records what it was started with and answers.

    sso_child.py RECORD SIZE CODE [ARG...]

Writes {"args": [ARG...], "stdin": <its standard input>} as JSON to RECORD, then writes SIZE bytes of
"0123456789" repeated to standard output (with SIZE 0: "signed-on" and a line feed) and exits with CODE."""

import json
import sys


def main():
    record, size, code = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
    with open(record, "w", encoding="utf-8") as f:
        json.dump({"args": sys.argv[4:], "stdin": data}, f)
    out = sys.stdout.buffer
    if size == 0:
        out.write(b"signed-on\n")
    else:
        pattern = b"0123456789" * 1024
        while size > 0:
            piece = pattern[:size]
            out.write(piece)
            size -= len(piece)
    out.flush()
    return code


if __name__ == "__main__":
    sys.exit(main())
