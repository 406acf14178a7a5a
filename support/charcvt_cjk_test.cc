// Tests of the East Asian converters. Every character of every set is converted both ways and
// compared with the C library's iconv (glibc's CP936, CP949, CP950, CP932 and EUC-JP-MS modules),
// which may differ only where the difference table below says so; then the stops (unconvertible and
// cut characters, full destinations), byte-order marks, counting, replacement and the debug lines.
#include "support/charcvt_cjk.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "support/charcvt_cjk_classes.h"
#include "support/debug.h"
#include "support/testing/charcvt_test_util.h"

namespace {

using Cvt = std::unique_ptr<CharSetCvt>;

using support::testing::SpacedHex;
using support::testing::StepResult;
using support::testing::Utf8;
using IconvSession = support::testing::IconvSession;

// One ConvertStep over the whole input into room bytes; the error state is cleared afterwards, so a
// converter serves case after case.
StepResult Step(CharSetCvt* cvt, std::string_view in, size_t room = 64) {
  // The result carries its own copy of the error state, so callers compare r.error; asking the
  // converter for ErrorState() after this call would show the cleared state.
  StepResult r = support::testing::Step(cvt, in, room);
  cvt->ClearError();
  return r;
}

// The bytes of a code written as an integer, most significant first, without leading zero bytes
// (0 itself is one NUL byte).
std::string CodeBytes(uint32_t code) {
  // Each higher byte is written when anything is left at or above it, so a zero byte in the middle
  // is kept. 0x8F817D gives 8F, 81, 7D; 0xA0 gives the single byte A0 because both shifts leave
  // zero. A code above 0xFFFFFF would lose its top byte.
  std::string s;
  for (int shift = 16; shift > 0; shift -= 8) {
    if (code >> shift) s += static_cast<char>((code >> shift) & 0xFF);
  }
  s += static_cast<char>(code & 0xFF);
  return s;
}

// The inverse of CodeBytes for up to four bytes. The cast to unsigned char matters where char is
// signed: 0x8F would otherwise widen to 0xFFFFFF8F and overwrite the bytes already gathered.
// Sequences of two or three bytes here start at 0x7F or above, so their codes never coincide with
// that of a single byte.
uint32_t BytesCode(std::string_view b) {
  uint32_t code = 0;
  for (char c : b) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

// Counts the bytes that are not of the form 10xxxxxx, so E5 95 8A is one character. It does not
// check that the text is well formed; a stray continuation byte simply adds nothing.
size_t Utf8Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The five sets, the glibc module each is compared with, and how a byte starts a character here
// (written from the byte structure of each set, independently of the converters).
enum class Family { kCodePage, kShiftJis, kEucJp };

// One row drives the enumeration, the iconv sessions and the factory calls for a set, so a new set
// needs a family whose byte structure Sequences knows.
struct CjkSet {
  int charset;
  const char* name;
  const char* glibc;
  Family family;
  // Null for Shift-JIS and EUC-JP, so the family has to be tested before this is called.
  bool (*lead)(unsigned b);  // code pages: a lead byte
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// CjkSet.
const CjkSet kSets[] = {
    {CharSetApi::CP936, "cp936", "CP936", Family::kCodePage,
     [](unsigned b) { return b >= 0x81 && b <= 0xFE; }},
    {CharSetApi::CP949, "cp949", "CP949", Family::kCodePage,
     [](unsigned b) { return b >= 0x81 && b <= 0xFD && b != 0xC9; }},
    {CharSetApi::CP950, "cp950", "CP950", Family::kCodePage,
     [](unsigned b) { return (b >= 0xA1 && b <= 0xC6) || (b >= 0xC9 && b <= 0xF9); }},
    {CharSetApi::SHIFTJIS, "shiftjis", "CP932", Family::kShiftJis, nullptr},
    {CharSetApi::EUCJP, "eucjp", "EUC-JP-MS", Family::kEucJp, nullptr},
};

// Every byte sequence that forms one character, or one attempt at one, in the set's structure:
// single bytes, a lead byte with every following byte, and for EUC-JP 0x8F with every pair.
std::vector<std::string> Sequences(const CjkSet& set) {
  // Order is ascending by first byte and then by following bytes. EUC-JP is the largest
  // enumeration: 127 single bytes, 128 first bytes with 256 followers each (32768) and 65536 forms
  // after 0x8F, 98431 sequences in all.
  std::vector<std::string> seqs;
  // All 256 following bytes are tried, controls and NUL included, so that refusals are checked as
  // well as mappings. The strings are built from a list of characters with an explicit length,
  // which keeps a NUL inside them.
  auto pairs = [&seqs](unsigned first) {
    for (unsigned t = 0; t < 256; ++t)
      seqs.push_back({static_cast<char>(first), static_cast<char>(t)});
  };
  for (unsigned b = 0; b < 256; ++b) {
    switch (set.family) {
      case Family::kCodePage:
        // A lead byte is not listed alone: at the end of the source it stops with error state 2,
        // while the comparison with glibc knows only a conversion or error state 1. The stop cases
        // further down cover cut characters.
        if (set.lead(b)) {
          pairs(b);
        } else {
          seqs.push_back(std::string(1, static_cast<char>(b)));
        }
        break;
      case Family::kShiftJis:
        // 0x80, 0xA0 and 0xE0-0xFF, which includes 0xFD-0xFF, go into pairs here, in step with the
        // converter, which waits for a second byte after each of them.
        if (b >= 0x80 && (b < 0xA1 || b > 0xDF)) {
          pairs(b);
        } else {
          seqs.push_back(std::string(1, static_cast<char>(b)));
        }
        break;
      case Family::kEucJp:
        // 0x7F falls through to the pairs below, because the converter copies only bytes up to
        // 0x7E and reads 0x7F as the first of two.
        if (b <= 0x7E) {
          seqs.push_back(std::string(1, static_cast<char>(b)));
        } else if (b == 0x8F) {
          for (unsigned x = 0; x < 256; ++x) {
            for (unsigned y = 0; y < 256; ++y) {
              seqs.push_back({'\x8F', static_cast<char>(x), static_cast<char>(y)});
            }
          }
        } else {
          pairs(b);
        }
        break;
    }
  }
  return seqs;
}

// --- Where these converters deliberately differ from glibc
// Codes are the bytes as one integer when decoding and the Unicode value when encoding.

enum class Dir { kDecode, kEncode };

// How Expected works out the right answer for a code covered by a difference row. The last two
// kinds compute it from the code, so one row can cover a whole range whose answers vary.
enum class Want {
  kNoMapping,   // error state 1
  kValue,       // decoding: this Unicode value; encoding: these bytes
  kCp932Form,   // EUC-JP two-byte code: what glibc's CP932 gives for the same JIS code
  kOneByteKey,  // EUC-JP 0x8E or 0x8F form: the character of the one-byte table key it makes
};

// One exception to "same as glibc". Ranges of the same set and direction must not overlap, since
// the search stops at the first match, and a row has to change at least one answer or the
// comparison test fails.
struct Difference {
  int charset;
  Dir dir;
  // Both ends are included. The range runs over plain integers, so 0xF9A1-0xFCEE also takes in
  // codes such as 0xFA00 whose second byte is outside 0xA1-0xFE; Expected has to deal with those.
  uint32_t lo, hi;
  Want want;
  // Read for Want::kValue only; the other kinds leave it 0.
  uint32_t value;
  const char* why;
};

// The EUC-JP gaps match in both directions. Decoding leaves out 0xFCEF and 0xFCF0, which stay
// user-defined, and encoding leaves out U+E2E0 and U+E2E1. U+E2E0 is 736 past U+E000, that is row
// 7, column 78, and 0xF5A1 + 7 * 256 + 78 is 0xFCEF. Likewise U+E178 is 376 = 4 * 94 past the
// start, the first code of row 0xF9. A change to one side needs the matching change to the other.
const Difference kDifferences[] = {
    {CharSetApi::CP950, Dir::kDecode, 0x80, 0x80, Want::kNoMapping, 0,
     "code page 950 has no character 0x80 (glibc: U+0080)"},
    {CharSetApi::CP950, Dir::kDecode, 0xC6A1, 0xC6FE, Want::kNoMapping, 0,
     "no ETEN extensions from 0xC6A1 (glibc: U+F6B1...); 0xC7 and 0xC8 are not lead bytes"},
    {CharSetApi::CP950, Dir::kEncode, 0x80, 0x80, Want::kNoMapping, 0, "no character 0x80"},
    {CharSetApi::CP950, Dir::kEncode, 0xF6B1, 0xF848, Want::kNoMapping, 0,
     "glibc's private-use values of 0xC6A1-0xC8FE"},
    {CharSetApi::CP950, Dir::kEncode, 0x2550, 0x2550, Want::kValue, 0xF9F9,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x255E, 0x255E, Want::kValue, 0xF9E9,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x2561, 0x2561, Want::kValue, 0xF9EB,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x256A, 0x256A, Want::kValue, 0xF9EA,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x256D, 0x256D, Want::kValue, 0xF9FA,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x256E, 0x256E, Want::kValue, 0xF9FB,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x256F, 0x256F, Want::kValue, 0xF9FD,
     "the later of two codes"},
    {CharSetApi::CP950, Dir::kEncode, 0x2570, 0x2570, Want::kValue, 0xF9FC,
     "the later of two codes"},

    {CharSetApi::SHIFTJIS, Dir::kEncode, 0x2014, 0x2014, Want::kNoMapping, 0,
     "glibc's one-way fallback to 0x815C (U+2015)"},
    {CharSetApi::SHIFTJIS, Dir::kEncode, 0xF8F0, 0xF8F0, Want::kValue, 0xA0, "vendor single byte"},
    {CharSetApi::SHIFTJIS, Dir::kEncode, 0xF8F1, 0xF8F1, Want::kValue, 0xFD, "vendor single byte"},
    {CharSetApi::SHIFTJIS, Dir::kEncode, 0xF8F2, 0xF8F2, Want::kValue, 0xFE, "vendor single byte"},
    {CharSetApi::SHIFTJIS, Dir::kEncode, 0xF8F3, 0xF8F3, Want::kValue, 0xFF, "vendor single byte"},

    {CharSetApi::EUCJP, Dir::kDecode, 0x8E00, 0x8E7E, Want::kOneByteKey, 0,
     "0x8E followed by any byte makes that byte the key"},
    {CharSetApi::EUCJP, Dir::kDecode, 0x8EA0, 0x8EA0, Want::kOneByteKey, 0, "vendor key U+F8F0"},
    {CharSetApi::EUCJP, Dir::kDecode, 0x8EFD, 0x8EFF, Want::kOneByteKey, 0, "vendor keys U+F8F1-3"},
    {CharSetApi::EUCJP, Dir::kDecode, 0x8F8080, 0x8F817F, Want::kOneByteKey, 0,
     "0x8F codes below 0x8F8180 make one-byte keys (code - 0x8F8080)"},
    {CharSetApi::EUCJP, Dir::kDecode, 0xF9A1, 0xFCEE, Want::kCp932Form, 0,
     "rows 0xF9-0xFC hold the NEC-selected IBM extensions (glibc: user-defined)"},
    {CharSetApi::EUCJP, Dir::kDecode, 0xFCF1, 0xFCFE, Want::kCp932Form, 0,
     "rows 0xF9-0xFC hold the NEC-selected IBM extensions (glibc: user-defined)"},
    {CharSetApi::EUCJP, Dir::kEncode, 0x7F, 0x7F, Want::kNoMapping, 0, "0x7F is no character"},
    {CharSetApi::EUCJP, Dir::kEncode, 0x80, 0x9F, Want::kNoMapping, 0,
     "no C1 controls (glibc: single bytes)"},
    {CharSetApi::EUCJP, Dir::kEncode, 0x2014, 0x2014, Want::kNoMapping, 0,
     "glibc's one-way fallback to 0xA1BD (U+2015)"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xF8F0, 0xF8F0, Want::kValue, 0x8EA0,
     "vendor key 0xA0, after 0x8E so that it reads back"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xF8F1, 0xF8F1, Want::kValue, 0x8F817D, "vendor key 0xFD"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xF8F2, 0xF8F2, Want::kValue, 0x8F817E, "vendor key 0xFE"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xF8F3, 0xF8F3, Want::kValue, 0x8F817F, "vendor key 0xFF"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xE178, 0xE2DF, Want::kNoMapping, 0,
     "user-defined codes in rows 0xF9-0xFC read back as IBM characters"},
    {CharSetApi::EUCJP, Dir::kEncode, 0xE2E2, 0xE2EF, Want::kNoMapping, 0,
     "user-defined codes in rows 0xF9-0xFC read back as IBM characters"},
};

// Returns a pointer into kDifferences itself, not a copy, because Expected turns it back into a
// row index by subtraction. Null means that glibc's answer stands.
const Difference* FindDifference(int charset, Dir dir, uint32_t code) {
  for (const Difference& d : kDifferences) {
    if (d.charset == charset && d.dir == dir && code >= d.lo && code <= d.hi) return &d;
  }
  return nullptr;
}

// The Shift-JIS form of an EUC-JP two-byte code (both bytes 0xA1-0xFE).
std::string SjisOfEuc(uint32_t code) {
  // For 0xF9A1, j1 is 0x79 and j2 is 0x21. The lead becomes 0x3D + 0xB0 = 0xED and, the row being
  // odd, the trail 0x21 + 0x1F = 0x40, giving 0xED40, the NEC-selected code that the stop cases
  // read as the same character.
  const unsigned j1 = (code >> 8) - 0x80;
  const unsigned j2 = (code & 0xFF) - 0x80;
  // Two JIS rows share one lead byte. The larger offset from row 0x5F on jumps over 0xA0-0xDF: row
  // 0x5E gives 0x2F + 0x70 = 0x9F and row 0x5F gives 0x30 + 0xB0 = 0xE0.
  const unsigned s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
  // Odd rows fill trails 0x40-0x9E and step over 0x7F: 0x5F gives 0x7E, 0x60 gives 0x80. Even rows
  // fill 0x9F-0xFC.
  const unsigned s2 = j2 + ((j1 & 1) ? (j2 >= 0x60 ? 0x20 : 0x1F) : 0x7E);
  return {static_cast<char>(s1), static_cast<char>(s2)};
}

// The character of a one-byte EUC-JP key: controls and space as they are, ASCII, the half-width
// katakana, the four vendor keys; nothing else.
std::optional<uint32_t> OneByteKey(unsigned key) {
  // Keys must be at most 0xFF, as the last test has no upper bound; the ranges marked kOneByteKey
  // keep to that. 0xB1 gives U+FF61 + 0x10 = U+FF71, while 0x7F-0x9F and 0xE0-0xFC reach the end
  // and have no character.
  if (key <= 0x7E) return key;
  if (key >= 0xA1 && key <= 0xDF) return 0xFF61 + key - 0xA1;
  if (key == 0xA0) return 0xF8F0;
  if (key >= 0xFD) return 0xF8F1 + key - 0xFD;
  return std::nullopt;
}

// What this converter should answer for a code, given glibc's answer (nothing for no mapping).
// used is set when the difference table decided and glibc answered otherwise.
std::optional<std::string> Expected(const CjkSet& set, Dir dir, uint32_t code,
                                    const std::optional<std::string>& glibc, IconvSession* cp932,
                                    std::vector<bool>* used) {
  // Without a row the expectation is glibc's own answer, so a deviation that is not listed shows
  // up as a failure in the caller.
  const Difference* d = FindDifference(set.charset, dir, code);
  if (!d) return glibc;
  std::optional<std::string> want;
  switch (d->want) {
    case Want::kNoMapping:
      break;
    case Want::kValue:
      // The direction decides what the value means: a Unicode character to be written as UTF-8
      // when decoding, the code's own bytes when encoding.
      want = dir == Dir::kDecode ? Utf8(d->value) : CodeBytes(d->value);
      break;
    case Want::kCp932Form:
      // SjisOfEuc is defined only for second bytes 0xA1-0xFE. The other codes inside the range
      // keep an empty want, which means no mapping.
      if ((code & 0xFF) >= 0xA1 && (code & 0xFF) <= 0xFE) want = cp932->Convert(SjisOfEuc(code));
      break;
    case Want::kOneByteKey: {
      // A three-byte code drops its 0x8F and then 0x8080, as the converter does: 0x8F817D gives
      // 0x817D - 0x8080 = 0xFD, hence U+F8F1. A two-byte code after 0x8E is keyed by its second
      // byte alone, so 0x8EA0 gives 0xA0.
      const unsigned key = code > 0xFFFF ? (code & 0xFFFF) - 0x8080 : code & 0xFF;
      if (const auto v = OneByteKey(key)) want = Utf8(*v);
      break;
    }
  }
  // A row counts as used only when it changed the answer. Covering a code on which both sides
  // agree is not enough, so a row that has become pointless is found at the end of the comparison.
  if (want != glibc) (*used)[static_cast<size_t>(d - kDifferences)] = true;
  return want;
}

// glibc's decoding of a sequence when it is exactly one character.
std::optional<std::string> GlibcOneChar(IconvSession* cd, std::string_view seq) {
  // iconv may read two bytes as two separate characters where the converters see one two-byte
  // code. Such an answer, like an empty one, is treated as no mapping, because a sequence is
  // tested here as a single character.
  auto r = cd->Convert(seq);
  if (r && Utf8Chars(*r) != 1) r.reset();
  return r;
}

TEST(CjkConvertersTest, EveryCharacterBothWaysMatchesGlibcSaveTheListedDifferences) {
  // Shared by all sets and both directions, since the check for unused rows makes sense only after
  // the last set.
  std::vector<bool> used(std::size(kDifferences), false);
  // A session of its own for the kCp932Form rows: the EUC-JP pass needs CP932 answers while its
  // two sessions are open on EUC-JP-MS.
  IconvSession cp932("UTF-8", "CP932");
  ASSERT_TRUE(cp932.Ok());
  for (const CjkSet& set : kSets) {
    SCOPED_TRACE(set.name);
    // The arguments follow iconv_open: target first, source second.
    IconvSession to_utf8("UTF-8", set.glibc);
    IconvSession from_utf8(set.glibc, "UTF-8");
    ASSERT_TRUE(to_utf8.Ok() && from_utf8.Ok()) << "glibc has no " << set.glibc;
    Cvt dec(CharSetCvt::Create(set.charset, CharSetApi::UTF_8));
    Cvt enc(CharSetCvt::Create(CharSetApi::UTF_8, set.charset));
    ASSERT_TRUE(dec && enc);

    // Counts every mismatch of both loops but reports only the first 20 per set, so a broken table
    // does not flood the log while the final count still shows its extent.
    int failures = 0;
    size_t decoded = 0;
    for (const std::string& seq : Sequences(set)) {
      const auto want =
          Expected(set, Dir::kDecode, BytesCode(seq), GlibcOneChar(&to_utf8, seq), &cp932, &used);
      const StepResult got = Step(dec.get(), seq);
      // Success means the whole sequence was taken. A refusal must leave the source cursor on the
      // first byte and write nothing, since callers resume or step over from there.
      const bool ok = want ? got.error == 0 && got.consumed == seq.size() && got.out == *want
                           : got.error == 1 && got.consumed == 0 && got.out.empty();
      decoded += want.has_value();
      if (!ok && ++failures <= 20) {
        ADD_FAILURE() << "decoding " << SpacedHex(seq) << ": want "
                      << (want ? SpacedHex(*want) : "no mapping") << ", got error " << got.error
                      << " after " << got.consumed << " bytes, " << SpacedHex(got.out);
      }
    }
    size_t encoded = 0;
    // The counter is wider than 16 bits because a 16-bit one would wrap at 0xFFFF and never end.
    // The surrogate range is included, and glibc's answer decides it like the rest.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
      const std::string in = Utf8(v);
      const auto want = Expected(set, Dir::kEncode, v, from_utf8.Convert(in), &cp932, &used);
      // BeginText has not been called, so U+FEFF is treated as an ordinary character here and not
      // dropped as a byte-order mark.
      const StepResult got = Step(enc.get(), in);
      const bool ok = want ? got.error == 0 && got.consumed == in.size() && got.out == *want
                           : got.error == 1 && got.consumed == 0 && got.out.empty();
      encoded += want.has_value();
      if (!ok && ++failures <= 20) {
        ADD_FAILURE() << "encoding U+" << std::hex << v << ": want "
                      << (want ? SpacedHex(*want) : "no mapping") << ", got error " << got.error
                      << " after " << std::dec << got.consumed << " bytes, " << SpacedHex(got.out);
      }
    }
    EXPECT_EQ(failures, 0);
    // Guards against an enumeration that silently covers nothing.
    EXPECT_GT(decoded, 7000u);
    EXPECT_GT(encoded, 7000u);
  }
  // Keeps the table honest: if glibc or a converter table changes so that a row no longer matters,
  // the row has to go.
  for (size_t i = 0; i < std::size(kDifferences); ++i) {
    EXPECT_TRUE(used[i]) << "difference row " << i << " (" << kDifferences[i].why
                         << ") never differs from glibc";
  }
}

// The generated tables have their expected sizes, are strictly sorted, and hold no value that would
// read as "not found"; the row search and the direct index answer as a plain binary search does for
// every key.
TEST(CjkConvertersTest, TablesAreSortedAndSized) {
  // The expected size is written out by hand, so regenerating the tables with other contents fails
  // here until the number is changed deliberately.
  struct Row {
    const char* name;
    const CjkTable* table;
    int count;
  };
  // Decode and encode sizes differ where several codes read as one character, which has only one
  // code to go back to. The gap is a net figure, 7887 - 7497 = 390 for Shift-JIS, because the
  // encode side also holds one-way entries such as U+00A5 to 0x5C.
  const Row rows[] = {
      {"cp936 decode", &kCjkCp936Decode, 21792},
      {"cp936 encode", &kCjkCp936Encode, 21792},
      {"cp949 decode", &kCjkCp949Decode, 17048},
      {"cp949 encode", &kCjkCp949Encode, 17048},
      {"cp950 decode", &kCjkCp950Decode, 13503},
      {"cp950 encode", &kCjkCp950Encode, 13493},
      {"shiftjis decode", &kCjkShiftJisDecode, 7887},
      {"shiftjis encode", &kCjkShiftJisEncode, 7497},
      {"eucjp decode", &kCjkEucJpDecode, 13671},
      {"eucjp encode", &kCjkEucJpEncode, 13282},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CjkTable& t = *r.table;
    // Fatal, because the loop below indexes the pairs by this count.
    ASSERT_EQ(t.count, r.count);
    EXPECT_EQ(t.rows[0], 0);
    // The closing entry is what lets CjkLookup read rows[(key >> 8) + 1] for keys of the last row,
    // 0xFF00-0xFFFF.
    EXPECT_EQ(t.rows[256], t.count);
    for (int i = 0; i < t.count; ++i) {
      if (i > 0) {
        // Strict order also rules out duplicate keys. CjkLookup depends on that: with unique
        // ascending keys, the pair at lo plus the key's distance from the first key cannot lie
        // before the one sought.
        ASSERT_LT(t.pairs[i - 1].key, t.pairs[i].key) << i;
      }
      ASSERT_NE(t.pairs[i].value, 0xFFFD) << i;
      const unsigned high = t.pairs[i].key >> 8;
      // Each pair must lie inside the span of its own high byte; one outside it would be missed by
      // CjkLookup, which never looks beyond that span.
      ASSERT_GE(i, t.rows[high]);
      ASSERT_LT(i, t.rows[high + 1]);
      // The row search finds every key exactly as a plain binary search does.
      ASSERT_EQ(CjkLookup(t, t.pairs[i].key), t.pairs[i].value);
      // The plain search over the whole table is the reference, since it does not use the row
      // index.
      ASSERT_EQ(CharSetPairLookup(t.pairs, t.count, t.pairs[i].key), t.pairs[i].value);
    }
    // The converters' direct index answers as both searches do.
    const CharSetDirectIndex& index = CjkDirectIndex(t);
    // Keys that are absent matter as much as those present: empty rows, gaps inside a row and keys
    // past its last pair take different exits in CjkLookup, and each must give 0xFFFD.
    for (unsigned key = 0; key <= 0xFFFF; ++key) {
      const uint16_t searched = CharSetPairLookup(t.pairs, t.count, static_cast<uint16_t>(key));
      ASSERT_EQ(CjkLookup(t, key), searched) << key;
      ASSERT_EQ(index.Find(key), searched) << key;
    }
  }
}

// The whole repertoire of a set as one text, converted in steps into a small destination, gives
// what converting each character alone gives, and lines and columns count characters.
TEST(CjkConvertersTest, WholeRepertoireInSmallStepsEqualsCharacterByCharacter) {
  for (const CjkSet& set : kSets) {
    SCOPED_TRACE(set.name);
    Cvt dec(CharSetCvt::Create(set.charset, CharSetApi::UTF_8));
    Cvt enc(CharSetCvt::Create(CharSetApi::UTF_8, set.charset));
    // text holds the native codes, utf8 their characters and back the codes those characters are
    // written with. back can differ from text: Shift-JIS ED 40 reads as a character that is
    // written FA 5C.
    std::string text, utf8, back;
    int lines = 1, column = 0;
    for (const std::string& seq : Sequences(set)) {
      const StepResult one = Step(dec.get(), seq);
      // The decoded text is compared, not the bytes, because EUC-JP also makes a line feed from 8E
      // 0A. Leaving out all of these means that only the breaks inserted below add to the line
      // count.
      if (one.error != 0 || one.out == "\n") continue;
      // Every character read has a code to go back to (not always the same one).
      const StepResult two = Step(enc.get(), one.out);
      ASSERT_EQ(two.error, 0) << SpacedHex(seq);
      text += seq;
      utf8 += one.out;
      back += two.out;
      // A line feed after every 50 characters.
      if (++column == 50) {
        text += '\n';
        utf8 += '\n';
        back += '\n';
        ++lines;
        column = 0;
      }
    }
    // Guards against a loop that skipped nearly everything and then compared two almost empty
    // texts.
    ASSERT_GT(text.size(), 10000u);
    struct Pass {
      CharSetCvt* cvt;
      const std::string* in;
      const std::string* want;
    };
    for (const auto& [cvt, in, want] :
         {Pass{dec.get(), &text, &utf8}, Pass{enc.get(), &utf8, &back}}) {
      // The same converters have already counted the single characters above, so the position has
      // to start afresh before lines and columns can be compared.
      cvt->ResetPosition();
      std::string out;
      const char* s = in->data();
      const char* const end = in->data() + in->size();
      while (s < end) {
        // Seven bytes always leave room for one character, as the greediest case, a three-byte
        // EUC-JP code, asks for four. Being no multiple of two or three, the size also makes
        // characters meet the end of the block at varying places, which exercises the stop for
        // lack of room.
        char buf[7];
        char* d = buf;
        const char* before = s;
        cvt->ConvertStep(&s, end, &d, buf + sizeof(buf));
        out.append(buf, static_cast<size_t>(d - buf));
        // Error state 2 is expected whenever the next character does not fit; only 1 would mean
        // that a character which converted alone failed within the text.
        ASSERT_NE(cvt->ErrorState(), 1) << "at byte " << (s - in->data());
        // A step that takes nothing would repeat for ever, so this ends the test instead of
        // letting it hang.
        ASSERT_TRUE(s > before) << "no progress at byte " << (s - in->data());
        cvt->ClearError();
      }
      // Compared as a condition so that a mismatch does not print both texts, each more than 10000
      // bytes long.
      EXPECT_TRUE(out == *want);
      EXPECT_EQ(cvt->Line(), lines);
      EXPECT_EQ(cvt->Column(), column);
    }
  }
}

// One step from a fresh converter (or after BeginText): the error state, how far the source cursor
// went and what was written.
struct StopCase {
  const char* what;
  int from, to;
  std::string in;
  // The exact size of the destination, used to place the limit on either side of what a character
  // asks for.
  size_t room;
  bool beginText;
  // 0 when all the input was converted, 1 for a character without a mapping, 2 for one cut by the
  // end of the source or too wide for the room left.
  int error;
  // Also the offset of the character that caused the stop, when there is one.
  size_t consumed;
  std::string out;
};

constexpr int U = CharSetApi::UTF_8;
constexpr int GBK = CharSetApi::CP936;
constexpr int UHC = CharSetApi::CP949;
constexpr int BIG5 = CharSetApi::CP950;
constexpr int SJIS = CharSetApi::SHIFTJIS;
constexpr int EUC = CharSetApi::EUCJP;

TEST(CjkConvertersTest, StopsAtUnconvertibleAndCutCharactersWithTheCursorAtTheirFirstByte) {
  // Some literals are split because a hex escape takes as many hex digits as follow: written
  // together, \xFF and b would form one escape. In the EUC-JP case of "ab" into two bytes, the
  // first letter is copied while two bytes are free; the second then finds one free byte but asks
  // for two, so the step stops with error state 2 after one byte.
  const StopCase cases[] = {
      // Code page 936.
      {"0x80 is the euro sign", GBK, U, "\x80", 64, false, 0, 1, "\xE2\x82\xAC"},
      {"the euro sign is 0x80", U, GBK, "\xE2\x82\xAC", 64, false, 0, 3, "\x80"},
      {"0xFF is no character", GBK, U,
       "a\xFF"
       "b",
       64, false, 1, 1, "a"},
      {"a lead byte ends the source", GBK, U, "a\xB0", 64, false, 2, 1, "a"},
      {"a lead byte takes any next byte", GBK, U, "\xB0\x0A", 64, false, 1, 0, ""},
      {"no room for three bytes", GBK, U, "a\xB0\xA1", 3, false, 2, 1, "a"},
      {"room for exactly three bytes", GBK, U, "\xB0\xA1", 3, false, 0, 2, "\xE5\x95\x8A"},
      {"two bytes out need three of room", U, GBK, "a\xE5\x95\x8A", 3, false, 2, 1, "a"},
      {"three bytes of room suffice", U, GBK, "\xE5\x95\x8A", 3, false, 0, 3, "\xB0\xA1"},
      {"UTF-8 cut at the end", U, GBK, "a\xE5\x95", 64, false, 2, 1, "a"},
      {"a four-byte sequence", U, GBK, "a\xF0\x9F\x98\x80", 64, false, 1, 1, "a"},
      {"a stray continuation byte", U, GBK, "\x95", 64, false, 1, 0, ""},
      {"a character with no code", U, GBK, "\xEA\xB0\x80", 64, false, 1, 0, ""},
      // Code page 949.
      {"0xC9 is looked up alone", UHC, U, "\xC9\xA1", 64, false, 1, 0, ""},
      {"0xFE is looked up alone", UHC, U, "\xFE\xA1", 64, false, 1, 0, ""},
      {"0x80 is no character", UHC, U, "\x80", 64, false, 1, 0, ""},
      {"a hangul syllable", UHC, U, "\xB0\xA1", 64, false, 0, 2, "\xEA\xB0\x80"},
      {"and back", U, UHC, "\xEA\xB0\x80", 64, false, 0, 3, "\xB0\xA1"},
      {"a lead byte ends the source", UHC, U, "\x81", 64, false, 2, 0, ""},
      // Code page 950.
      {"box drawing in row 0xA2", BIG5, U, "\xA2\xA4", 64, false, 0, 2, "\xE2\x95\x90"},
      {"box drawing in row 0xF9", BIG5, U, "\xF9\xF9", 64, false, 0, 2, "\xE2\x95\x90"},
      {"box drawing takes row 0xF9", U, BIG5, "\xE2\x95\x90", 64, false, 0, 3, "\xF9\xF9"},
      {"U+5341 takes 0xA451", U, BIG5, "\xE5\x8D\x81", 64, false, 0, 3, "\xA4\x51"},
      {"U+5345 takes 0xA4CA", U, BIG5, "\xE5\x8D\x85", 64, false, 0, 3, "\xA4\xCA"},
      {"0xC6A1 is no character", BIG5, U, "\xC6\xA1", 64, false, 1, 0, ""},
      {"0xC7 is looked up alone", BIG5, U, "\xC7\xA1", 64, false, 1, 0, ""},
      {"0xFA is looked up alone", BIG5, U, "\xFA\x40", 64, false, 1, 0, ""},
      {"0x80 is no character", BIG5, U, "\x80", 64, false, 1, 0, ""},
      // Shift-JIS.
      {"0x5C is the backslash", SJIS, U, "\x5C", 64, false, 0, 1, "\x5C"},
      {"U+00A5 is 0x5C", U, SJIS, "\xC2\xA5", 64, false, 0, 2, "\x5C"},
      {"U+203E is 0x7E", U, SJIS, "\xE2\x80\xBE", 64, false, 0, 3, "\x7E"},
      {"0x8160 is U+FF5E", SJIS, U, "\x81\x60", 64, false, 0, 2, "\xEF\xBD\x9E"},
      {"U+301C is 0x8160", U, SJIS, "\xE3\x80\x9C", 64, false, 0, 3, "\x81\x60"},
      {"U+2212 is 0x817C", U, SJIS, "\xE2\x88\x92", 64, false, 0, 3, "\x81\x7C"},
      {"U+2170 takes the IBM code", U, SJIS, "\xE2\x85\xB0", 64, false, 0, 3, "\xFA\x40"},
      {"U+2252 takes the JIS code", U, SJIS, "\xE2\x89\x92", 64, false, 0, 3, "\x81\xE0"},
      {"U+2160 takes NEC row 13", U, SJIS, "\xE2\x85\xA0", 64, false, 0, 3, "\x87\x54"},
      {"a NEC-selected IBM code reads", SJIS, U, "\xED\x40", 64, false, 0, 2, "\xE7\xBA\x8A"},
      {"its character takes the IBM code", U, SJIS, "\xE7\xBA\x8A", 64, false, 0, 3, "\xFA\x5C"},
      {"half-width katakana", SJIS, U, "\xB1", 64, false, 0, 1, "\xEF\xBD\xB1"},
      {"user-defined first", SJIS, U, "\xF0\x40", 64, false, 0, 2, "\xEE\x80\x80"},
      {"user-defined after 0x7F", SJIS, U, "\xF0\x80", 64, false, 0, 2, "\xEE\x80\xBF"},
      {"user-defined last", U, SJIS, "\xEE\x9D\x97", 64, false, 0, 3, "\xF9\xFC"},
      {"user-defined first back", U, SJIS, "\xEE\x80\x80", 64, false, 0, 3, "\xF0\x40"},
      {"0xF07F is no character", SJIS, U, "\xF0\x7F", 64, false, 1, 0, ""},
      {"0xA0 leads two bytes", SJIS, U, "\xA0\x41", 64, false, 1, 0, ""},
      {"0x80 leads two bytes", SJIS, U, "\x80", 64, false, 2, 0, ""},
      {"a lead byte ends the source", SJIS, U, "a\x81", 64, false, 2, 1, "a"},
      {"U+0080 has no code", U, SJIS, "\xC2\x80", 64, false, 1, 0, ""},
      // EUC-JP.
      {"katakana after 0x8E", EUC, U, "\x8E\xB1", 64, false, 0, 2, "\xEF\xBD\xB1"},
      {"and back", U, EUC, "\xEF\xBD\xB1", 64, false, 0, 3, "\x8E\xB1"},
      {"0x8FA2C3 is U+FFE4", EUC, U, "\x8F\xA2\xC3", 64, false, 0, 3, "\xEF\xBF\xA4"},
      {"U+00A6 is 0x8FA2C3", U, EUC, "\xC2\xA6", 64, false, 0, 2, "\x8F\xA2\xC3"},
      {"U+FFE4 takes the JIS X 0212 code", U, EUC, "\xEF\xBF\xA4", 64, false, 0, 3, "\x8F\xA2\xC3"},
      {"an IBM extension in row 0xF3", EUC, U, "\x8F\xF3\xF3", 64, false, 0, 3, "\xE2\x85\xB0"},
      {"U+2170 takes it", U, EUC, "\xE2\x85\xB0", 64, false, 0, 3, "\x8F\xF3\xF3"},
      {"NEC-selected IBM in row 0xF9", EUC, U, "\xF9\xA1", 64, false, 0, 2, "\xE7\xBA\x8A"},
      {"user-defined two-byte", EUC, U, "\xF5\xA1", 64, false, 0, 2, "\xEE\x80\x80"},
      {"user-defined three-byte", U, EUC, "\xEE\x8E\xAC", 64, false, 0, 3, "\x8F\xF5\xA1"},
      {"and back", EUC, U, "\x8F\xF5\xA1", 64, false, 0, 3, "\xEE\x8E\xAC"},
      {"user-defined taken by IBM", U, EUC, "\xEE\x85\xB8", 64, false, 1, 0, ""},
      {"user-defined in a hole of row 0xFC", U, EUC, "\xEE\x8B\xA0", 64, false, 0, 3, "\xFC\xEF"},
      {"U+F8F0 goes after 0x8E", U, EUC, "\xEF\xA3\xB0", 64, false, 0, 3, "\x8E\xA0"},
      {"and reads back", EUC, U, "\x8E\xA0", 64, false, 0, 2, "\xEF\xA3\xB0"},
      {"U+F8F1 as a three-byte key", U, EUC, "\xEF\xA3\xB1", 64, false, 0, 3, "\x8F\x81\x7D"},
      {"and reads back", EUC, U, "\x8F\x81\x7D", 64, false, 0, 3, "\xEF\xA3\xB1"},
      {"0x8F with a low byte", EUC, U, "\x8F\x41\x41", 64, false, 1, 0, ""},
      {"0x7F leads two bytes", EUC, U, "\x7F\x41", 64, false, 1, 0, ""},
      {"U+007F has no code", U, EUC, "\x7F", 64, false, 1, 0, ""},
      {"a lone 0x8F at the end", EUC, U, "a\x8F", 64, false, 2, 1, "a"},
      {"0x8F and one byte at the end", EUC, U, "\x8F\xA2", 64, false, 2, 0, ""},
      {"0x8E at the end", EUC, U, "\x8E", 64, false, 2, 0, ""},
      {"a stray continuation byte names Latin-1", U, EUC, "\xA7", 64, false, 0, 1, "\xA1\xF8"},
      {"one without a code", U, EUC, "\x80", 64, false, 1, 0, ""},
      {"controls are copied", U, EUC, "\x01\n", 64, false, 0, 2, "\x01\n"},
      {"an overlong control is looked up", U, EUC, "\xC0\x8A", 64, false, 1, 0, ""},
      {"ASCII asks for a byte more", U, EUC, "ab", 2, false, 2, 1, "a"},
      {"three-byte codes ask for four", U, EUC, "\xC2\xA6", 3, false, 2, 0, ""},
      {"a four-byte sequence", U, EUC, "\xF0\x9F\x98\x80", 64, false, 1, 0, ""},
      // Byte-order marks: dropped at the start of a text only.
      {"mark at the start (936)", U, GBK,
       "\xEF\xBB\xBF"
       "a",
       64, true, 0, 4, "a"},
      {"mark at the start (949)", U, UHC,
       "\xEF\xBB\xBF"
       "a",
       64, true, 0, 4, "a"},
      {"mark at the start (950)", U, BIG5,
       "\xEF\xBB\xBF"
       "a",
       64, true, 0, 4, "a"},
      {"mark at the start (sjis)", U, SJIS,
       "\xEF\xBB\xBF"
       "a",
       64, true, 0, 4, "a"},
      {"mark at the start (euc)", U, EUC,
       "\xEF\xBB\xBF"
       "a",
       64, true, 0, 4, "a"},
      {"mark without BeginText", U, GBK, "\xEF\xBB\xBF", 64, false, 1, 0, ""},
      {"mark in the middle (936)", U, GBK, "a\xEF\xBB\xBF", 64, true, 1, 1, "a"},
      {"mark in the middle (sjis)", U, SJIS, "a\xEF\xBB\xBF", 64, true, 1, 1, "a"},
      {"mark in the middle (euc)", U, EUC, "a\xEF\xBB\xBF", 64, true, 1, 1, "a"},
      {"a second mark", U, BIG5, "\xEF\xBB\xBF\xEF\xBB\xBF", 64, true, 1, 3, ""},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + SpacedHex(c.in) + ")");
    // A new converter for each case, since the start-of-text state left by one case would decide
    // whether the next drops a byte-order mark.
    Cvt cvt(CharSetCvt::Create(c.from, c.to));
    ASSERT_TRUE(cvt);
    if (c.beginText) cvt->BeginText();
    const StepResult r = Step(cvt.get(), c.in, c.room);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed);
    // Compared as hex so that a failure shows the bytes, many of which are not printable text.
    EXPECT_EQ(SpacedHex(r.out), SpacedHex(c.out));
  }
}

