"""Reference matcher for the regular-expression tests, built on Python's re module.

Reads lines of "<flags> <pattern hex> <subject hex>" (flags: "i" for case-insensitive, "-" for none),
where the pattern is already written in Python's syntax, and prints for each line either "E" (Python
refuses the pattern), "N" (no match) or the start and end of the whole match followed by the start
and end of every group (-1 -1 for a group that did not take part).
"""
import re
import sys


def main() -> None:
    out = []
    with open(sys.argv[1], "r", encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            flags_text, pattern_hex, subject_hex = line.split(" ")
            flags = re.DOTALL
            if "i" in flags_text:
                flags |= re.IGNORECASE
            pattern = bytes.fromhex(pattern_hex)
            subject = bytes.fromhex(subject_hex)
            try:
                compiled = re.compile(pattern, flags)
            except re.error:
                out.append("E")
                continue
            m = compiled.search(subject)
            if m is None:
                out.append("N")
                continue
            spans = [m.span(0)] + [m.span(i) for i in range(1, compiled.groups + 1)]
            out.append(" ".join(f"{s} {e}" for s, e in spans))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
