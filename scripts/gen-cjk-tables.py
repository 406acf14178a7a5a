#!/usr/bin/env python3
"""Generates the constant pair tables of the East Asian converters (support/cjk_tables/).

Source of the mappings: the iconv(3) modules of the GNU C library on the build machine, called
through ctypes (Python standard library only). The tables checked in were made from glibc 2.36
(Debian 12, libc6 2.36-9+deb12u14) with these modules:

  cp936     GBK        (iconv name CP936)      code page 936, the single byte 0x80 included
  cp949     UHC        (iconv name CP949)      code page 949
  cp950     BIG5       (iconv name CP950)      code page 950
  shiftjis  CP932      (iconv name CP932)      code page 932 with the NEC and IBM extensions
  eucjp     EUC-JP-MS  (iconv name EUC-JP-MS)  the EUC form of the same repertoire; its two-byte
                                               rows 0xF9-0xFC are filled from CP932 (see below)

The script enumerates every byte sequence of each encoding's structure, asks iconv for the one
Unicode value it decodes to, and keeps those that decode completely to one character. It then
applies the deliberate differences from glibc listed in DIFFERENCES below, builds the encoding
tables by the stated priority rules, checks the table sizes and writes one source file per table.

Run from the repository root:  python3 scripts/gen-cjk-tables.py [--check]
--check compares the generated text with the files in the tree instead of writing them.
"""

import ctypes
import ctypes.util
import os
import sys

OUT_DIR = os.path.join("support", "cjk_tables")

# Sizes every table must have; a glibc whose modules differ shows up here first.
EXPECTED = {
    "cp936": (21792, 21792),
    "cp949": (17048, 17048),
    "cp950": (13503, 13493),
    "shiftjis": (7887, 7497),
    "eucjp": (13671, 13282),
}

# Where these tables deliberately differ from what glibc's modules answer. The converter tests
# carry the same list so that the oracle comparison allows exactly these and nothing else.
DIFFERENCES = """
cp950     glibc BIG5 also maps 0xC6A1-0xC8FE (the ETEN extensions); code page 950 has none of them.
cp950     glibc maps the single byte 0x80 to U+0080; code page 950 has no such character.
cp950     ten characters have two codes; encoding takes the later one (0xF9xx box drawing,
          0xA451 and 0xA4CA), whatever glibc picks.
shiftjis  the single bytes 0xA0 and 0xFD-0xFF decode to U+F8F0-U+F8F3 (glibc: invalid).
shiftjis  extra encodings U+00A5->0x5C, U+203E->0x7E, U+00A2->0x8191, U+00A3->0x8192,
          U+00AC->0x81CA, U+2016->0x8161, U+2212->0x817C, U+301C->0x8160.
shiftjis  a character with several codes encodes as JIS X 0208, else NEC row 13, else IBM
          (0xFA-0xFC), never NEC-selected IBM (0xED-0xEE).
eucjp     two-byte rows 0xF9-0xFC hold the NEC-selected IBM extensions as CP932's 0xED-0xEE do
          (glibc EUC-JP-MS: user-defined area there).
eucjp     0x7F has no mapping in either direction (glibc: U+007F); single bytes 0x80-0x8D and
          0x90-0xA0 are not characters (glibc: C1 controls).
eucjp     keys 0xA0 and 0xFD-0xFF (after 0x8E) decode to U+F8F0-U+F8F3 (glibc: invalid).
eucjp     extra encodings U+00A2->A1F1, U+00A3->A1F2, U+00A5->5C, U+00A6->8FA2C3, U+00AC->A2CC,
          U+2016->A1C2, U+203E->7E, U+2212->A1DD, U+301C->A1C1.
eucjp     a character with several codes encodes as JIS X 0208 (NEC row 13 next), else
          JIS X 0212 (with the IBM rows 0x8FF3-0x8FF4), never rows 0xF9-0xFC.
shiftjis  U+2014 has no code (glibc's CP932 and EUC-JP-MS encode it one way, to 0x815C and
eucjp     0xA1BD, which read back as U+2015).
all       the user-defined areas (mapped to U+E000-U+E757 by glibc's CP932 and EUC-JP-MS) are
          computed by the converters and left out of the tables.
"""


