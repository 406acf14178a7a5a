// The East Asian converters between UTF-8 and code pages 936, 949, 950, Shift-JIS and EUC-JP, and
// the pair-table search they share. CharSetCvt::Create (through MakeCjkCvt) is the usual way to
// make one.
#pragma once

#include <cstdint>

#include "support/charcvt.h"

// A constant pair table sorted by key with its row index: rows[h] is the position of the first pair
// whose key has high byte h or greater, rows[256] the number of pairs. Tables and row indexes are
// made by scripts/gen-cjk-tables.py; only the direct indexes below are built at run time.
struct CjkTable {
  const CharSetPair* pairs;
  int count;
  const uint16_t* rows;
};

// The value of the pair whose key equals key, or 0xFFFD. A binary search of the pairs whose key
// shares key's high byte, after one look where key sits when its row has no gap before it (and one
// before that, for rows with a single gap); the answer is that of a binary search of the whole
// table.
inline uint16_t CjkLookup(const CjkTable& t, unsigned key) {
  const CharSetPair* p = t.pairs;
  unsigned lo = t.rows[key >> 8];
  unsigned hi = t.rows[(key >> 8) + 1];
  if (lo == hi || key < p[lo].key) return 0xFFFD;
  // Keys are unique and ascending, so the pair at lo + (key - first key) has a key of at least key.
  unsigned at = lo + (key - p[lo].key);
  if (at < hi) {
    if (p[at].key == key) return p[at].value;
    hi = at;
  }
  if (p[hi - 1].key == key) return p[hi - 1].value;
  unsigned n = hi - lo;
  while (n > 1) {
    const unsigned half = n / 2;
    if (p[lo + half].key <= key) lo += half;
    n -= half;
  }
  return p[lo].key == key ? p[lo].value : 0xFFFD;
}

// The tables of each set (decoding: key from the bytes to Unicode; encoding: Unicode to key).
extern const CjkTable kCjkCp936Decode, kCjkCp936Encode;
extern const CjkTable kCjkCp949Decode, kCjkCp949Encode;
extern const CjkTable kCjkCp950Decode, kCjkCp950Encode;
extern const CjkTable kCjkShiftJisDecode, kCjkShiftJisEncode;
extern const CjkTable kCjkEucJpDecode, kCjkEucJpEncode;

// The direct index of one of the tables above: CjkLookup's answer for every 16-bit key in two
// loads, which is what the converters' inner loops use. Built on first use of that table and kept
// for the life of the process; any thread may call this.
const CharSetDirectIndex& CjkDirectIndex(const CjkTable& table);

// Code pages 936, 949 and 950 to UTF-8. A lead byte and whatever byte follows form one key; every
// other byte from 0x80 is looked up alone. One body for the three sets; the table and the lead test
// differ.
class CharSetCvtCptoUTF8 : public CharSetCvt {
 public:
  explicit CharSetCvtCptoUTF8(const CjkTable& table) : index_(CjkDirectIndex(table)) {}
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;
  virtual bool IsLeadByte(unsigned char b) const = 0;

 protected:
  template <typename Lead>
  int Step(const char** src, const char* srcEnd, char** dst, char* dstEnd, Lead lead);

  const CharSetDirectIndex& index_;
};

class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp936toUTF8() : CharSetCvtCptoUTF8(kCjkCp936Decode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  CharStep* MakeStepper(const char* pos) const override;
  // 0x81-0xFE.
  bool IsLeadByte(unsigned char b) const override;
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp949toUTF8() : CharSetCvtCptoUTF8(kCjkCp949Decode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  CharStep* MakeStepper(const char* pos) const override;
  // 0x81-0xFD except 0xC9.
  bool IsLeadByte(unsigned char b) const override;
};

class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp950toUTF8() : CharSetCvtCptoUTF8(kCjkCp950Decode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  CharStep* MakeStepper(const char* pos) const override;
  // 0xA1-0xC6 and 0xC9-0xF9.
  bool IsLeadByte(unsigned char b) const override;
};

// UTF-8 to code pages 936, 949 and 950: bytes below 0x80 are copied, two- and three-byte sequences
// looked up; a byte-order mark at the start of a text (after BeginText) is dropped.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
 public:
  explicit CharSetCvtUTF8toCp(const CjkTable& table) : index_(CjkDirectIndex(table)) {}
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;

 protected:
  const CharSetDirectIndex& index_;
};

class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp936() : CharSetCvtUTF8toCp(kCjkCp936Encode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp949() : CharSetCvtUTF8toCp(kCjkCp949Encode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
};

class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp950() : CharSetCvtUTF8toCp(kCjkCp950Encode) {}
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
};

// Shift-JIS (code page 932) to UTF-8. Every byte from 0x80 outside 0xA1-0xDF leads a two-byte code;
// the user-defined area 0xF040-0xF9FC becomes U+E000-U+E757.
class CharSetCvtShiftJistoUTF8 : public CharSetCvt {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  CharStep* MakeStepper(const char* pos) const override;
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;

 private:
  const CharSetDirectIndex& index_ = CjkDirectIndex(kCjkShiftJisDecode);
};

// UTF-8 to Shift-JIS; U+E000-U+E757 go to the user-defined area.
class CharSetCvtUTF8toShiftJis : public CharSetCvtFromUTF8 {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;

 private:
  const CharSetDirectIndex& index_ = CjkDirectIndex(kCjkShiftJisEncode);
};

// EUC-JP to UTF-8: ASCII, half-width katakana after 0x8E, JIS X 0208 in two bytes, JIS X 0212 after
// 0x8F; the user-defined rows 0xF5-0xFE become U+E000-U+E757.
class CharSetCvtEUCJPtoUTF8 : public CharSetCvt {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  CharStep* MakeStepper(const char* pos) const override;
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;

 private:
  const CharSetDirectIndex& index_ = CjkDirectIndex(kCjkEucJpDecode);
};

// UTF-8 to EUC-JP. Bytes 0x21-0xBF are taken as characters of their own value (so a stray
// continuation byte converts as the Latin-1 character it names, where EUC-JP has it).
class CharSetCvtUTF8toEUCJP : public CharSetCvtFromUTF8 {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
  void DumpMapping(unsigned from, unsigned to) override;
  void DumpRoundTrip(unsigned from, unsigned to, unsigned back) override;

 private:
  const CharSetDirectIndex& index_ = CjkDirectIndex(kCjkEucJpEncode);
};

// The text EUC-JP debug lines show for a table key: "  8e" and two hex digits for 0x80-0xFF, "8f"
// and four for the three-byte keys 0x100-0x7FFF, six hex digits otherwise. Into a per-thread buffer
// that the next call on the same thread reuses.
const char* EucJpCodeText(unsigned key);
