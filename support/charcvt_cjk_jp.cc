// The converters between UTF-8 and the Japanese sets Shift-JIS (code page 932) and EUC-JP: table
// lookups plus the computed user-defined areas (U+E000-U+E757).
#include <cstdio>

#include "support/charcvt_cjk_classes.h"

namespace {

// Shift-JIS user-defined area: lead 0xF0-0xF9, trail 0x40-0xFC except 0x7F, 188 codes per lead.
unsigned SjisUserValue(unsigned code) {
  const unsigned lead = code >> 8;
  const unsigned trail = code & 0xFF;
  if (lead < 0xF0 || lead > 0xF9 || trail < 0x40 || trail > 0xFC || trail == 0x7F) return 0;
  return 0xE000 + (lead - 0xF0) * 188 + (trail - 0x40) - (trail > 0x7F ? 1 : 0);
}

unsigned SjisUserCode(unsigned v) {
  const unsigned e = v - 0xE000;
  const unsigned trail = e % 188;
  return (0xF0 + e / 188) << 8 | (0x40 + trail + (trail >= 0x3F ? 1 : 0));
}

// EUC-JP user-defined rows: first byte 0xF5-0xFE, second 0xA1-0xFE; the two-byte codes are
// U+E000-U+E3AB, the same codes after 0x8F U+E3AC-U+E757.
unsigned EucUserValue(unsigned code, bool threeBytes) {
  const unsigned first = code >> 8;
  const unsigned second = code & 0xFF;
  if (first < 0xF5 || first > 0xFE || second < 0xA1 || second > 0xFE) return 0;
  return (threeBytes ? 0xE3AC : 0xE000) + (first - 0xF5) * 94 + (second - 0xA1);
}

// The table key of a user-defined value: two-byte codes for rows 0-9, three-byte keys (code -
// 0x8080) for rows 10-19.
unsigned EucUserKey(unsigned v) {
  const unsigned e = v - 0xE000;
  const unsigned row = e / 94;
  const unsigned column = e % 94;
  return row < 10 ? 0xF5A1 + row * 256 + column : 0x7521 + (row - 10) * 256 + column;
}

// Writes the one, two or three bytes of a Shift-JIS, code-page or EUC key. Room was checked.
inline char* PutTwo(unsigned code, char* d) {
  d[0] = static_cast<char>(code >> 8);
  d[1] = static_cast<char>(code);
  return d + 2;
}

}  // namespace

const char* EucJpCodeText(unsigned key) {
  static thread_local char text[16];
  if (key >= 0x80 && key <= 0xFF) {
    std::snprintf(text, sizeof(text), "  8e%2x", key);
  } else if (key >= 0x100 && key <= 0x7FFF) {
    std::snprintf(text, sizeof(text), "8f%4x", key ^ 0x8080);
  } else {
    std::snprintf(text, sizeof(text), "%6x", key);
  }
  return text;
}

CharSetCvt* CharSetCvtShiftJistoUTF8::Copy() const { return new CharSetCvtShiftJistoUTF8; }
CharSetCvt* CharSetCvtShiftJistoUTF8::MakeReverse() const { return new CharSetCvtUTF8toShiftJis; }
CharStep* CharSetCvtShiftJistoUTF8::MakeStepper(const char* pos) const {
  return new CharStepShiftJis(pos);
}

int CharSetCvtShiftJistoUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                          char* dstEnd) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(*src);
  const unsigned char* const se = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = *dst;
  while (s < se && d < dstEnd) {
    const unsigned b = *s;
    if (b < 0x80) {
      // The table maps 0x21-0x7F to themselves; lower bytes are not looked up.
      CopyAsciiRun(&s, se, &d, dstEnd);
      continue;
    }
    int n = 1;
    unsigned key = b;
    if (b < 0xA1 || b > 0xDF) {
      if (se - s < 2) {
        error_ = PARTIALCHAR;
        break;
      }
      key = b << 8 | s[1];
      n = 2;
    }
    unsigned v = index_.Find(key);
    if (v == 0xFFFD) {
      v = SjisUserValue(key);
      if (!v) {
        error_ = NOMAPPING;
        break;
      }
    }
    if (!EmitUtf8(v, &d, dstEnd)) {
      error_ = PARTIALCHAR;
      break;
    }
    s += n;
  }
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