class Iconv:
    """Decoding of one byte sequence at a time through one iconv descriptor."""

    def __init__(self, charset):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.libc.iconv_open.restype = ctypes.c_void_p
        self.libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.iconv.restype = ctypes.c_size_t
        self.libc.iconv.argtypes = [ctypes.c_void_p,
                                    ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                                    ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
        self.libc.iconv_close.argtypes = [ctypes.c_void_p]
        self.cd = self.libc.iconv_open(b"UTF-32LE", charset.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value, 2**64 - 1):
            sys.exit("gen-cjk-tables: iconv has no module for " + charset)
        self.out = ctypes.create_string_buffer(64)

    def decode(self, seq):
        """The one Unicode value seq decodes to in full, or None."""
        null = ctypes.POINTER(ctypes.c_char_p)()
        self.libc.iconv(self.cd, null, None, null, None)  # back to the initial state
        inb = ctypes.create_string_buffer(seq, len(seq))
        ip = ctypes.cast(inb, ctypes.c_char_p)
        op = ctypes.cast(self.out, ctypes.c_char_p)
        il = ctypes.c_size_t(len(seq))
        ol = ctypes.c_size_t(64)
        r = self.libc.iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op),
                            ctypes.byref(ol))
        if r == ctypes.c_size_t(-1).value or il.value != 0 or 64 - ol.value != 4:
            return None
        return int.from_bytes(self.out.raw[:4], "little")

    def close(self):
        self.libc.iconv_close(self.cd)


def glibc_version():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.gnu_get_libc_version.restype = ctypes.c_char_p
    return libc.gnu_get_libc_version().decode()


def is_pua(v):
    return 0xE000 <= v <= 0xF8FF


def enum_dbcs(charset):
    """Single bytes 0x80-0xFF and lead x trail pairs of a one-or-two-byte code page."""
    cv = Iconv(charset)
    single, double = {}, {}
    for b in range(0x80, 0x100):
        v = cv.decode(bytes([b]))
        if v is not None:
            single[b] = v
    for lead in range(0x80, 0x100):
        if lead in single:
            continue
        for trail in range(0x100):
            v = cv.decode(bytes([lead, trail]))
            if v is not None:
                double[lead * 256 + trail] = v
    for b in range(0x80):
        assert cv.decode(bytes([b])) == b, (charset, b)
    cv.close()
    return single, double


def invert(decode, prefer):
    """Encoding pairs: each value to the key that prefer ranks lowest (ties: the lowest key)."""
    best = {}
    for key, value in decode.items():
        if value not in best or (prefer(key), key) < (prefer(best[value]), best[value]):
            best[value] = key
    return best


def make_cp936():
    single, double = enum_dbcs("CP936")
    assert single == {0x80: 0x20AC}, single
    assert not any(is_pua(v) for v in double.values())
    dec = dict(double)
    dec[0x80] = 0x20AC
    return dec, invert(dec, lambda k: 0)


def make_cp949():
    single, double = enum_dbcs("CP949")
    assert single == {}, single
    return dict(double), invert(double, lambda k: 0)


def make_cp950():
    single, double = enum_dbcs("CP950")
    assert single == {0x80: 0x80}, single
    dec = {k: v for k, v in double.items() if not 0xC6A1 <= k <= 0xC8FE}
    assert not any(is_pua(v) for v in dec.values())
    # The later code of a character wins, so rank keys downwards.
    enc = invert(dec, lambda k: -k)
    assert enc[0x2550] == 0xF9F9 and enc[0x5341] == 0xA451 and enc[0x5345] == 0xA4CA
    return dec, enc


SJIS_EXTRA = {0x00A5: 0x5C, 0x203E: 0x7E, 0x00A2: 0x8191, 0x00A3: 0x8192, 0x00AC: 0x81CA,
              0x2016: 0x8161, 0x2212: 0x817C, 0x301C: 0x8160}
EUCJP_EXTRA = {0x00A2: 0xA1F1, 0x00A3: 0xA1F2, 0x00A5: 0x5C, 0x00A6: 0xA2C3 - 0x8080,
               0x00AC: 0xA2CC, 0x2016: 0xA1C2, 0x203E: 0x7E, 0x2212: 0xA1DD, 0x301C: 0xA1C1}
VENDOR_SINGLES = {0xA0: 0xF8F0, 0xFD: 0xF8F1, 0xFE: 0xF8F2, 0xFF: 0xF8F3}


