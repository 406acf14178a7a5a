"""Message framing of the wire protocol: encoding, strict parsing, an incremental frame reader, and
deliberately broken frames for tests that must see the client refuse them."""

import struct

# Body lengths a reader accepts; 11 is the smallest useful body, a one-letter "func".
MIN_BODY = 11
MAX_BODY = 0x1FFFFFFE
# A value length at or above this is refused even when the body would hold it.
MAX_VALUE = 0x80000000
HEADER_SIZE = 5


class CodecError(ValueError):
    """Bytes that are not a well-formed frame or body."""


def to_bytes(value):
    """Wire form of a name or value: bytes as given, text as UTF-8, integers in decimal."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, bool):
        raise TypeError("a bool is not a wire value; pass '1' or '0'")
    if isinstance(value, int):
        return str(value).encode("ascii")
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError("cannot send %r as a wire value" % (type(value).__name__,))


def encode_var(name, value):
    """One variable: name, NUL, 32-bit little-endian length, value, NUL. An empty name is positional."""
    n = to_bytes(name)
    v = to_bytes(value)
    if b"\0" in n:
        raise CodecError("a variable name cannot contain NUL: %r" % (n,))
    if len(v) >= MAX_VALUE:
        raise CodecError("value of %r too long: %d bytes" % (n, len(v)))
    return b"".join((n, b"\0", struct.pack("<I", len(v)), v, b"\0"))


def encode_body(pairs):
    """A body from (name, value) pairs in order; no length limit, so tests can build odd bodies."""
    return b"".join(encode_var(n, v) for n, v in pairs)


def header(length, check=None):
    """Frame header for a body length; check overrides the check byte (escape hatch for bad frames)."""
    h = struct.pack("<I", length & 0xFFFFFFFF)
    if check is None:
        check = h[0] ^ h[1] ^ h[2] ^ h[3]
    return bytes([check & 0xFF]) + h


def frame_body(body):
    """Frames a body, refusing lengths the other side must reject."""
    if not MIN_BODY <= len(body) <= MAX_BODY:
        raise CodecError("body length %d outside %d..%d" % (len(body), MIN_BODY, MAX_BODY))
    return header(len(body)) + bytes(body)


def frame(pairs):
    """Frames (name, value) pairs: frame([(b"func", b"x")]) is 0b 0b 00 00 00 66 75 6e 63 00 01 00 00 00 78 00."""
    return frame_body(encode_body(pairs))


def raw_frame(body, length=None, check=None):
    """Escape hatch: a header claiming any length and check byte, followed by whatever body is given."""
    body = bytes(body)
    return header(len(body) if length is None else length, check) + body


def check_header(hdr):
    """Validates a 5-byte header and returns the body length."""
    if len(hdr) != HEADER_SIZE:
        raise CodecError("header needs %d bytes, got %d" % (HEADER_SIZE, len(hdr)))
    if hdr[0] != hdr[1] ^ hdr[2] ^ hdr[3] ^ hdr[4]:
        raise CodecError("check byte 0x%02x does not match length bytes %s" % (hdr[0], bytes(hdr[1:5]).hex(" ")))
    length = struct.unpack_from("<I", hdr, 1)[0]
    if not MIN_BODY <= length <= MAX_BODY:
        raise CodecError("body length %d outside %d..%d" % (length, MIN_BODY, MAX_BODY))
    return length


def parse_body(body):
    """Splits a body into named variables [(name, value)] and positional values, both in body order.

    Every scan is bounded by the body's end: a name without its NUL, a length running past the end or a
    value not followed by NUL raises CodecError naming the offset."""
    body = bytes(body)
    named, args = [], []
    p, end = 0, len(body)
    while p < end:
        z = body.find(b"\0", p, end)
        if z < 0:
            raise CodecError("name at offset %d has no NUL before the body's end" % p)
        if z + 5 > end:
            raise CodecError("length of %r at offset %d cut by the body's end" % (body[p:z], p))
        length = struct.unpack_from("<I", body, z + 1)[0]
        if length >= MAX_VALUE:
            raise CodecError("value length 0x%x of %r too large" % (length, body[p:z]))
        start = z + 5
        nxt = start + length + 1
        if nxt > end:
            raise CodecError("value of %r runs %d bytes past the body's end" % (body[p:z], nxt - end))
        if body[nxt - 1] != 0:
            raise CodecError("value of %r not followed by NUL" % (body[p:z],))
        name, value = body[p:z], body[start:start + length]
        if name:
            named.append((name, value))
        else:
            args.append(value)
        p = nxt
    return named, args


def _key(name):
    return name if isinstance(name, bytes) else to_bytes(name)


def _text(value):
    return value.decode("utf-8", "surrogateescape")


class Message:
    """A parsed message: the ordered named variables and positional values, all bytes.

    Lookups take the first occurrence of a name, as the client does; `all` gives every occurrence.
    Text accessors decode UTF-8 losslessly (undecodable bytes survive as surrogates)."""

    __slots__ = ("named", "args", "size")

    def __init__(self, named, args=(), size=None):
        self.named = list(named)
        self.args = list(args)
        self.size = size  # frame length on the wire (header included), None for built messages

    @classmethod
    def from_body(cls, body):
        named, args = parse_body(body)
        return cls(named, args, len(body) + HEADER_SIZE)

    @property
    def func(self):
        """The invoked function's name, or None when the message carries no "func"."""
        return self.get("func")

    def get_bytes(self, name, default=None):
        k = _key(name)
        for n, v in self.named:
            if n == k:
                return v
        return default

    def get(self, name, default=None):
        v = self.get_bytes(name)
        return default if v is None else _text(v)

    def all(self, name):
        k = _key(name)
        return [_text(v) for n, v in self.named if n == k]

    def has(self, name):
        return self.get_bytes(name) is not None

    def names(self):
        return [_text(n) for n, _ in self.named]

    def arg(self, i, default=None):
        return _text(self.args[i]) if 0 <= i < len(self.args) else default

    def text_args(self):
        return [_text(a) for a in self.args]

    def vars_without(self, *skip):
        """Named variables in order, without the given names (as a reply echo skips "func" and "data")."""
        keys = {_key(s) for s in skip}
        return [(n, v) for n, v in self.named if n not in keys]

    def __repr__(self):
        return "Message(func=%r, %d vars, %d args)" % (self.func, len(self.named), len(self.args))


