// The Unicode-form converters (UTF-16, UTF-32, UTF-8 with a mark or validation), ISO 8859-1, and
// the strict UTF-8 validator.
#include "support/charcvt_unicode.h"

#include <cstddef>
#include <cstring>

namespace {

using Bytes = const unsigned char*;

inline uint32_t Get16(Bytes p, int little) {
  return little ? static_cast<uint32_t>(p[0] | (p[1] << 8))
                : static_cast<uint32_t>((p[0] << 8) | p[1]);
}

inline uint32_t Get32(Bytes p, int little) {
  return little ? (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24))
                : ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

inline char* Put16(char* d, uint32_t v, int little) {
  const char lo = static_cast<char>(v & 0xFF);
  const char hi = static_cast<char>((v >> 8) & 0xFF);
  *d++ = little ? lo : hi;
  *d++ = little ? hi : lo;
  return d;
}

inline char* Put32(char* d, uint32_t v, int little) {
  for (int i = 0; i < 4; ++i) {
    const int shift = little ? 8 * i : 8 * (3 - i);
    *d++ = static_cast<char>((v >> shift) & 0xFF);
  }
  return d;
}

// Values a reader of UTF-16 or UTF-32 refuses besides unpaired surrogates: the noncharacters that
// applications reserve for internal use.
inline bool IsInternalNonchar(uint32_t v) { return v >= 0xFDD0 && v <= 0xFDEF; }

// Steps a replacing conversion over one code unit of a fixed width.
const char* SkipUnit(const char* pos, const char* end, int width) {
  return end - pos < width ? end : pos + width;
}

}  // namespace

CharSetCvtUTF16::CharSetCvtUTF16(int byteOrder, int mark)
    : byteOrder_(byteOrder == -1 ? 1 : byteOrder), curOrder_(byteOrder_), mark_(mark) {}

void CharSetCvtUTF16::BeginText() {
  curOrder_ = byteOrder_;
  startText_ = 1;
  markWritten_ = 0;
  outputBegun_ = 0;
}

unsigned CharSetCvtUTF16::SaveTextState() const {
  return static_cast<unsigned>(startText_ | (markWritten_ << 1) | (curOrder_ << 2) |
                               (outputBegun_ << 3));
}

void CharSetCvtUTF16::RestoreTextState(unsigned state) {
  startText_ = static_cast<int>(state & 1);
  markWritten_ = static_cast<int>((state >> 1) & 1);
  curOrder_ = static_cast<int>((state >> 2) & 1);
  outputBegun_ = static_cast<int>((state >> 3) & 1);
}

