// The East Asian converters' entry point and the converters between UTF-8 and code pages 936, 949
// and 950. The tables are generated (support/cjk_tables/); the converters look them up through a
// direct index built from each on first use.
#include "support/charcvt_cjk.h"

#include "support/charcvt_cjk_classes.h"

// Hands the caller a new converter when exactly one side is UTF-8 and the other is one of five
// East Asian sets; other pairs give null. Decoding from the three code pages runs through one
// shared loop, CharSetCvtCptoUTF8::Step, which differs between them only in the lead-byte test and
// the index it reads. Encoding goes through CharSetCvtUTF8toCp::ConvertStep into the inherited
// WriteCodes. Both directions reduce a character to a 16-bit key for a read-only index shared
// across the process, while error state and position stay in the converter object.
CharSetCvt* MakeCjkCvt(int from, int to) {
  if (from == CharSetApi::UTF_8) {
    switch (to) {
      case CharSetApi::SHIFTJIS:
        return new CharSetCvtUTF8toShiftJis;
      case CharSetApi::EUCJP:
        return new CharSetCvtUTF8toEUCJP;
      case CharSetApi::CP949:
        return new CharSetCvtUTF8toCp949;
      case CharSetApi::CP936:
        return new CharSetCvtUTF8toCp936;
      case CharSetApi::CP950:
        return new CharSetCvtUTF8toCp950;
      default:
        return nullptr;
    }
  }
  if (to != CharSetApi::UTF_8) return nullptr;
  switch (from) {
    case CharSetApi::SHIFTJIS:
      return new CharSetCvtShiftJistoUTF8;
    case CharSetApi::EUCJP:
      return new CharSetCvtEUCJPtoUTF8;
    case CharSetApi::CP949:
      return new CharSetCvtCp949toUTF8;
    case CharSetApi::CP936:
      return new CharSetCvtCp936toUTF8;
    case CharSetApi::CP950:
      return new CharSetCvtCp950toUTF8;
    default:
      return nullptr;
  }
}

namespace {

// Made on first use and never destroyed: a converter on another thread may still read it while
// the process exits.
template <const CjkTable* kTable>
const CharSetDirectIndex& IndexOf() {
  // Each table has its own instantiation and so its own static. The language runs this initialiser
  // once even when several threads arrive together; later calls only read the reference.
  static const CharSetDirectIndex& index = *new CharSetDirectIndex(kTable->pairs, kTable->count);
  return index;
}

}  // namespace

// Tables are recognised by address, not content, so pass the global object itself and not a copy.
// A new table needs its own line here, because whatever matches none of the tests gets the EUC-JP
// encode index.
const CharSetDirectIndex& CjkDirectIndex(const CjkTable& table) {
  const CjkTable* const t = &table;
  if (t == &kCjkCp936Decode) return IndexOf<&kCjkCp936Decode>();
  if (t == &kCjkCp936Encode) return IndexOf<&kCjkCp936Encode>();
  if (t == &kCjkCp949Decode) return IndexOf<&kCjkCp949Decode>();
  if (t == &kCjkCp949Encode) return IndexOf<&kCjkCp949Encode>();
  if (t == &kCjkCp950Decode) return IndexOf<&kCjkCp950Decode>();
  if (t == &kCjkCp950Encode) return IndexOf<&kCjkCp950Encode>();
  if (t == &kCjkShiftJisDecode) return IndexOf<&kCjkShiftJisDecode>();
  if (t == &kCjkShiftJisEncode) return IndexOf<&kCjkShiftJisEncode>();
  if (t == &kCjkEucJpDecode) return IndexOf<&kCjkEucJpDecode>();
  return IndexOf<&kCjkEucJpEncode>();
}

namespace {

inline bool Lead936(unsigned b) { return b >= 0x81 && b <= 0xFE; }
// 0xC9 is left out, so Step looks it up as a one-byte code instead of joining it to the next byte.
inline bool Lead949(unsigned b) { return b >= 0x81 && b <= 0xFD && b != 0xC9; }
// The gap at 0xC7-0xC8 and the bytes outside both ranges are likewise looked up alone.
inline bool Lead950(unsigned b) { return (b >= 0xA1 && b <= 0xC6) || (b >= 0xC9 && b <= 0xF9); }

}  // namespace

// The hot loop of the three decoders: runs of ASCII are copied, everything else is one lookup in
// the direct index.
template <typename Lead>
int CharSetCvtCptoUTF8::Step(const char** src, const char* srcEnd, char** dst, char* dstEnd,
                             Lead lead) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(*src);
  const unsigned char* const se = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = *dst;
  const CharSetDirectIndex& index = index_;
  // Running out of room between characters ends the loop with the error state untouched;
  // PARTIALCHAR is set only when a character has begun and does not fit.
  while (s < se && d < dstEnd) {
    const unsigned b = *s;
    if (b < 0x80) {
      // Both ranges are non-empty and the byte is ASCII, so at least one byte is copied and the
      // loop always advances.
      CopyAsciiRun(&s, se, &d, dstEnd);
      continue;
    }
    unsigned key = b;
    int n = 1;
    if (lead(b)) {
      // The lead byte stays unconsumed, so the caller can present it again together with its
      // second byte.
      if (se - s < 2) {
        error_ = PARTIALCHAR;
        break;
      }
      // Bytes 0xB0 0xA1 give key 0xB0A1. Two-byte keys start at 0x8100, so they cannot collide
      // with one-byte keys, which stay below 0x100. The second byte is not range-checked here: a
      // pair the table lacks comes back as 0xFFFD.
      key = b << 8 | s[1];
      n = 2;
    }
    const unsigned v = index.Find(key);
    if (v == 0xFFFD) {
      error_ = NOMAPPING;
      break;
    }
    // The tables hold no value below 0x80, so a character is two or three bytes of UTF-8.
    if (v < 0x800) {
      // Room is checked for the whole character before anything is written, so a stop leaves no
      // half sequence in the destination.
      if (dstEnd - d < 2) {
        error_ = PARTIALCHAR;
        break;
      }
      d[0] = static_cast<char>(0xC0 | (v >> 6));
      d[1] = static_cast<char>(0x80 | (v & 0x3F));
      d += 2;
    } else {
      if (dstEnd - d < 3) {
        error_ = PARTIALCHAR;
        break;
      }
      // For example, 0x554A is written as E5 95 8A.
      d[0] = static_cast<char>(0xE0 | (v >> 12));
      d[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      d[2] = static_cast<char>(0x80 | (v & 0x3F));
      d += 3;
    }
    // The source moves only after the output is complete; every break above therefore leaves it on
    // the first byte of the character concerned.
    s += n;
    // Equivalent to CountChar here, since a value of 0x80 or more is never a line feed.
    ++column_;
  }
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}

