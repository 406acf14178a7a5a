// The single-byte converters: the shape of the fifteen tables, every byte and every basic-plane
// character both ways against the C library's iconv, and the error states.
#include "support/charcvt_single.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/testing/charcvt_test_util.h"

namespace {

using support::testing::Bytes;
using support::testing::Iconv;
using support::testing::SpacedHex;
using support::testing::Step;
using support::testing::Utf8;
using Cvt = std::unique_ptr<CharSetCvt>;

constexpr int E1 = CharSetCvt::NOMAPPING;
constexpr int E2 = CharSetCvt::PARTIALCHAR;

struct TableSpec {
  int index;
  int charset;
  const char* iconvName;
  int firstByte;
  int pairs;
  std::vector<int> noCharacter;  // bytes from the first byte on without a character
  // Where our mapping differs from glibc's on purpose, byte -> our Unicode value. Bytes below the
  // first byte differ too in the ISO sets: glibc gives the C1 controls, we convert nothing there.
  std::map<int, uint32_t> differs;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int b = from; b <= to; ++b) v.push_back(b);
  return v;
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

const std::vector<TableSpec>& Tables() {
  static const std::vector<TableSpec> tables = {
      {0, 7, "IBM437", 0x80, 128, {}, {}},
      // Mac OS Roman as its vendor publishes it: INCREMENT at 0xC6 (glibc: GREEK CAPITAL LETTER
      // DELTA) and the vendor logo U+F8FF at 0xF0 (glibc: U+E01E).
      {1, 8, "MACINTOSH", 0x80, 128, {}, {{0xC6, 0x2206}, {0xF0, 0xF8FF}}},
      {2, 9, "ISO-8859-15", 0xA0, 96, {}, {}},
      {3, 10, "ISO-8859-5", 0xA0, 96, {}, {}},
      {4, 11, "KOI8-R", 0x80, 128, {}, {}},
      {5, 12, "CP1251", 0x80, 127, {0x98}, {}},
      {6, 6, "CP1252", 0x80, 123, {0x81, 0x8D, 0x8F, 0x90, 0x9D}, {}},
      {7, 30, "IBM850", 0x80, 128, {}, {}},
      {8, 31, "IBM858", 0x80, 128, {}, {}},
      {9,
       32,
       "CP1253",
       0x80,
       111,
       Join({{0x81, 0x88, 0x8A},
             Range(0x8C, 0x90),
             {0x98, 0x9A},
             Range(0x9C, 0x9F),
             {0xAA, 0xD2, 0xFF}}),
       {}},
      {10, 34, "ISO-8859-7", 0xA0, 93, {0xAE, 0xD2, 0xFF}, {}},
      {11, 33, "CP737", 0x80, 128, {}, {}},
      {12, 35, "CP1250", 0x80, 123, {0x81, 0x83, 0x88, 0x90, 0x98}, {}},
      {13, 36, "IBM852", 0x80, 128, {}, {}},
      {14, 37, "ISO-8859-2", 0xA0, 96, {}, {}},
  };
  return tables;
}

TEST(SimpleTablesTest, ShapeOfEachTable) {
  ASSERT_EQ(Tables().size(), static_cast<size_t>(kSimpleCharSetTableCount));
  for (const TableSpec& spec : Tables()) {
    SCOPED_TRACE(spec.iconvName);
    const SimpleCharSetTable& t = kSimpleCharSetTables[spec.index];
    EXPECT_EQ(t.firstByte, spec.firstByte);
    EXPECT_EQ(t.pairs, spec.pairs);
    std::set<int> missing;
    for (int b = t.firstByte; b < 256; ++b) {
      if (t.forward[b - t.firstByte] == 0xFFFD) missing.insert(b);
    }
    EXPECT_EQ(missing, std::set<int>(spec.noCharacter.begin(), spec.noCharacter.end()));
    // The reverse table is sorted and holds exactly the forward table's pairs.
    std::set<std::pair<int, int>> forward_pairs;
    for (int b = t.firstByte; b < 256; ++b) {
      if (t.forward[b - t.firstByte] != 0xFFFD)
        forward_pairs.insert({t.forward[b - t.firstByte], b});
    }
    std::set<std::pair<int, int>> reverse_pairs;
    for (int i = 0; i < t.pairs; ++i) {
      if (i > 0) {
        EXPECT_LT(t.reverse[i - 1].key, t.reverse[i].key) << i;
      }
      reverse_pairs.insert({t.reverse[i].key, t.reverse[i].value});
    }
    EXPECT_EQ(reverse_pairs, forward_pairs);
    // The writer's direct index answers as the search of the reverse table for every key.
    const CharSetDirectIndex& index = SimpleCharSetIndex(spec.index);
    for (unsigned key = 0; key <= 0xFFFF; ++key) {
      ASSERT_EQ(index.Find(key), CharSetPairLookup(t.reverse, t.pairs, static_cast<uint16_t>(key)))
          << key;
    }
  }
}

// Every byte to UTF-8 and every basic-plane character from UTF-8, ours beside iconv's. Only the
// differences listed with the table, and the bytes below the first byte, may differ.
TEST(SimpleConvertersTest, EveryByteAndCharacterAgreeWithIconv) {
  for (const TableSpec& spec : Tables()) {
    SCOPED_TRACE(spec.iconvName);
    Cvt reader(CharSetCvt::Create(spec.charset, 1));
    Cvt writer(CharSetCvt::Create(1, spec.charset));
    ASSERT_TRUE(reader && writer);
    std::map<uint32_t, int> ours_reverse;  // the characters the differences give us
    for (auto [b, v] : spec.differs) ours_reverse[v] = b;

    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(b);
      const std::string byte(1, static_cast<char>(b));
      reader->ClearError();
      auto r = Step(reader.get(), byte);
      auto glibc = Iconv("UTF-8", spec.iconvName, byte);
      if (b >= 0x80 && b < spec.firstByte) {
        EXPECT_EQ(r.error, E1);
        EXPECT_EQ(r.consumed, 0u);
      } else if (spec.differs.count(b)) {
        EXPECT_EQ(r.out, Utf8(spec.differs.at(b)));
        EXPECT_TRUE(glibc && *glibc != r.out);  // still a difference: drop it from the list if not
      } else if (!glibc) {
        EXPECT_EQ(r.error, E1);
        EXPECT_EQ(r.consumed, 0u);
      } else {
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(SpacedHex(r.out), SpacedHex(*glibc));
      }
    }

    int mismatches = 0;
    for (uint32_t v = 0; v < 0x10000 && mismatches < 10; ++v) {
      if (v >= 0xD800 && v <= 0xDFFF) continue;
      const std::string ch = Utf8(v);
      // The start-of-text flag stays off, so U+FEFF is refused like any unmapped character.
      writer->ClearError();
      auto w = Step(writer.get(), ch);
      std::optional<std::string> expected;
      if (ours_reverse.count(v)) {
        expected = std::string(1, static_cast<char>(ours_reverse[v]));
      } else if (v >= 0x80 && v < 0xA0 && spec.firstByte == 0xA0) {
        expected = std::nullopt;  // the C1 controls have no byte in the ISO sets here
      } else {
        expected = Iconv(spec.iconvName, "UTF-8", ch);
        // A character whose glibc byte is a listed difference maps elsewhere with us.
        if (expected && expected->size() == 1 &&
            spec.differs.count(static_cast<unsigned char>((*expected)[0]))) {
          expected = std::nullopt;
        }
      }
      const bool ok = expected ? (w.error == 0 && w.out == *expected)
                               : (w.error == E1 && w.consumed == 0 && w.out.empty());
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << "U+" << std::hex << v << ": ours [" << SpacedHex(w.out) << "] error "
                      << w.error << ", expected "
                      << (expected ? "[" + SpacedHex(*expected) + "]" : "no mapping");
      }
    }
  }
}

