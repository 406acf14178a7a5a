"""Reading the repository's README files in tests, so a test runs or checks what a README says
instead of a copy of it that could drift."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_FENCED = re.compile(r"^```([\w-]*)\n(.*?)^```$", re.M | re.S)


def readme(relative="README.md"):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


def fenced_blocks(text, info=None):
    """The fenced code blocks of a Markdown text, in order; only those of one info string if given."""
    return [body for kind, body in _FENCED.findall(text) if info is None or kind == info]


def block_with(text, needle, info=None):
    """The one fenced block holding needle (fails when none or several do)."""
    found = [b for b in fenced_blocks(text, info) if needle in b]
    assert len(found) == 1, "%d blocks of the README hold %r" % (len(found), needle)
    return found[0]