// A lead byte of a code page is one that waits for a second byte at the end of the source; any
// other byte from 0x80 is looked up alone.
TEST(CjkConvertersTest, LeadBytesOfTheCodePages) {
  for (const CjkSet& set : kSets) {
    // Also protects the calls to set.lead below, which is null for the other families.
    if (set.family != Family::kCodePage) continue;
    SCOPED_TRACE(set.name);
    Cvt cvt(CharSetCvt::Create(set.charset, CharSetApi::UTF_8));
    // IsLeadByte belongs to the common base of the three code-page decoders, not to CharSetCvt, so
    // the cast also confirms which kind of converter the factory made.
    auto* cp = dynamic_cast<CharSetCvtCptoUTF8*>(cvt.get());
    ASSERT_NE(cp, nullptr);
    for (unsigned b = 0; b < 256; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(cp->IsLeadByte(static_cast<unsigned char>(b)), set.lead(b));
      const StepResult r = Step(cvt.get(), std::string(1, static_cast<char>(b)));
      // With 64 bytes of room, a single byte can give error state 2 only by waiting for a second
      // one, so this checks ConvertStep's own lead test against the same rule as IsLeadByte.
      EXPECT_EQ(r.error == 2, set.lead(b));
    }
  }
}

TEST(CjkConvertersTest, LinesAndColumnsCountCharacters) {
  struct Row {
    int from, to;
    std::string in;
    int line, column;
  };
  const Row rows[] = {
      {GBK, U,
       "a\n\xB0\xA1\n\xB0\xA1"
       "b",
       3, 2},
      {U, GBK, "\xE5\x95\x8A\n\xE5\x95\x8A\xE5\x95\x8A", 2, 2},
      {SJIS, U,
       "\x82\xA0\n\xB1"
       "c\xF0\x40",
       2, 3},
      {U, SJIS, "\xE3\x81\x82\xE3\x81\x82\n", 2, 0},
      {EUC, U,
       "\x8F\xA2\xC3\x8E\xB1\xA4\xA2\n"
       "a",
       2, 1},
      {U, EUC,
       "\xC2\xA6\n\n\xEF\xBD\xB1"
       "a\x01",
       3, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(SpacedHex(r.in));
    Cvt cvt(CharSetCvt::Create(r.from, r.to));
    const StepResult s = Step(cvt.get(), r.in);
    ASSERT_EQ(s.error, 0);
    // The position is meaningful only when the whole input was read, so a partial conversion ends
    // the test before the counts are compared.
    ASSERT_EQ(s.consumed, r.in.size());
    EXPECT_EQ(cvt->Line(), r.line);
    EXPECT_EQ(cvt->Column(), r.column);
  }
}

// Whole-text conversion, replacement by '?', copies and reverses, and the steppers by class.
TEST(CjkConvertersTest, WrappersCopiesReversesAndSteppers) {
  struct Row {
    int charset;
    std::string native;  // one character, then one that cannot be converted, then ASCII
    std::string utf8;    // the first character
    // This is the stepper's view, which need not be the converter's: for Shift-JIS the converter
    // reads A0 41 as one two-byte code, yet the stepper moves on by a single byte.
    size_t step;         // bytes the class's stepper takes over the bad character
  };
  const Row rows[] = {
      {GBK,
       "\xB0\xA1\xFF"
       "z",
       "\xE5\x95\x8A", 1},
      {UHC,
       "\xB0\xA1\xC9"
       "z",
       "\xEA\xB0\x80", 1},
      {BIG5,
       "\xA4\x40\xC6\xA1"
       "z",
       "\xE4\xB8\x80", 2},
      {SJIS,
       "\x82\xA0\xA0\x41"
       "z",
       "\xE3\x81\x82", 1},
      {EUC,
       "\xA4\xA2\x8F\xA1\xA1"
       "z",
       "\xE3\x81\x82", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.charset);
    Cvt dec(CharSetCvt::Create(r.charset, U));
    int len = -1;
    // Only the first two bytes are passed, which in each row is exactly the first character.
    std::unique_ptr<char[]> fresh(dec->ConvertToNewBuffer(r.native.data(), 2, &len));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::string(fresh.get(), static_cast<size_t>(len)), r.utf8);
    EXPECT_EQ(fresh[len], '\0');
    // One bad character fails the whole-text conversion: null is returned, not the part converted
    // before it.
    EXPECT_EQ(dec->ConvertToNewBuffer(r.native.data(), static_cast<int>(r.native.size()), &len),
              nullptr);
    EXPECT_EQ(dec->ErrorState(), 1);
    // The first byte of each row leads a longer code, so a text of that byte alone is cut and
    // gives error state 2 in place of 1.
    EXPECT_EQ(dec->ConvertToOwnBuffer(r.native.data(), 1, &len), nullptr);
    EXPECT_EQ(dec->ErrorState(), 2);

    // '?' for the bad character, stepped over by the class's own stepper.
    const char* replaced =
        dec->ConvertReplacing(r.native.data(), static_cast<int>(r.native.size()), &len);
    ASSERT_NE(replaced, nullptr);
    // What follows the bad character is ASCII and reads the same in UTF-8. For Shift-JIS the
    // stepper passes only A0, so the 0x41 after it comes out as a letter and the text ends in
    // "?Az".
    std::string want = r.utf8 + "?" + r.native.substr(2 + r.step);
    EXPECT_EQ(std::string(replaced, static_cast<size_t>(len)), want);
    std::unique_ptr<CharStep> step(dec->MakeStepper(r.native.data() + 2));
    EXPECT_EQ(step->Next(), r.native.data() + 2 + r.step);

    // Copies convert alike; the reverse goes back.
    Cvt copy(dec->Copy());
    Cvt rev(dec->MakeReverse());
    // Reversing twice has to lead back to the class of the first converter, which the typeid
    // checks below confirm.
    Cvt back(rev->MakeReverse());
    Cvt rev_copy(rev->Copy());
    // typeid reports the dynamic class for a reference to a polymorphic object; applied to the
    // smart pointers it would give the same type for all of them.
    const CharSetCvt& d = *dec;
    const CharSetCvt& c = *copy;
    const CharSetCvt& b = *back;
    const CharSetCvt& e = *rev;
    const CharSetCvt& ec = *rev_copy;
    EXPECT_EQ(typeid(c), typeid(d));
    EXPECT_EQ(typeid(b), typeid(d));
    EXPECT_EQ(typeid(ec), typeid(e));
    EXPECT_NE(typeid(e), typeid(d));
    EXPECT_EQ(Step(copy.get(), r.native.substr(0, 2)).out, r.utf8);
    EXPECT_EQ(Step(rev.get(), r.utf8).out, r.native.substr(0, 2));

    // Encoding: an unconvertible character becomes one '?' however long its UTF-8 is.
    const std::string text = r.utf8 +
                             "\xF0\x9F\x98\x80"
                             "\xE0\xB8\x81"
                             "z";
    const char* enc = rev->ConvertReplacing(text.data(), static_cast<int>(text.size()), &len);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(SpacedHex(std::string(enc, static_cast<size_t>(len))),
              SpacedHex(r.native.substr(0, 2) + "??z"));
  }
}