class FrameReader:
    """Takes stream bytes and yields whole bodies, checking each header before its body is awaited.

    After a CodecError the reader is unusable: the bytes of the broken frame are gone, as they are for the
    client. `take_rest` hands back the unread bytes, for a switch of the input's encoding mid-stream."""

    def __init__(self, max_body=MAX_BODY):
        self._buf = bytearray()
        self._pos = 0
        self._max_body = max_body
        self._need = None  # body length of the frame whose header was read

    def feed(self, data):
        if self._pos and self._pos >= len(self._buf) // 2:
            del self._buf[:self._pos]
            self._pos = 0
        self._buf += data

    def pending(self):
        """Bytes received and not yet part of a returned body."""
        return len(self._buf) - self._pos

    def in_frame(self):
        """True when a frame has begun (header or part of it read) but is not complete."""
        return self._need is not None or self.pending() > 0

    def next_body(self):
        """The next complete body, or None when more bytes are needed."""
        if self._need is None:
            if len(self._buf) - self._pos < HEADER_SIZE:
                return None
            length = check_header(self._buf[self._pos:self._pos + HEADER_SIZE])
            if length > self._max_body:
                raise CodecError("body length %d above this reader's limit %d" % (length, self._max_body))
            self._pos += HEADER_SIZE
            self._need = length
        if len(self._buf) - self._pos < self._need:
            return None
        body = bytes(self._buf[self._pos:self._pos + self._need])
        self._pos += self._need
        self._need = None
        return body

    def take_rest(self):
        """Removes and returns the unread bytes; only valid between frames."""
        if self._need is not None:
            raise CodecError("cannot switch the stream inside a frame")
        rest = bytes(self._buf[self._pos:])
        self._buf = bytearray()
        self._pos = 0
        return rest


_FUNC_X = encode_var("func", "x")  # the smallest valid body

# Frames the client must refuse, by name; each is complete as bytes (the cut one relies on the sender
# closing its side afterwards). Positive cases of the same shapes stay out: tests build those directly.
MALFORMED_FRAMES = {
    "bad-check": raw_frame(_FUNC_X, check=header(len(_FUNC_X))[0] ^ 0xFF),
    "length-10": raw_frame(_FUNC_X[:10]),
    "length-1fffffff": raw_frame(_FUNC_X, length=0x1FFFFFFF),
    "cut-body": raw_frame(_FUNC_X, length=len(_FUNC_X) + 20),
    "value-without-nul": raw_frame(_FUNC_X[:-1] + b"Z"),
    "value-past-end": raw_frame(b"func\0" + struct.pack("<I", 40) + b"x\0"),
    "value-length-2g": raw_frame(b"func\0" + struct.pack("<I", 0x80000000) + b"x\0"),
    "name-without-nul": raw_frame(_FUNC_X + b"abc"),
    "missing-func": raw_frame(encode_var("fun", "xyz")),
}
