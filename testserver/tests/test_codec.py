"""The server's codec: the worked example byte for byte, round trips, and bodies and frames it refuses."""

import struct

import pytest

from testserver import codec
from testserver.codec import CodecError, FrameReader, Message, encode_body, frame, frame_body, parse_body


def test_worked_example_frames_byte_for_byte():
    wire = frame([(b"func", b"x")])
    assert wire.hex(" ") == "0b 0b 00 00 00 66 75 6e 63 00 01 00 00 00 78 00"
    reader = FrameReader()
    reader.feed(wire)
    body = reader.next_body()
    assert body == bytes.fromhex("66 75 6e 63 00 01 00 00 00 78 00")
    assert parse_body(body) == ([(b"func", b"x")], [])
    assert reader.pending() == 0


ROUND_TRIPS = [
    ("one func", [(b"func", b"x")]),
    ("positional keep their order among named",
     [(b"", b"first"), (b"a", b"1"), (b"", b"second"), (b"func", b"user-sync")]),
    ("duplicate names all stay", [(b"a", b"1"), (b"a", b"2"), (b"func", b"f")]),
    ("NUL and high bytes inside values", [(b"data", b"\0\x01\xff\0"), (b"func", b"f")]),
    ("empty values", [(b"cmpfile", b""), (b"altSync", b""), (b"func", b"protocol")]),
    ("non-ASCII name", [("n\u00e4me".encode(), b"v"), (b"func", b"f")]),
    ("64 KiB value", [(b"data", bytes(range(256)) * 256), (b"func", b"client-WriteFile")]),
]


@pytest.mark.parametrize("pairs", [p for _, p in ROUND_TRIPS], ids=[n for n, _ in ROUND_TRIPS])
def test_round_trip(pairs):
    wire = frame(pairs)
    length = struct.unpack("<I", wire[1:5])[0]
    assert length == len(wire) - 5
    assert codec.check_header(wire[:5]) == length
    named, args = parse_body(wire[5:])
    assert named == [p for p in pairs if p[0]]
    assert args == [v for n, v in pairs if not n]
    # Fed one byte at a time the reader yields the same single body.
    reader = FrameReader()
    bodies = []
    for i in range(len(wire)):
        reader.feed(wire[i:i + 1])
        b = reader.next_body()
        if b is not None:
            bodies.append(b)
    assert bodies == [wire[5:]]


def test_message_lookups_take_the_first_occurrence():
    msg = Message.from_body(encode_body([("a", "1"), ("", "p0"), ("a", "2"), ("data", "d"), ("func", "f"),
                                         ("", "p1")]))
    assert msg.func == "f"
    assert msg.get("a") == "1" and msg.all("a") == ["1", "2"]
    assert msg.get_bytes(b"data") == b"d" and msg.get("missing") is None
    assert msg.text_args() == ["p0", "p1"] and msg.arg(2) is None
    assert msg.vars_without("func", "data") == [(b"a", b"1"), (b"a", b"2")]
    assert msg.size == len(encode_body([("a", "1"), ("", "p0"), ("a", "2"), ("data", "d"), ("func", "f"),
                                        ("", "p1")])) + 5


def test_values_take_text_bytes_and_integers():
    assert encode_body([("n", 42), ("t", "\u00e9"), ("b", b"\xff")]) == \
        b"n\0\x02\0\0\0" + b"42\0" + b"t\0\x02\0\0\0\xc3\xa9\0" + b"b\0\x01\0\0\0\xff\0"
    with pytest.raises(CodecError):
        encode_body([("bad\0name", "v")])
    with pytest.raises(TypeError):
        encode_body([("flag", True)])


def _var(name, value):
    return name + b"\0" + struct.pack("<I", len(value)) + value + b"\0"


GOOD = _var(b"func", b"x")