TEST(SimpleConvertersTest, ErrorStatesAndEdges) {
  struct Row {
    const char* what;
    int from, to;
    bool beginText;
    std::string in, out;
    int error;
    size_t consumed;
    size_t room = SIZE_MAX;
  } rows[] = {
      {"winansi 0x80 is the euro sign", 6, 1, false, "\x80", "\xE2\x82\xAC", 0, 1},
      {"winansi 0x81 has no character", 6, 1, false, "a\x81", "a", E1, 1},
      {"iso8859-7 0xD1", 34, 1, false, "\xD1", "\xCE\xA1", 0, 1},
      {"iso8859-7 U+03A1", 1, 34, false, "\xCE\xA1", "\xD1", 0, 2},
      {"iso8859-7 0xD2 has no character", 34, 1, false, "\xD2", "", E1, 0},
      {"iso8859-7 below the first byte", 34, 1, false, "\x85", "", E1, 0},
      {"iso8859-15 U+0085 not convertible", 1, 9, false, "\xC2\x85", "", E1, 0},
      {"no room for three bytes", 6, 1, false, "a\x80", "a", E2, 1, 3},
      {"no room for two bytes", 7, 1, false, "\x82", "", E2, 0, 1},
      {"writer: cut sequence", 1, 6, false, "a\xE2\x82", "a", E2, 1},
      {"writer: four-byte sequence", 1, 6, false, "\xF0\x9F\x98\x80", "", E1, 0},
      {"writer: stray continuation", 1, 6, false, "\x80", "", E1, 0},
      {"writer: unmapped character", 1, 6, false, "ab\xE2\x84\xA2\xE2\x86\x90", "ab\x99", E1, 5},
      {"writer: leading mark dropped", 1, 6, true,
       "\xEF\xBB\xBF"
       "A",
       "A", 0, 4},
      {"writer: mark mid-text refused", 1, 6, true, "A\xEF\xBB\xBF", "A", E1, 1},
      {"writer: overlong ASCII passes as its value", 1, 6, false, "\xC1\x81", "A", 0, 2},
      {"writer: destination full", 1, 6, false, "abc", "ab", 0, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Cvt cvt(CharSetCvt::Create(r.from, r.to));
    if (r.beginText) cvt->BeginText();
    auto res = Step(cvt.get(), r.in, r.room);
    EXPECT_EQ(SpacedHex(res.out), SpacedHex(r.out));
    EXPECT_EQ(res.error, r.error);
    EXPECT_EQ(res.consumed, r.consumed);
  }
}

TEST(SimpleConvertersTest, ReverseAndCopyUseTheSameTable) {
  for (const TableSpec& spec : Tables()) {
    SCOPED_TRACE(spec.iconvName);
    Cvt reader(CharSetCvt::Create(spec.charset, 1));
    Cvt writer(reader->MakeReverse());
    Cvt copy(writer->Copy());
    std::string all;
    for (int b = 0x20; b < 256; ++b) {
      const SimpleCharSetTable& t = kSimpleCharSetTables[spec.index];
      if (b >= 0x80 && (b < t.firstByte || t.forward[b - t.firstByte] == 0xFFFD)) continue;
      all += static_cast<char>(b);
    }
    auto utf8 = Step(reader.get(), all);
    ASSERT_EQ(utf8.error, 0);
    EXPECT_EQ(SpacedHex(Step(writer.get(), utf8.out).out), SpacedHex(all));
    EXPECT_EQ(SpacedHex(Step(copy.get(), utf8.out).out), SpacedHex(all));
  }
}

}  // namespace
