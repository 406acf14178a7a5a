"""The merges vocabulary's own pieces: the packed form of an error, read back field by field, and the
sides of a merge by selector bits."""

import struct

import pytest

from testserver.merges import packed_error, sides


def read_packed(data):
    """A reader of the packed form written from its description: numbers little-endian, strings
    counted, a NUL after each format, then name and value pairs to the end."""
    at = 0

    def u32():
        nonlocal at
        (v,) = struct.unpack_from("<I", data, at)
        at += 4
        return v

    def string():
        nonlocal at
        n = u32()
        v = data[at:at + n]
        at += n
        return v

    sev = u32()
    if sev == 0:
        return sev, None, [], []
    gen, count = u32(), u32()
    msgs = []
    for _ in range(count):
        code = u32()
        fmt = string()
        assert data[at:at + 1] == b"\0"
        at += 1
        msgs.append((code, fmt))
    pairs = []
    while at < len(data):
        pairs.append((string(), string()))
    return sev, gen, msgs, pairs


@pytest.mark.parametrize("messages, severity, variables, walk, want", [
    (["Choose %default%: "], "info", (), 0,
     (1, 0, [(None, b"Choose %default%: ")], [(b"errorMarshall2WalkOffset", b"0")])),
    ([("two", 0x12345678), "x"], "failed", [("a", "1")], None,
     (3, 0, [(0x12345678, b"two"), (None, b"x")], [(b"a", b"1")])),
    (["gone"], "empty", (), None, (0, None, [], [])),
])
def test_packed_error(messages, severity, variables, walk, want):
    sev, gen, msgs, pairs = read_packed(packed_error(messages, severity, 0, variables, walk))
    assert (sev, gen, pairs) == (want[0], want[1], want[3])
    assert [f for _, f in msgs] == [f for _, f in want[2]]
    for (code, _), (want_code, _) in zip(msgs, want[2]):
        if want_code is not None:
            assert code == want_code
        else:
            assert code >> 28 == sev  # the severity stands in the code's top bits


def test_sides_by_selector_bits():
    pieces = [(15, "c\n"), (17, "b\n"), (26, "t\n"), (28, "y\n"), ("bad", "x\n"), (None, "n\n")]
    assert sides(pieces) == {"base": b"c\nb\n", "theirs": b"c\nt\n", "yours": b"c\ny\n",
                             "merged": b"c\nt\ny\n"}