void CharSetCvtShiftJistoUTF8::DumpMapping(unsigned from, unsigned to) {
  DumpLine("%04x -> U+%04x\n", from, to);
}

void CharSetCvtShiftJistoUTF8::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("%04x -> U+%04x -> unknown\n", from, to);
  } else {
    DumpLine("%04x -> U+%04x -> %04x\n", from, to, back);
  }
}

CharSetCvt* CharSetCvtUTF8toShiftJis::Copy() const { return new CharSetCvtUTF8toShiftJis; }
CharSetCvt* CharSetCvtUTF8toShiftJis::MakeReverse() const { return new CharSetCvtShiftJistoUTF8; }

int CharSetCvtUTF8toShiftJis::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                          char* dstEnd) {
  const CharSetDirectIndex& index = index_;
  return WriteCodes(src, srcEnd, dst, dstEnd, [&index](uint32_t v) -> uint32_t {
    const unsigned key = v & 0xFFFF;
    const unsigned code = index.Find(key);
    if (code == 0xFFFD && key >= 0xE000 && key <= 0xE757) return SjisUserCode(key);
    return code;
  });
}

void CharSetCvtUTF8toShiftJis::DumpMapping(unsigned from, unsigned to) {
  DumpLine("U+%04x -> %04x\n", from, to);
}

void CharSetCvtUTF8toShiftJis::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("U+%04x -> %04x -> unknown\n", from, to);
  } else {
    DumpLine("U+%04x -> %04x -> U+%04x\n", from, to, back);
  }
}

CharSetCvt* CharSetCvtEUCJPtoUTF8::Copy() const { return new CharSetCvtEUCJPtoUTF8; }
CharSetCvt* CharSetCvtEUCJPtoUTF8::MakeReverse() const { return new CharSetCvtUTF8toEUCJP; }
CharStep* CharSetCvtEUCJPtoUTF8::MakeStepper(const char* pos) const {
  return new CharStepEUCJP(pos);
}

int CharSetCvtEUCJPtoUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                       char* dstEnd) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(*src);
  const unsigned char* const se = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = *dst;
  while (s < se && d < dstEnd) {
    const unsigned b = *s;
    if (b <= 0x7E) {
      // The table maps 0x21-0x7E to themselves; lower bytes are not looked up.
      CopyAsciiRun<true>(&s, se, &d, dstEnd);
      continue;
    }
    int n = 1;
    unsigned key;
    bool three_bytes = false;
    if (b == 0x8F) {
      if (se - s < 3) {
        error_ = PARTIALCHAR;
        break;
      }
      const unsigned code = s[1] << 8 | s[2];
      // Below 0x8080 the key would wrap round into the two-byte codes and name a character the
      // bytes are not.
      if (code < 0x8080) {
        error_ = NOMAPPING;
        break;
      }
      key = code - 0x8080;
      n = 3;
      three_bytes = true;
    } else {
      if (se - s < 2) {
        error_ = PARTIALCHAR;
        break;
      }
      key = b == 0x8E ? s[1] : (b << 8 | s[1]);
      n = 2;
    }
    unsigned v = key <= 0x20 ? key : index_.Find(key);
    if (v == 0xFFFD) {
      v = EucUserValue(three_bytes ? key + 0x8080 : key, three_bytes);
      if (!v) {
        error_ = NOMAPPING;
        break;
      }
    }
    if (!EmitUtf8(v, &d, dstEnd)) {
      error_ = PARTIALCHAR;
      break;
    }
    s += n;
  }
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

void CharSetCvtEUCJPtoUTF8::DumpMapping(unsigned from, unsigned to) {
  DumpLine("%s -> U+%04x\n", EucJpCodeText(from), to);
}