def cp932_double():
    single, double = enum_dbcs("CP932")
    assert single == {b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)}, single
    user = {k for k, v in double.items() if is_pua(v)}
    for k in user:  # the computed user-defined area must agree with glibc's
        lead, trail = k >> 8, k & 0xFF
        assert 0xF0 <= lead <= 0xF9
        assert double[k] == 0xE000 + (lead - 0xF0) * 188 + trail - 0x40 - (trail > 0x7F), hex(k)
    assert len(user) == 1880
    return {k: v for k, v in double.items() if k not in user}


def sjis_rank(key):
    lead = key >> 8
    if key < 0x100:
        return 0
    if lead in (0xED, 0xEE):
        return 4
    if lead >= 0xFA:
        return 3
    if lead == 0x87:
        return 2
    return 1


def make_shiftjis():
    double = cp932_double()
    dec = {b: b for b in range(0x20, 0x80)}
    dec.update({b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)})
    dec.update(VENDOR_SINGLES)
    dec.update(double)
    enc = invert(dec, sjis_rank)
    assert not any(sjis_rank(k) == 4 for k in enc.values())
    for v, k in SJIS_EXTRA.items():
        assert v not in enc, hex(v)
        enc[v] = k
    return dec, enc


def sjis_to_euc(key):
    """The EUC two-byte code of a Shift-JIS code with lead 0x81-0xEF."""
    lead, trail = key >> 8, key & 0xFF
    row = (lead - (0xC1 if lead >= 0xE0 else 0x81)) * 2 + 1
    if trail >= 0x9F:
        row, col = row + 1, trail - 0x9F + 1
    else:
        col = trail - 0x40 + 1 - (trail > 0x7F)
    assert 1 <= row <= 94 and 1 <= col <= 94, hex(key)
    return (row + 0xA0) * 256 + col + 0xA0


def eucjp_rank(key):
    if key < 0x100:
        return 0
    if key < 0x8080:  # three-byte code (JIS X 0212 and the IBM rows)
        return 3
    if key >= 0xF9A1:
        return 4
    if key >> 8 == 0xAD:
        return 2
    return 1


def make_eucjp():
    cv = Iconv("EUC-JP-MS")
    for b in range(0x7F):
        assert cv.decode(bytes([b])) == b
    for b in range(0xA1, 0xE0):
        assert cv.decode(bytes([0x8E, b])) == 0xFF61 + b - 0xA1
    glibc2, three = {}, {}
    for first in range(0xA1, 0xFF):
        for second in range(0xA1, 0xFF):
            code = first * 256 + second
            v = cv.decode(bytes([first, second]))
            if v is not None:
                glibc2[code] = v
            v = cv.decode(bytes([0x8F, first, second]))
            if v is not None:
                three[code - 0x8080] = v
    cv.close()
    for code, v in glibc2.items():
        if first_byte_user(code):
            assert v == 0xE000 + ((code >> 8) - 0xF5) * 94 + (code & 0xFF) - 0xA1, hex(code)
    for key, v in three.items():
        if first_byte_user(key + 0x8080):
            assert v == 0xE3AC + ((key >> 8) - 0x75) * 94 + (key & 0xFF) - 0x21, hex(key)

    # Two-byte codes: as code page 932 maps the same JIS code, NEC-selected IBM rows included.
    two = {sjis_to_euc(k): v for k, v in cp932_double().items() if k >> 8 <= 0xEF}
    for code, v in glibc2.items():
        if code >= 0xF9A1 and code in two:
            assert is_pua(v), hex(code)  # glibc's user-defined area, the IBM rows here
        elif code in two:
            assert two[code] == v, hex(code)
        else:
            assert is_pua(v), hex(code)
    assert all(code in glibc2 or code >= 0xF9A1 for code in two)
    dec = {b: b for b in range(0x20, 0x7F)}
    dec.update({b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)})
    dec.update(VENDOR_SINGLES)
    dec.update(two)
    for key, v in three.items():
        if not is_pua(v):
            dec[key] = v
    assert dec[0xA2C3 - 0x8080] == 0xFFE4
    enc = invert(dec, eucjp_rank)
    assert not any(eucjp_rank(k) == 4 for k in enc.values())
    for v, k in EUCJP_EXTRA.items():
        assert v not in enc, hex(v)
        enc[v] = k
    return dec, enc