// The readers of UTF-16 (units of 2 bytes) and UTF-32 (4 bytes). Every stop leaves the source
// cursor at the first byte of the unit concerned, so a later step resumes aligned.
template <int kWidth>
int CharSetCvtUTF16::ReadUnits(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  static_assert(kWidth == 2 || kWidth == 4);
  constexpr uint32_t kSwappedMark = kWidth == 2 ? 0xFFFE : 0xFFFE0000;
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  int err = NONE;
  // A mark can only be the first unit, so it is settled before the loop.
  if (startText_ && se - s >= kWidth && d < dstEnd) {
    startText_ = 0;
    const uint32_t u = kWidth == 2 ? Get16(s, curOrder_) : Get32(s, curOrder_);
    if (u == 0xFEFF) {
      s += kWidth;
    } else if (u == kSwappedMark) {
      curOrder_ ^= 1;
      s += kWidth;
    }
  }
  // Counters in locals: stores through d may alias the members otherwise.
  const int little = curOrder_;
  int line = line_;
  int column = column_;
  while (se - s >= kWidth && d < dstEnd) {
    if (kWidth == 2) {
      // Four units at a time while the source holds four and the room takes their longest form
      // (three bytes each), so nothing inside checks the room. Four ASCII units are told apart at
      // once: the bytes that must be zero are each unit's high byte and top bit, wherever the byte
      // order puts them. A surrogate or a noncharacter leaves the rest to the careful path below.
      const uint64_t mask = little ? 0xFF80FF80FF80FF80u : 0x80FF80FF80FF80FFu;
      bool careful = false;
      while (!careful && se - s >= 8 && dstEnd - d >= 12) {
        uint64_t x;
        std::memcpy(&x, s, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        x = __builtin_bswap64(x);
#endif
        if (!(x & mask)) {
          if (!little) x >>= 8;
          // Bytes 0, 2, 4 and 6 hold the four characters; gather them into the low four.
          x &= 0x00FF00FF00FF00FFu;
          x = (x | x >> 8) & 0x0000FFFF0000FFFFu;
          const uint32_t four = static_cast<uint32_t>(x | x >> 16);
          std::memcpy(d, &four, 4);
          const uint32_t y = four ^ 0x0A0A0A0Au;
          if (((y - 0x01010101u) & ~y & 0x80808080u) == 0) {
            column += 4;
          } else {
            for (int k = 0; k < 4; ++k) {
              if (d[k] == '\n') {
                ++line;
                column = 0;
              } else {
                ++column;
              }
            }
          }
          d += 4;
          s += 8;
          continue;
        }
        // The ASCII units before the first other one, then that one.
        for (int k = __builtin_ctzll(x & mask) >> 4; k > 0; --k) {
          *d = static_cast<char>(little ? s[0] : s[1]);
          if (*d++ == '\n') {
            ++line;
            column = 0;
          } else {
            ++column;
          }
          s += 2;
        }
        const uint32_t u = Get16(s, little);
        if (u < 0x800) {
          d[0] = static_cast<char>(0xC0 | (u >> 6));
          d[1] = static_cast<char>(0x80 | (u & 0x3F));
          d += 2;
        } else if (u < 0xD800 || (u > 0xDFFF && !IsInternalNonchar(u))) {
          d[0] = static_cast<char>(0xE0 | (u >> 12));
          d[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          d[2] = static_cast<char>(0x80 | (u & 0x3F));
          d += 3;
        } else {
          careful = true;
          break;
        }
        ++column;
        s += 2;
      }
      if (se - s < kWidth || d == dstEnd) break;
    }
    const uint32_t u = kWidth == 2 ? Get16(s, little) : Get32(s, little);
    // The one- and two-byte forms first: no check below applies to them.
    if (u < 0x800) {
      if (u < 0x80) {
        *d++ = static_cast<char>(u);
        if (u == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      } else {
        if (dstEnd - d < 2) {
          err = PARTIALCHAR;
          break;
        }
        d[0] = static_cast<char>(0xC0 | (u >> 6));
        d[1] = static_cast<char>(0x80 | (u & 0x3F));
        d += 2;
        ++column;
      }
      s += kWidth;
      continue;
    }
    uint32_t v = u;
    int n = kWidth;
    if (kWidth == 2 && u >= 0xD800 && u <= 0xDBFF) {
      if (se - s < 4) {
        err = PARTIALCHAR;
        break;
      }
      const uint32_t low = Get16(s + 2, little);
      if (low < 0xDC00 || low > 0xDFFF) {
        err = NOMAPPING;
        break;
      }
      v = (u << 10) + low - 0x35FDC00;
      n = 4;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || IsInternalNonchar(u) || u > 0x10FFFF) {
      // Values past U+10FFFF (only UTF-32 has them) have no UTF-8 form; writing their bits would
      // hand on malformed text.
      err = NOMAPPING;
      break;
    }
    if (dstEnd - d < Utf8Length(v)) {
      err = PARTIALCHAR;
      break;
    }
    d = PutUtf8(v, d);
    if (v == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    s += n;
  }
  // Bytes left over that make no whole unit: the text is cut inside one.
  if (!err && s < se && se - s < kWidth && d < dstEnd) err = PARTIALCHAR;
  if (err) error_ = err;
  line_ = line;
  column_ = column;
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

CharSetCvt* CharSetCvtUTF816::Copy() const { return new CharSetCvtUTF816(byteOrder_, mark_); }

CharSetCvt* CharSetCvtUTF816::MakeReverse() const {
  return new CharSetCvtUTF168(byteOrder_, mark_);
}

int CharSetCvtUTF816::ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  int err = NONE;
  if (startText_ && mark_ && !markWritten_ && s < se) {
    if (dstEnd - d < 3) {
      error_ = PARTIALCHAR;
      return 0;
    }
    d = Put16(d, 0xFEFF, curOrder_);
    markWritten_ = 1;
  }
  // Counters and flags live in locals: stores through d may alias the members otherwise.
  const int little = curOrder_;
  int start = startText_;
  int begun = outputBegun_ | markWritten_;
  int line = line_;
  int column = column_;
  while (s < se && dstEnd - d >= 2) {
    if (*s < 0x80) {
      // A run of ASCII, the common case, as far as source and room allow.
      ptrdiff_t n = se - s;
      if ((dstEnd - d) / 2 < n) n = (dstEnd - d) / 2;
      Bytes const run_end = s + n;
      do {
        const unsigned char b = *s;
        if (b >= 0x80) break;
        d[little ? 0 : 1] = static_cast<char>(b);
        d[little ? 1 : 0] = 0;
        d += 2;
        ++s;
        if (b == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      } while (s < run_end);
      start = 0;
      begun = 1;
      continue;
    }
    uint32_t v;
    int n;
    err = ReadUtf8(s, se, 4, &v, &n);
    if (err) break;
    // Room by the value, not the length: malformed continuation bytes can push a three-byte
    // sequence's value past 16 bits, and it is then written as a pair too.
    if (v > 0xFFFF && dstEnd - d < 4) {
      err = PARTIALCHAR;
      break;
    }
    if (!begun && (v == 0xFFFE || (v == 0xFEFF && !start))) {
      // The first unit of the output would read back as a mark: a mark before it keeps it a
      // character.
      if (dstEnd - d < 4) {
        err = PARTIALCHAR;
        break;
      }
      d = Put16(d, 0xFEFF, little);
      markWritten_ = 1;
      begun = 1;
    }
    s += n;
    if (v == 0xFEFF && start) {
      start = 0;
      continue;
    }
    start = 0;
    begun = 1;
    ++column;
    if (v <= 0xFFFF) {
      d = Put16(d, v, little);
    } else {
      d = Put16(d, ((v >> 10) + 0xD7C0) & 0xFFFF, little);
      d = Put16(d, 0xDC00 | (v & 0x3FF), little);
    }
  }
  if (!err && s < se && d < dstEnd) err = PARTIALCHAR;
  if (err) error_ = err;
  startText_ = start;
  outputBegun_ = begun;
  line_ = line;
  column_ = column;
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

CharSetCvt* CharSetCvtUTF168::Copy() const { return new CharSetCvtUTF168(byteOrder_, mark_); }

CharSetCvt* CharSetCvtUTF168::MakeReverse() const {
  return new CharSetCvtUTF816(byteOrder_, mark_);
}

int CharSetCvtUTF168::ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  return ReadUnits<2>(src, srcEnd, dst, dstEnd);
}

const char* CharSetCvtUTF168::SkipUnconvertible(const char* pos, const char* end) const {
  return SkipUnit(pos, end, 2);
}

CharSetCvt* CharSetCvtUTF832::Copy() const { return new CharSetCvtUTF832(byteOrder_, mark_); }

CharSetCvt* CharSetCvtUTF832::MakeReverse() const {
  return new CharSetCvtUTF328(byteOrder_, mark_);
}

int CharSetCvtUTF832::ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  int err = NONE;
  if (startText_ && mark_ && !markWritten_ && s < se) {
    if (dstEnd - d < 5) {
      error_ = PARTIALCHAR;
      return 0;
    }
    d = Put32(d, 0xFEFF, curOrder_);
    markWritten_ = 1;
  }
  while (s < se && dstEnd - d >= 4) {
    if (*s < 0x80) {
      const int little = curOrder_;
      int line = line_;
      int column = column_;
      do {
        d = Put32(d, *s, little);
        if (*s == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
        ++s;
      } while (s < se && *s < 0x80 && dstEnd - d >= 4);
      line_ = line;
      column_ = column;
      startText_ = 0;
      outputBegun_ = 1;
      continue;
    }
    uint32_t v;
    int n;
    err = ReadUtf8(s, se, 4, &v, &n);
    if (err) break;
    if (v == 0xFEFF && startText_) {
      startText_ = 0;
      s += n;
      continue;
    }
    if (v == 0xFEFF && !outputBegun_ && !markWritten_) {
      // A second leading U+FEFF would read back as the mark: a mark before it keeps it.
      if (dstEnd - d < 8) {
        err = PARTIALCHAR;
        break;
      }
      d = Put32(d, 0xFEFF, curOrder_);
      markWritten_ = 1;
    }
    startText_ = 0;
    outputBegun_ = 1;
    CountChar(v);
    d = Put32(d, v, curOrder_);
    s += n;
  }
  if (!err && s < se && d < dstEnd) err = PARTIALCHAR;
  if (err) error_ = err;
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

CharSetCvt* CharSetCvtUTF328::Copy() const { return new CharSetCvtUTF328(byteOrder_, mark_); }

CharSetCvt* CharSetCvtUTF328::MakeReverse() const {
  return new CharSetCvtUTF832(byteOrder_, mark_);
}

int CharSetCvtUTF328::ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  return ReadUnits<4>(src, srcEnd, dst, dstEnd);
}

const char* CharSetCvtUTF328::SkipUnconvertible(const char* pos, const char* end) const {
  return SkipUnit(pos, end, 4);
}

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int direction, int flags)
    : direction_(direction), flags_(flags) {
  if (direction_ == -1 && (flags_ & 2)) validator_ = new CharSetUTF8Valid;
}

CharSetCvtUTF8UTF8::~CharSetCvtUTF8UTF8() { delete validator_; }

CharSetCvt* CharSetCvtUTF8UTF8::Copy() const { return new CharSetCvtUTF8UTF8(direction_, flags_); }

CharSetCvt* CharSetCvtUTF8UTF8::MakeReverse() const {
  return new CharSetCvtUTF8UTF8(-direction_, flags_);
}

int CharSetCvtUTF8UTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                    char* dstEnd) {
  const char* s = *src;
  char* d = *dst;
  if (s == srcEnd) return 0;
  if (startText_) {
    if (static_cast<unsigned char>(*s) == 0xEF) {
      if (srcEnd - s < 3) {
        error_ = PARTIALCHAR;
        return 0;
      }
      if (std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
    }
    if ((flags_ & 1) && direction_ == 1) {
      // Nothing is consumed until the mark can be written, so the next step starts over.
      if (dstEnd - d < 3) {
        error_ = PARTIALCHAR;
        return 0;
      }
      std::memcpy(d, "\xEF\xBB\xBF", 3);
      d += 3;
    }
    startText_ = 0;
  }
  int64_t count = srcEnd - s;
  if (dstEnd - d < count) count = dstEnd - d;
  if (validator_) {
    const char* stop = nullptr;
    const int rc = validator_->Check(s, static_cast<int>(count), &stop);
    if (rc != 1) {
      error_ = rc == 0 ? NOMAPPING : PARTIALCHAR;
      count = stop - s;
      validator_->Reset();
    }
    for (int64_t i = 0; i < count; ++i) {
      if (s[i] == '\n') ++line_;
    }
  }
  if (count) std::memcpy(d, s, static_cast<size_t>(count));
  *src = s + count;
  *dst = d + count;
  return 0;
}

CharSetCvt* CharSetCvtUTF8to8859_1::Copy() const { return new CharSetCvtUTF8to8859_1; }

CharSetCvt* CharSetCvtUTF8to8859_1::MakeReverse() const { return new CharSetCvt8859_1toUTF8; }

int CharSetCvtUTF8to8859_1::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                        char* dstEnd) {
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  int err = NONE;
  while (s < se && d < dstEnd) {
    const unsigned char b = *s;
    if (b < 0x80) {
      CopyAsciiRun(&s, se, &d, dstEnd);
      startText_ = 0;
      continue;
    }
    uint32_t v;
    const int n = Utf8SequenceLength(b);
    if (se - s < n) {
      err = PARTIALCHAR;
      break;
    }
    if (b == 0xC2) {
      v = s[1];
    } else if (b == 0xC3) {
      v = (s[1] + 0x40) & 0xFF;
    } else if (b == 0xEF && startText_ && s[1] == 0xBB && s[2] == 0xBF) {
      startText_ = 0;
      s += 3;
      continue;
    } else {
      err = NOMAPPING;
      break;
    }
    *d++ = static_cast<char>(v);
    startText_ = 0;
    CountChar(v);
    s += n;
  }
  if (err) error_ = err;
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

CharSetCvt* CharSetCvt8859_1toUTF8::Copy() const { return new CharSetCvt8859_1toUTF8; }

CharSetCvt* CharSetCvt8859_1toUTF8::MakeReverse() const { return new CharSetCvtUTF8to8859_1; }

int CharSetCvt8859_1toUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                        char* dstEnd) {
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  while (s < se && d < dstEnd) {
    const unsigned char b = *s;
    if (b < 0x80) {
      CopyAsciiRun(&s, se, &d, dstEnd);
      continue;
    }
    if (dstEnd - d < 2) {
      error_ = PARTIALCHAR;
      break;
    }
    *d++ = static_cast<char>(b < 0xC0 ? 0xC2 : 0xC3);
    *d++ = static_cast<char>(b < 0xC0 ? b : b - 0x40);
    CountChar(b);
    ++s;
  }
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

namespace {

// Byte classes of the strict validator. A lead byte is kLead | (bytes that follow) | (restriction
// of the next byte << 3); a continuation byte is kCont | its range bit.
constexpr unsigned char kLead = 0x40;
constexpr unsigned char kCont = 0x80;
constexpr unsigned char kRange80 = 1;  // 80-8F
constexpr unsigned char kRange90 = 2;  // 90-9F
constexpr unsigned char kRangeA0 = 4;  // A0-BF
// Ranges the first continuation byte may take after a restricted lead, by restriction class:
// none, E0 (A0-BF), ED (80-9F), F0 (90-BF), F4 (80-8F).
constexpr unsigned char kAllowedRanges[5] = {kRange80 | kRange90 | kRangeA0, kRangeA0,
                                             kRange80 | kRange90, kRange90 | kRangeA0, kRange80};

constexpr unsigned char ClassOf(int b) {
  if (b < 0x80) return kLead;
  if (b < 0x90) return kCont | kRange80;
  if (b < 0xA0) return kCont | kRange90;
  if (b < 0xC0) return kCont | kRangeA0;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return kLead | 1;
  if (b == 0xE0) return kLead | 2 | (1 << 3);
  if (b == 0xED) return kLead | 2 | (2 << 3);
  if (b < 0xF0) return kLead | 2;
  if (b == 0xF0) return kLead | 3 | (3 << 3);
  if (b < 0xF4) return kLead | 3;
  if (b == 0xF4) return kLead | 3 | (4 << 3);
  return 0;
}

struct ClassTable {
  unsigned char at[256];
  constexpr ClassTable() : at() {
    for (int b = 0; b < 256; ++b) at[b] = ClassOf(b);
  }
};
constexpr ClassTable kByteClass;

}  // namespace

int CharSetUTF8Valid::Check(const char* text, int length, const char** outPos) {
  Bytes p = reinterpret_cast<Bytes>(text);
  Bytes const end = p + (length > 0 ? length : 0);
  // A sequence left open by the previous chunk is reported at this chunk's start.
  Bytes seq = p;
  for (; p < end; ++p) {
    const unsigned char c = kByteClass.at[*p];
    if (follow_ == 0) {
      seq = p;
      if (!(c & kLead)) break;
      follow_ = c & 7;
      restrict_ = (c >> 3) & 7;
      continue;
    }
    if (!(c & kCont)) break;
    if (restrict_) {
      if (!(c & kAllowedRanges[restrict_])) break;
      restrict_ = 0;
    }
    --follow_;
  }
  if (p < end) {
    if (outPos) *outPos = reinterpret_cast<const char*>(seq);
    return 0;
  }
  if (follow_) {
    if (outPos) *outPos = reinterpret_cast<const char*>(seq);
    return 3;
  }
  if (outPos) *outPos = reinterpret_cast<const char*>(end);
  return 1;
}
