// The table-driven single-byte converters.
#include "support/charcvt_single.h"

#include <array>

namespace {

using Bytes = const unsigned char*;

}  // namespace

const CharSetDirectIndex& SimpleCharSetIndex(int table) {
  // All fifteen at once: together they are a few kilobytes, and one guard covers them. Kept for
  // the life of the process, as the tables are.
  static const std::array<const CharSetDirectIndex*, kSimpleCharSetTableCount> indexes = [] {
    std::array<const CharSetDirectIndex*, kSimpleCharSetTableCount> all{};
    for (int i = 0; i < kSimpleCharSetTableCount; ++i) {
      all[i] =
          new CharSetDirectIndex(kSimpleCharSetTables[i].reverse, kSimpleCharSetTables[i].pairs);
    }
    return all;
  }();
  return *indexes[table];
}

CharSetCvtUTF8toSimple::CharSetCvtUTF8toSimple(int table)
    : table_(table), index_(SimpleCharSetIndex(table)) {}

CharSetCvt* CharSetCvtUTF8toSimple::Copy() const { return new CharSetCvtUTF8toSimple(table_); }

CharSetCvt* CharSetCvtUTF8toSimple::MakeReverse() const {
  return new CharSetCvtSimpletoUTF8(table_);
}

int CharSetCvtUTF8toSimple::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                        char* dstEnd) {
  const CharSetDirectIndex& index = index_;
  return WriteCodes(src, srcEnd, dst, dstEnd, [&index](uint32_t v) -> uint32_t {
    // An overlong form of a value below 0x80 is written as that byte; a value past 16 bits (from
    // malformed continuation bytes) is in no table.
    if (v < 0x80) return v;
    return v > 0xFFFF ? 0xFFFD : index.Find(v);
  });
}

CharSetCvtSimpletoUTF8::CharSetCvtSimpletoUTF8(int table) : table_(table) {}

CharSetCvt* CharSetCvtSimpletoUTF8::Copy() const { return new CharSetCvtSimpletoUTF8(table_); }

CharSetCvt* CharSetCvtSimpletoUTF8::MakeReverse() const {
  return new CharSetCvtUTF8toSimple(table_);
}

int CharSetCvtSimpletoUTF8::ConvertStep(const char** src, const char* srcEnd, char** dst,
                                        char* dstEnd) {
  const SimpleCharSetTable& table = kSimpleCharSetTables[table_];
  Bytes s = reinterpret_cast<Bytes>(*src);
  Bytes const se = reinterpret_cast<Bytes>(srcEnd);
  char* d = *dst;
  int err = NONE;
  while (s < se && d < dstEnd) {
    const unsigned char b = *s;
    if (b < 0x80) {
      CopyAsciiRun(&s, se, &d, dstEnd);
      continue;
    }
    if (b < table.firstByte) {
      err = NOMAPPING;
      break;
    }
    const uint32_t v = table.forward[b - table.firstByte];
    if (v == 0xFFFD) {
      err = NOMAPPING;
      break;
    }
    if (dstEnd - d < Utf8Length(v)) {
      err = PARTIALCHAR;
      break;
    }
    d = PutUtf8(v, d);
    CountChar(v);
    ++s;
  }
  if (err) error_ = err;
  *src = reinterpret_cast<const char*>(s);
  *dst = d;
  return 0;
}