def first_byte_user(code):
    return 0xF5 <= code >> 8 <= 0xFE and 0xA1 <= code & 0xFF <= 0xFE


TABLE = """\
// The {what} table of "{name}" ({count} pairs sorted by key) and its row index, made by
// scripts/gen-cjk-tables.py from glibc {version} iconv module {module}. Do not edit.
#include "support/charcvt_cjk_classes.h"

namespace {{

const CharSetPair kPairs[{count}] = {{
{body}
}};

const uint16_t kRows[257] = {{
{rows}
}};

}}  // namespace

const CjkTable {sym} = {{kPairs, {count}, kRows}};
"""

MODULES = {"cp936": "GBK", "cp949": "UHC", "cp950": "BIG5", "shiftjis": "CP932",
           "eucjp": "EUC-JP-MS and CP932"}
SYMBOLS = {"cp936": "Cp936", "cp949": "Cp949", "cp950": "Cp950", "shiftjis": "ShiftJis",
           "eucjp": "EucJp"}


def row_index(pairs):
    rows, i = [], 0
    for high in range(257):
        while i < len(pairs) and pairs[i][0] >> 8 < high:
            i += 1
        rows.append(i)
    items = ["%d," % r for r in rows]
    return "\n".join("    " + " ".join(items[i:i + 12]) for i in range(0, len(items), 12))


def check_shape(name, dec, enc):
    """Properties the converters rely on instead of looking some keys up."""
    if name in ("cp936", "cp949", "cp950"):
        assert all(k >= 0x80 and v >= 0x80 for k, v in dec.items())
        assert all(k >= 0x80 and v >= 0x80 for k, v in enc.items())
    if name == "shiftjis":
        assert all(enc[c] == c and dec[c] == c for c in range(0x20, 0x80))
        assert not any(0xF0 <= k >> 8 <= 0xF9 for k in dec)
    if name == "eucjp":
        assert all(enc[c] == c and dec[c] == c for c in range(0x20, 0x7F))
        assert 0x7F not in enc and 0x7F not in dec
        assert not any(k < 0x20 or 0x80 <= k < 0xA0 for k in enc.values())
    assert all(v < 0x10000 for v in dec.values())


def render(pairs):
    items = ["{0x%04X, 0x%04X}," % kv for kv in pairs]
    return "\n".join("    " + " ".join(items[i:i + 5]) for i in range(0, len(items), 5))


def main():
    check = "--check" in sys.argv[1:]
    version = glibc_version()
    makers = {"cp936": make_cp936, "cp949": make_cp949, "cp950": make_cp950,
              "shiftjis": make_shiftjis, "eucjp": make_eucjp}
    files = {}
    for name, make in makers.items():
        dec, enc = make()
        check_shape(name, dec, enc)
        sizes = (len(dec), len(enc))
        if sizes != EXPECTED[name]:
            sys.exit("gen-cjk-tables: %s has %d/%d pairs, expected %d/%d"
                     % ((name,) + sizes + EXPECTED[name]))
        for what, table in (("decode", dec), ("encode", enc)):
            sym = "kCjk%s%s" % (SYMBOLS[name], what.capitalize())
            pairs = sorted(table.items())
            assert all(0 <= k <= 0xFFFF and 0 < v <= 0xFFFF and v != 0xFFFD for k, v in pairs)
            text = TABLE.format(what="decoding" if what == "decode" else "encoding", name=name,
                                count=len(pairs), version=version, module=MODULES[name], sym=sym,
                                body=render(pairs), rows=row_index(pairs))
            files["%s_%s.cc" % (name, what)] = text

    stale = []
    if not check:
        os.makedirs(OUT_DIR, exist_ok=True)
    for fname, text in sorted(files.items()):
        path = os.path.join(OUT_DIR, fname)
        if check:
            try:
                with open(path, encoding="ascii") as f:
                    if f.read() != text:
                        stale.append(path)
            except FileNotFoundError:
                stale.append(path)
        else:
            with open(path, "w", encoding="ascii") as f:
                f.write(text)
    if stale:
        sys.exit("gen-cjk-tables: out of date: " + " ".join(stale))


if __name__ == "__main__":
    main()