class CaptureSink : public DebugSink {
 public:
  // Appends, because one sink receives both the mapping line and the round-trip line and the test
  // compares them joined.
  void Emit() override { text_ += Buffer().Text(); }
  std::string text_;
};

TEST(CjkConvertersTest, DebugLinesOfTableEntries) {
  struct Row {
    int from, to;
    // The two sides of a table entry and the value found on the way back; 0xFFFE stands for
    // nothing found and is shown as "unknown".
    unsigned a, b, back;
    const char* mapping;
    const char* roundTrip;
  };
  // The EUC-JP rows take table keys, not bytes: 0x2243 gains 0x8080 and is shown as 8fa2c3, 0xB1
  // is shown after 8e, and the two-byte 0xA4A2 is padded to six places, hence the extra spaces.
  const Row rows[] = {
      {GBK, U, 0xB0A1, 0x554A, 0xB0A1, "b0a1 -> U+554a\n", "b0a1 -> U+554a -> b0a1\n"},
      {U, UHC, 0xAC00, 0xB0A1, 0xFFFE, "U+ac00 -> b0a1\n", "U+ac00 -> b0a1 -> unknown\n"},
      {SJIS, U, 0x5C, 0x5C, 0xFFFE, "005c -> U+005c\n", "005c -> U+005c -> unknown\n"},
      {U, SJIS, 0x301C, 0x8160, 0xFF5E, "U+301c -> 8160\n", "U+301c -> 8160 -> U+ff5e\n"},
      {EUC, U, 0x2243, 0xFFE4, 0x2243, "8fa2c3 -> U+ffe4\n", "8fa2c3 -> U+ffe4 -> 8fa2c3\n"},
      {EUC, U, 0xB1, 0xFF71, 0xFFFE, "  8eb1 -> U+ff71\n", "  8eb1 -> U+ff71 -> unknown\n"},
      {U, EUC, 0x3042, 0xA4A2, 0x3042, "U+3042 ->   a4a2\n", "U+3042 ->   a4a2 -> U+3042\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mapping);
    Cvt cvt(CharSetCvt::Create(r.from, r.to));
    CaptureSink sink;
    // The previous sink is put back before the local one goes out of scope at the end of the pass;
    // otherwise later debug output on this thread would reach a destroyed object. Nothing between
    // the two calls leaves the loop early.
    DebugSink* old = DebugOut::SetThreadSink(&sink);
    cvt->DumpMapping(r.a, r.b);
    cvt->DumpRoundTrip(r.a, r.b, r.back);
    DebugOut::SetThreadSink(old);
    EXPECT_EQ(sink.text_, std::string(r.mapping) + r.roundTrip);
  }
}

TEST(CjkConvertersTest, FactoryMakesOnlyTheTenPairs) {
  const int sets[] = {GBK, UHC, BIG5, SJIS, EUC};
  for (int cs : sets) {
    SCOPED_TRACE(cs);
    // Called directly because CharSetCvt::Create passes on only the ten valid pairs, so the null
    // answers below cannot be reached through it.
    Cvt to(MakeCjkCvt(U, cs));
    Cvt from(MakeCjkCvt(cs, U));
    EXPECT_TRUE(to && from);
    // UTF-8 has to be on exactly one side: a set paired with itself, with a single-byte set, or
    // UTF-8 with itself is refused. The results are compared without being owned, as null leaves
    // nothing to delete.
    EXPECT_EQ(MakeCjkCvt(cs, cs), nullptr);
    EXPECT_EQ(MakeCjkCvt(cs, CharSetApi::ISO8859_1), nullptr);
  }
  EXPECT_EQ(MakeCjkCvt(U, CharSetApi::WIN_US_ANSI), nullptr);
  EXPECT_EQ(MakeCjkCvt(U, U), nullptr);
}

}  // namespace