void CharSetCvtCptoUTF8::DumpMapping(unsigned from, unsigned to) {
  DumpLine("%04x -> U+%04x\n", from, to);
}

// The last number is a code in the source set, hence no U+ prefix on it.
void CharSetCvtCptoUTF8::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("%04x -> U+%04x -> unknown\n", from, to);
  } else {
    DumpLine("%04x -> U+%04x -> %04x\n", from, to, back);
  }
}

// Builds a new object because converters are not copyable; position, error state and own buffer
// are not carried over.
CharSetCvt* CharSetCvtCp936toUTF8::Copy() const { return new CharSetCvtCp936toUTF8; }
CharSetCvt* CharSetCvtCp936toUTF8::MakeReverse() const { return new CharSetCvtUTF8toCp936; }
int CharSetCvtCp936toUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                       char* dstEnd) {
  return Step(src, srcEnd, dst, dstEnd, Lead936);
}
CharStep* CharSetCvtCp936toUTF8::MakeStepper(const char* pos) const { return new CharStepCN(pos); }
// Uses the same test as ConvertStep, so both agree on where a two-byte character starts.
bool CharSetCvtCp936toUTF8::IsLeadByte(unsigned char b) const { return Lead936(b); }

CharSetCvt* CharSetCvtCp949toUTF8::Copy() const { return new CharSetCvtCp949toUTF8; }
CharSetCvt* CharSetCvtCp949toUTF8::MakeReverse() const { return new CharSetCvtUTF8toCp949; }
int CharSetCvtCp949toUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                       char* dstEnd) {
  return Step(src, srcEnd, dst, dstEnd, Lead949);
}
CharStep* CharSetCvtCp949toUTF8::MakeStepper(const char* pos) const {
  return new CharStepCP949(pos);
}
bool CharSetCvtCp949toUTF8::IsLeadByte(unsigned char b) const { return Lead949(b); }

CharSetCvt* CharSetCvtCp950toUTF8::Copy() const { return new CharSetCvtCp950toUTF8; }
CharSetCvt* CharSetCvtCp950toUTF8::MakeReverse() const { return new CharSetCvtUTF8toCp950; }
int CharSetCvtCp950toUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                       char* dstEnd) {
  return Step(src, srcEnd, dst, dstEnd, Lead950);
}
CharStep* CharSetCvtCp950toUTF8::MakeStepper(const char* pos) const { return new CharStepCN(pos); }
bool CharSetCvtCp950toUTF8::IsLeadByte(unsigned char b) const { return Lead950(b); }

int CharSetCvtUTF8toCp::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                    char* dstEnd) {
  const CharSetDirectIndex& index = index_;
  // ReadUtf8 does not check continuation bytes, so a malformed sequence can yield a value beyond
  // 16 bits: EF FF FF gives 0x1103F. The mask turns that into 0x103F, keeping the key below the
  // 0x10000 that Find requires. Well-formed sequences of up to three bytes are unaffected.
  return WriteCodes(src, srcEnd, dst, dstEnd,
                    [&index](uint32_t v) -> uint32_t { return index.Find(v & 0xFFFF); });
}

void CharSetCvtUTF8toCp::DumpMapping(unsigned from, unsigned to) {
  DumpLine("U+%04x -> %04x\n", from, to);
}

// Here the outer two numbers are Unicode values and the middle one is the code, the mirror of the
// decoders' output.
void CharSetCvtUTF8toCp::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("U+%04x -> %04x -> unknown\n", from, to);
  } else {
    DumpLine("U+%04x -> %04x -> U+%04x\n", from, to, back);
  }
}

CharSetCvt* CharSetCvtUTF8toCp936::Copy() const { return new CharSetCvtUTF8toCp936; }
CharSetCvt* CharSetCvtUTF8toCp936::MakeReverse() const { return new CharSetCvtCp936toUTF8; }
CharSetCvt* CharSetCvtUTF8toCp949::Copy() const { return new CharSetCvtUTF8toCp949; }
CharSetCvt* CharSetCvtUTF8toCp949::MakeReverse() const { return new CharSetCvtCp949toUTF8; }
CharSetCvt* CharSetCvtUTF8toCp950::Copy() const { return new CharSetCvtUTF8toCp950; }
CharSetCvt* CharSetCvtUTF8toCp950::MakeReverse() const { return new CharSetCvtCp950toUTF8; }
