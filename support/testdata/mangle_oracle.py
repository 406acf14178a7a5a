"""Reference password scrambler for the mangler tests, written from the algorithm's description and
working on a plain list of 128 bits (bit k of byte i is bits[8 * i + k]).

Reads lines of "<op> <input hex> <key hex>" and prints, for each, "E" for refused parameters or the
hexadecimal of the output bytes. Ops: m mangles text, h mangles 32 hex digits, u unmangles 32 hex
digits to hex, t unmangles 32 hex digits (or nothing) to text, M mangles a text of any length.
"""
import sys

ROTATE = [3, 6, 1, 4, 7, 2, 5, 0]
SELECT = [5, 2, 7, 0, 3, 6, 1, 4]
SUBST_A = [9, 4, 14, 1, 11, 6, 0, 13, 3, 15, 8, 5, 12, 2, 10, 7]
SUBST_B = [12, 5, 8, 15, 2, 11, 6, 0, 9, 14, 3, 13, 1, 10, 7, 4]
SPARE = [2, 11, 6, 0, 9, 14, 3, 13]


def to_bits(data: bytes) -> list:
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(8 * len(data))]


def from_bits(bits: list) -> bytes:
    return bytes(sum(bits[8 * i + k] << k for k in range(8)) for i in range(len(bits) // 8))


def scramble(block: bytes, key: bytes, unmangle: bool) -> bytes:
    b = list(SUBST_B)
    if unmangle:
        b[4:12] = SPARE
    bits = to_bits(block)
    kbits = to_bits(key)
    c = 8 if unmangle else 0
    source, target = 1, 0
    for _ in range(16):
        if unmangle:
            c = (c + 1) % 16
        control = c
        for j in range(8):
            base = 64 * source + 8 * j
            low = sum(bits[base + k] << k for k in range(4))
            high = sum(bits[base + 4 + k] << k for k in range(4))
            if kbits[8 * control + j] == 0:
                v = 16 * b[low] + SUBST_A[high]
            else:
                v = 16 * b[high] + SUBST_A[low]
            for k in range(8):
                at = 64 * target + 8 * ((ROTATE[k] + j) % 8) + k
                bits[at] ^= kbits[8 * c + SELECT[k]] ^ ((v >> SELECT[k]) & 1)
            if unmangle or j != 7:
                c = (c + 1) % 16
        source, target = target, source
    return from_bits(bits[64:] + bits[:64])


def transform(data: bytes, key: bytes, unmangle: bool, hex_input: bool):
    if unmangle:
        ok = len(data) in (0, 32)
    elif hex_input:
        ok = len(data) == 32
    else:
        ok = len(data) <= 16
    if not ok:
        return None
    key16 = (key[:16] + bytes(16))[:16]
    if not unmangle and not hex_input:
        block = data + bytes(16 - len(data))
    elif data:
        block = bytes.fromhex(data.decode("ascii"))
    else:
        block = bytes(16)
    out = scramble(block, key16, unmangle)
    if unmangle and not hex_input:
        return out.split(b"\0", 1)[0]
    return out.hex().upper().encode("ascii")


def main() -> None:
    results = []
    with open(sys.argv[1], "r", encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            op, data_hex, key_hex = (line.split(" ") + ["", ""])[:3]
            data = bytes.fromhex(data_hex)
            key = bytes.fromhex(key_hex)
            if op == "M":
                out = b"".join(transform(data[i:i + 16], key, False, False) for i in range(0, len(data), 16))
            else:
                out = transform(data, key, op in "ut", op in "hu")
            results.append("E" if out is None else (out.hex() or "-"))
    sys.stdout.write("\n".join(results) + "\n")


if __name__ == "__main__":
    main()