MALFORMED_BODIES = [
    ("name without NUL before the end", GOOD + b"abc"),
    ("name NUL but length cut", GOOD + b"abc\0\x01\0"),
    ("only a NUL at the end", GOOD + b"\0"),
    ("value runs past the end", b"func\0" + struct.pack("<I", 5) + b"x\0"),
    ("value not followed by NUL", b"func\0" + struct.pack("<I", 1) + b"xZ"),
    ("value length 0x80000000", b"func\0" + struct.pack("<I", 0x80000000) + b"x\0"),
    ("value length 0xFFFFFFFF", b"func\0" + struct.pack("<I", 0xFFFFFFFF) + b"x\0"),
    ("terminator is the last byte but length one short", b"func\0" + struct.pack("<I", 0) + b"x\0"),
]


@pytest.mark.parametrize("body", [b for _, b in MALFORMED_BODIES], ids=[n for n, _ in MALFORMED_BODIES])
def test_malformed_bodies_are_refused(body):
    with pytest.raises(CodecError):
        parse_body(body)


HEADERS = [
    ("length 11 accepted", bytes([11]) + struct.pack("<I", 11), 11),
    ("length 0x1FFFFFFE accepted", None, 0x1FFFFFFE),
    ("length 10 refused", None, 10),
    ("length 0x1FFFFFFF refused", None, 0x1FFFFFFF),
    ("length 0 refused", None, 0),
    ("wrong check byte refused", bytes([12]) + struct.pack("<I", 11), None),
]


@pytest.mark.parametrize("hdr,length", [(h, n) for _, h, n in HEADERS], ids=[n for n, _, _ in HEADERS])
def test_header_limits(hdr, length):
    if hdr is None:
        hdr = codec.header(length)
    if length is not None and codec.MIN_BODY <= length <= codec.MAX_BODY:
        assert codec.check_header(hdr) == length
    else:
        with pytest.raises(CodecError):
            codec.check_header(hdr)
        reader = FrameReader()
        reader.feed(hdr + b"\0" * 16)
        with pytest.raises(CodecError):
            reader.next_body()


class _Huge:
    """Stands in for a body too long to allocate in a test; only its length is read."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def test_writer_refuses_lengths_the_reader_would_refuse():
    for n in (0, 10, 0x1FFFFFFF, 0x20000000):
        with pytest.raises(CodecError):
            frame_body(_Huge(n))
    assert frame_body(b"y" * 11)[:5] == codec.header(11)


def test_reader_hands_back_the_rest_between_frames_only():
    a, b = frame([(b"func", b"a")]), frame([(b"func", b"b")])
    reader = FrameReader()
    reader.feed(a + b[:3])
    assert reader.next_body() == a[5:]
    assert reader.take_rest() == b[:3]
    reader.feed(b)
    assert reader.next_body() == b[5:] and reader.next_body() is None
    reader.feed(a[:7])
    assert reader.next_body() is None
    with pytest.raises(CodecError):
        reader.take_rest()


# How the server's own reader sees each frame of the escape-hatch table: every one must be refused
# somewhere, so a test that sends them really sends something the client must refuse.
MALFORMED_STAGE = {
    "bad-check": "header", "length-10": "header", "length-1fffffff": "header", "cut-body": "incomplete",
    "value-without-nul": "body", "value-past-end": "body", "value-length-2g": "body",
    "name-without-nul": "body", "missing-func": "no func",
}


@pytest.mark.parametrize("case", sorted(codec.MALFORMED_FRAMES))
def test_every_malformed_frame_is_refused_where_expected(case):
    reader = FrameReader()
    reader.feed(codec.MALFORMED_FRAMES[case])
    stage = None
    try:
        body = reader.next_body()
    except CodecError:
        stage = "header"
    else:
        if body is None:
            stage = "incomplete"
        else:
            try:
                msg = Message.from_body(body)
            except CodecError:
                stage = "body"
            else:
                assert msg.func is None
                stage = "no func"
    assert stage == MALFORMED_STAGE[case]