void CharSetCvtEUCJPtoUTF8::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("%s -> U+%04x -> unknown\n", EucJpCodeText(from), to);
    return;
  }
  char first[16];
  std::snprintf(first, sizeof(first), "%s", EucJpCodeText(from));
  DumpLine("%s -> U+%04x -> %s\n", first, to, EucJpCodeText(back));
}

CharSetCvt* CharSetCvtUTF8toEUCJP::Copy() const { return new CharSetCvtUTF8toEUCJP; }
CharSetCvt* CharSetCvtUTF8toEUCJP::MakeReverse() const { return new CharSetCvtEUCJPtoUTF8; }

int CharSetCvtUTF8toEUCJP::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                       char* dstEnd) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(*src);
  const unsigned char* const se = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = *dst;
  while (s < se && d < dstEnd) {
    const unsigned b = *s;
    // A character from 0x21 asks for a byte of room beyond its own (below), so the run leaves the
    // last byte of room to the loop.
    if (b < 0x7F && dstEnd - d >= 2) {
      CopyAsciiRun<true>(&s, se, &d, dstEnd - 1);
      startText_ = 0;
      continue;
    }
    if (b <= 0x20) {
      *d++ = static_cast<char>(b);
      ++s;
      CountChar(b);
      startText_ = 0;
      continue;
    }
    uint32_t v = b;
    int n = 1;
    if (b >= 0xC0) {
      const int r = ReadUtf8(s, se, 3, &v, &n);
      if (r != NONE) {
        error_ = r;
        break;
      }
    }
    const unsigned value = v & 0xFFFF;
    // The table maps 0x20-0x7E to themselves (0x7F to nothing); an overlong form of a lower value
    // is looked up and not found.
    unsigned key = value >= 0x20 && value <= 0x7E ? value : index_.Find(value);
    if (key == 0xFFFD) {
      if (value >= 0xE000 && value <= 0xE757) {
        key = EucUserKey(value);
        // Rows 0xF9-0xFC of the user-defined area hold the NEC-selected IBM characters here; a code
        // that reads back as another character is no mapping for this one.
        if (CjkLookup(kCjkEucJpDecode, key) != 0xFFFD) {
          error_ = NOMAPPING;
          break;
        }
      } else if (value == 0xFEFF && startText_) {
        s += n;
        startText_ = 0;
        continue;
      } else {
        error_ = NOMAPPING;
        break;
      }
    }
    // Keys below 0x80 are one byte; 0xA0-0xDF (the half-width katakana and U+F8F0) follow 0x8E; the
    // three-byte keys (high byte below 0xA1, U+F8F1-U+F8F3 among them) follow 0x8F with 0x8080
    // added; the rest are two bytes. A character of n bytes asks for n + 1 bytes of room.
    const int len = key < 0x80 ? 1 : key <= 0xDF ? 2 : (key >> 8) < 0xA1 ? 3 : 2;
    if (dstEnd - d < len + 1) {
      error_ = PARTIALCHAR;
      break;
    }
    if (key < 0x80) {
      *d++ = static_cast<char>(key);
    } else if (key <= 0xDF) {
      *d++ = static_cast<char>(0x8E);
      *d++ = static_cast<char>(key);
    } else if ((key >> 8) < 0xA1) {
      *d++ = static_cast<char>(0x8F);
      d = PutTwo(key + 0x8080, d);
    } else {
      d = PutTwo(key, d);
    }
    s += n;
    CountChar(v);
    startText_ = 0;
  }
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

void CharSetCvtUTF8toEUCJP::DumpMapping(unsigned from, unsigned to) {
  DumpLine("U+%04x -> %s\n", from, EucJpCodeText(to));
}

void CharSetCvtUTF8toEUCJP::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("U+%04x -> %s -> unknown\n", from, EucJpCodeText(to));
  } else {
    DumpLine("U+%04x -> %s -> U+%04x\n", from, EucJpCodeText(to), back);
  }
}
