// The Unicode-form and ISO 8859-1 converters, one table of cases per family, checked against the C
// library's iconv where it is an independent answer; and the strict UTF-8 validator.
#include "support/charcvt_unicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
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

// Room for a row that is not about running out of destination space; RunCases hands it to Step
// unchanged.
constexpr size_t kPlenty = SIZE_MAX;
// NOMAPPING rows stop at a unit or sequence that is complete but refused. PARTIALCHAR rows cover
// two situations: a source cut inside a character, and a destination too small for the whole next
// character. A destination that is exactly full is neither, and its rows expect 0.
constexpr int E1 = CharSetCvt::NOMAPPING;
constexpr int E2 = CharSetCvt::PARTIALCHAR;

// One step of one fresh converter. Rows are filled in by position, so the order of the fields
// matters: room comes last because it has a default, and a row that sets it must spell out
// consumed as well.
struct StepCase {
  const char* what;
  int from, to;
  // Marks count as marks only at the start of a text, so the same input can give different output
  // with and without BeginText.
  bool beginText;
  std::string in;
  std::string out;
  int error;
  size_t consumed;  // SIZE_MAX: all of the input
  size_t room = kPlenty;
};

// Each row gets its own converter, so no byte order, mark or error carries over from the row
// before. A charset pair that Create refuses ends the whole table at that row, because ASSERT_TRUE
// returns from this function.
void RunCases(const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " [" + SpacedHex(c.in) + "]");
    Cvt cvt(CharSetCvt::Create(c.from, c.to));
    ASSERT_TRUE(cvt);
    if (c.beginText) cvt->BeginText();
    auto r = Step(cvt.get(), c.in, c.room);
    // Compared as hex, so that a mismatch in zero bytes or unprintable bytes can be read in the
    // failure message.
    EXPECT_EQ(SpacedHex(r.out), SpacedHex(c.out));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed == SIZE_MAX ? c.in.size() : c.consumed);
  }
}

// Same value as kPlenty but meant for the consumed field, where RunCases replaces it with the
// input's size.
constexpr size_t kAll = SIZE_MAX;
// U+FEFF in UTF-8. Being a std::string, it can be joined to plain literals with + in the tables.
const std::string kMark8 = "\xEF\xBB\xBF";

// Charset 13 reads little-endian, 14 big-endian, and 17 little-endian until a mark says otherwise.
// No input here is longer than six bytes, so the rows take the one-unit path of ReadUnits; its
// four-unit loop needs eight source bytes and is reached by the longer random texts compared with
// iconv.
TEST(Utf16ConvertersTest, Reading) {
  // The pair rows trace as follows: D83D and DE00 give (0xD83D << 10) + 0xDE00 - 0x35FDC00 =
  // 0x1F600, which is F0 9F 98 80 in UTF-8. The swapped-mark rows work because FE FF read
  // little-endian is 0xFFFE, which flips the order for the units after it.
  RunCases({
      {"utf16: LE mark", 17, 1, true, Bytes({0xFF, 0xFE, 0x41, 0}), "A", 0, kAll},
      {"utf16: BE mark flips the order", 17, 1, true, Bytes({0xFE, 0xFF, 0, 0x41}), "A", 0, kAll},
      {"utf16: no mark reads LE", 17, 1, true, Bytes({0x41, 0}), "A", 0, kAll},
      {"utf16: mark mid-text is a character", 17, 1, true, Bytes({0x41, 0, 0xFF, 0xFE}),
       "A" + kMark8, 0, kAll},
      {"utf16: BE mark mid-text", 17, 1, true, Bytes({0xFE, 0xFF, 0, 0x41, 0xFE, 0xFF}),
       "A" + kMark8, 0, kAll},
      {"utf16be: LE mark flips", 14, 1, true, Bytes({0xFF, 0xFE, 0x41, 0}), "A", 0, kAll},
      {"without BeginText a mark is a character", 13, 1, false, Bytes({0xFF, 0xFE, 0x41, 0}),
       kMark8 + "A", 0, kAll},
      {"surrogate pair LE", 13, 1, false, Bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80", 0,
       kAll},
      {"surrogate pair BE", 14, 1, false, Bytes({0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80", 0,
       kAll},
      {"highest pair", 13, 1, false, Bytes({0xFF, 0xDB, 0xFF, 0xDF}), "\xF4\x8F\xBF\xBF", 0, kAll},
      {"high surrogate cut at the end", 13, 1, false, Bytes({0x41, 0, 0x00, 0xD8}), "A", E2, 2},
      {"high surrogate then not low", 13, 1, false, Bytes({0x00, 0xD8, 0x41, 0x00}), "", E1, 0},
      {"two high surrogates", 13, 1, false, Bytes({0x00, 0xD8, 0x00, 0xD8}), "", E1, 0},
      {"lone low surrogate", 13, 1, false, Bytes({0x41, 0, 0x00, 0xDC}), "A", E1, 2},
      {"odd byte at the end", 13, 1, false, Bytes({0x41, 0, 0x42}), "A", E2, 2},
      {"internal noncharacter FDD0", 13, 1, false, Bytes({0xD0, 0xFD}), "", E1, 0},
      {"internal noncharacter FDEF", 14, 1, false, Bytes({0xFD, 0xEF}), "", E1, 0},
      {"FDCF and FFFE pass", 13, 1, false, Bytes({0xCF, 0xFD, 0xFE, 0xFF}),
       "\xEF\xB7\x8F\xEF\xBF\xBE", 0, kAll},
      {"no room for the whole character", 13, 1, false, Bytes({0x41, 0, 0xAC, 0x20}), "A", E2, 2,
       3},
      {"destination exactly full", 13, 1, false, Bytes({0x41, 0, 0x42, 0}), "A", 0, 2, 1},
      {"no room for a pair", 13, 1, false, Bytes({0x3D, 0xD8, 0x00, 0xDE}), "", E2, 0, 3},
  });
}

// Charsets 15, 16 and 17 put a mark first, 13 and 14 do not. The room rows pin down exact limits:
// "AB" with 3 bytes of room writes one unit and reports the spare byte as PARTIALCHAR, while with
// 2 bytes it stops with no error. The mark step asks for 3 bytes although the mark takes 2, so
// room 2 writes nothing at all.
TEST(Utf16ConvertersTest, Writing) {
  // Literals such as the one ending in BE followed by a separate "A" are split on purpose: a hex
  // escape takes as many hex digits as follow, so the letter would otherwise become part of the
  // escape.
  RunCases({
      {"utf16le-bom: source mark dropped, one mark written", 1, 15, true, kMark8 + "A",
       Bytes({0xFF, 0xFE, 0x41, 0}), 0, kAll},
      {"utf16be-bom", 1, 16, true, "A", Bytes({0xFE, 0xFF, 0, 0x41}), 0, kAll},
      {"utf16 writes LE with a mark", 1, 17, true, "A", Bytes({0xFF, 0xFE, 0x41, 0}), 0, kAll},
      {"no mark before BeginText", 1, 15, false, "A", Bytes({0x41, 0}), 0, kAll},
      {"source mark dropped without a mark flag", 1, 13, true, kMark8 + "A", Bytes({0x41, 0}), 0,
       kAll},
      {"mid-text mark kept", 1, 13, true, "A" + kMark8, Bytes({0x41, 0, 0xFF, 0xFE}), 0, kAll},
      {"four bytes to a pair LE", 1, 13, false, "\xF0\x9F\x98\x80", Bytes({0x3D, 0xD8, 0x00, 0xDE}),
       0, kAll},
      {"four bytes to a pair BE", 1, 14, false, "\xF0\x9F\x98\x80", Bytes({0xD8, 0x3D, 0xDE, 0x00}),
       0, kAll},
      {"values are not checked for surrogates", 1, 13, false, "\xED\xA0\x80", Bytes({0x00, 0xD8}),
       0, kAll},
      {"cut sequence", 1, 13, false, "A\xE2\x82", Bytes({0x41, 0}), E2, 1},
      {"five-byte sequence", 1, 13, false, "\xF8\x88\x80\x80\x80", "", E1, 0},
      {"stray continuation byte", 1, 13, false, "\x80", "", E1, 0},
      {"one byte of room left", 1, 13, false, "AB", Bytes({0x41, 0}), E2, 1, 3},
      {"destination exactly full", 1, 13, false, "AB", Bytes({0x41, 0}), 0, 1, 2},
      {"no room for a pair", 1, 13, false, "\xF0\x9F\x98\x80", "", E2, 0, 3},
      // Unchecked continuation bytes can give a three-byte sequence a value past 16 bits, which is
      // written as a pair and needs the pair's room.
      {"malformed value past 16 bits", 1, 13, false, Bytes({0xE2, 0, 0}), "", E2, 0, 3},
      {"no room for the mark", 1, 15, true, "A", "", E2, 0, 2},
      // Bare, a leading U+FFFE would read back as a swapped mark: a mark goes first.
      {"leading FFFE gets a mark BE", 1, 14, true,
       "\xEF\xBF\xBE"
       "A",
       Bytes({0xFE, 0xFF, 0xFF, 0xFE, 0, 0x41}), 0, kAll},
      {"leading FFFE gets a mark LE", 1, 13, true, "\xEF\xBF\xBE", Bytes({0xFF, 0xFE, 0xFE, 0xFF}),
       0, kAll},
      {"leading FFFE and its mark need room together", 1, 14, true, "\xEF\xBF\xBE", "", E2, 0, 3},
      {"FFFE mid-text stays bare", 1, 14, true, "A\xEF\xBF\xBE", Bytes({0, 0x41, 0xFF, 0xFE}), 0,
       kAll},
      {"FFFE outside a text stays bare", 1, 14, false, "\xEF\xBF\xBE", Bytes({0xFF, 0xFE}), 0,
       kAll},
      {"FFFE after a written mark stays bare", 1, 16, true, "\xEF\xBF\xBE",
       Bytes({0xFE, 0xFF, 0xFF, 0xFE}), 0, kAll},
  });
}

// Written without a mark of their own, a text reads back as it was, except that a mark at its start
// is taken as the mark and dropped: a U+FEFF or U+FFFE that would then be the first unit written
// gets a mark first, or it would read back as a mark (lost, or swapping every unit after it).
TEST(UnicodeConvertersTest, TextWrittenWithoutAMarkReadsBackTheSame) {
  // U+FFFE in UTF-8: the value a UTF-16 mark has when its two bytes are read in the wrong order.
  const std::string kSwapped8 = "\xEF\xBF\xBE";
  // The texts put U+FEFF and U+FFFE first, after another mark, and mid-text. For two marks and "A"
  // in UTF-16, the writer drops the first as the source's mark and puts an extra mark before the
  // second, giving FEFF FEFF 0041; the reader drops one and returns a single mark and "A".
  const std::vector<std::string> texts = {kSwapped8 + "AB\xC3\xA9", kSwapped8,
                                          "A" + kSwapped8,          kMark8 + kMark8 + "A",
                                          kMark8 + kSwapped8,       kMark8 + kMark8 + kMark8,
                                          "\xC3\xA9" + kMark8,      "plain"};
  for (int cs : {CharSetApi::UTF_16_LE, CharSetApi::UTF_16_BE, CharSetApi::UTF_16,
                 CharSetApi::UTF_32_LE, CharSetApi::UTF_32_BE}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(cs) + " [" + SpacedHex(text) + "]");
      Cvt out(CharSetCvt::Create(CharSetApi::UTF_8, cs));
      Cvt in(CharSetCvt::Create(cs, CharSetApi::UTF_8));
      ASSERT_TRUE(out && in);
      // Both sides need BeginText: without it the writer treats its output as a continuation and
      // adds no protecting mark, and the reader takes a leading mark for a character.
      out->BeginText();
      in->BeginText();
      auto written = Step(out.get(), text);
      // A failed write ends the test here, since reading back incomplete output would only add
      // misleading failures.
      ASSERT_EQ(written.error, 0);
      auto read = Step(in.get(), written.out);
      EXPECT_EQ(read.error, 0);
      // Searching backwards from position 0 can match only at position 0, so this is a prefix
      // test. Just one mark of three bytes is dropped from the expected text, even when several
      // lead it.
      const bool leadingMark = text.rfind(kMark8, 0) == 0;
      EXPECT_EQ(SpacedHex(read.out), SpacedHex(leadingMark ? text.substr(3) : text));
    }
  }
}

TEST(Utf16ConvertersTest, MarkIsWrittenOnceWhenTheFirstStepConvertsNothing) {
  Cvt cvt(CharSetCvt::Create(1, CharSetApi::UTF_16_LE_BOM));
  cvt->BeginText();
  // The mark goes out before the first source byte is decoded, so the step has output although it
  // consumed nothing.
  auto first = Step(cvt.get(), "\xC3");  // cut: nothing converted
  EXPECT_EQ(SpacedHex(first.out), SpacedHex(Bytes({0xFF, 0xFE})));
  EXPECT_EQ(first.error, E2);
  EXPECT_EQ(first.consumed, 0u);
  // ConvertStep sets the error but does not clear it, so without this call the second step would
  // still appear to have failed.
  cvt->ClearError();
  // The text is still at its start, as nothing was consumed, so the source's own mark is dropped
  // here; markWritten_ keeps the output mark from being repeated. Only E9 00 comes out.
  auto second = Step(cvt.get(), kMark8 + "\xC3\xA9");
  EXPECT_EQ(SpacedHex(second.out), SpacedHex(Bytes({0xE9, 0x00})));
  EXPECT_EQ(second.error, 0);
  // A new text gets its own mark.
  cvt->BeginText();
  EXPECT_EQ(SpacedHex(Step(cvt.get(), "A").out), SpacedHex(Bytes({0xFF, 0xFE, 0x41, 0})));
}

// Charset 20 reads little-endian, 21 big-endian, and 24 little-endian until a mark flips it: 00 00
// FE FF read little-endian is 0xFFFE0000, the swapped mark. Surrogate values are refused one unit
// at a time, because UTF-32 has no pairs.
TEST(Utf32ConvertersTest, Reading) {
  RunCases({
      {"utf32: LE mark", 24, 1, true, Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), "A", 0, kAll},
      {"utf32: BE mark flips", 24, 1, true, Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), "A", 0, kAll},
      {"utf32be: mark", 21, 1, true, Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), "A", 0, kAll},
      {"mid-text mark is a character", 20, 1, true, Bytes({0x41, 0, 0, 0, 0xFF, 0xFE, 0, 0}),
       "A" + kMark8, 0, kAll},
      {"astral LE", 20, 1, false, Bytes({0x00, 0xF6, 0x01, 0x00}), "\xF0\x9F\x98\x80", 0, kAll},
      {"astral BE", 21, 1, false, Bytes({0x00, 0x01, 0xF6, 0x00}), "\xF0\x9F\x98\x80", 0, kAll},
      {"highest value", 20, 1, false, Bytes({0xFF, 0xFF, 0x10, 0x00}), "\xF4\x8F\xBF\xBF", 0, kAll},
      {"surrogate value", 20, 1, false, Bytes({0x41, 0, 0, 0, 0x00, 0xD8, 0, 0}), "A", E1, 4},
      {"internal noncharacter", 20, 1, false, Bytes({0xE0, 0xFD, 0, 0}), "", E1, 0},
      {"beyond U+10FFFF", 20, 1, false, Bytes({0x00, 0x00, 0x11, 0x00}), "", E1, 0},
      {"far beyond", 21, 1, false, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "", E1, 0},
      {"one to three bytes left over", 20, 1, false, Bytes({0x41, 0, 0, 0, 0x42, 0, 0}), "A", E2,
       4},
      {"no room for four bytes", 20, 1, false, Bytes({0x00, 0xF6, 0x01, 0x00}), "", E2, 0, 3},
  });
}

TEST(Utf32ConvertersTest, AStopAtABadUnitResumesAligned) {
  Cvt cvt(CharSetCvt::Create(CharSetApi::UTF_32_LE, 1));
  // Three units: "A", the surrogate value D800, and "B".
  const std::string in = Bytes({0x41, 0, 0, 0, 0x00, 0xD8, 0, 0, 0x42, 0, 0, 0});
  auto first = Step(cvt.get(), in);
  EXPECT_EQ(first.out, "A");
  EXPECT_EQ(first.error, E1);
  // Must be an assertion, because the offset of the next step's input is computed from it.
  ASSERT_EQ(first.consumed, 4u);
  cvt->ClearError();
  // Skipping the four bytes of the refused unit lands on offset 8, the start of "B". This is the
  // same distance SkipUnconvertible moves for UTF-32, and it works only because the stop left the
  // cursor at the start of the bad unit.
  auto rest = Step(cvt.get(), in.substr(first.consumed + 4));
  EXPECT_EQ(rest.out, "B");
  EXPECT_EQ(rest.error, 0);
}

// Charsets 22 and 23 write a mark, as does 24. The mark is written only with at least 5 bytes of
// room, one more than it occupies, hence the row with room 4 that produces nothing. "AB" with 7
// bytes leaves three unusable bytes and reports PARTIALCHAR; with 4 bytes the destination is full
// and no error is set.
TEST(Utf32ConvertersTest, Writing) {
  RunCases({
      {"utf32le-bom: one mark", 1, 22, true, kMark8 + "A", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}),
       0, kAll},
      {"utf32be-bom", 1, 23, true, "A", Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), 0, kAll},
      {"utf32 is LE with a mark", 1, 24, true, "A", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), 0,
       kAll},
      {"astral", 1, 20, false, "\xF0\x9F\x98\x80", Bytes({0x00, 0xF6, 0x01, 0x00}), 0, kAll},
      {"three bytes of room left", 1, 20, false, "AB", Bytes({0x41, 0, 0, 0}), E2, 1, 7},
      {"destination exactly full", 1, 20, false, "AB", Bytes({0x41, 0, 0, 0}), 0, 1, 4},
      {"mark needs five bytes", 1, 22, true, "A", "", E2, 0, 4},
      {"cut sequence", 1, 21, false, "\xF0\x9F\x98", "", E2, 0},
  });
}

// Charset 18 validates when reading but not when writing; 26 does neither. The validator sees only
// as many bytes as the destination can take, so "a" and C3 A9 with 2 bytes of room is checked as
// a, C3: the open sequence stops the copy after "a" with PARTIALCHAR. "abc" with the same room
// ends between characters and gives no error.
TEST(Utf8ConvertersTest, ReadingAndWriting) {
  RunCases({
      {"utf8-bom reader drops the mark", 18, 1, true, kMark8 + "A", "A", 0, kAll},
      {"utf8-bom reader: overlong", 18, 1, false, "\xC0\x80", "", E1, 0},
      {"utf8-bom reader: cut at the end", 18, 1, false, "ab\xE2\x82", "ab", E2, 2},
      {"utf8-bom reader: surrogate", 18, 1, false, "\xED\xA0\x80", "", E1, 0},
      {"utf8-bom reader: bad byte mid-text", 18, 1, false,
       "abc\xFF"
       "d",
       "abc", E1, 3},
      {"utf8-bom reader: mark cut at start", 18, 1, true, "\xEF\xBB", "", E2, 0},
      {"utf8-bom reader: EF that is no mark", 18, 1, true, "\xEF\xBF\xBD", "\xEF\xBF\xBD", 0, kAll},
      {"utf8-bom reader: room cuts a character", 18, 1, false, "a\xC3\xA9", "a", E2, 1, 2},
      {"utf8-bom reader: room between characters", 18, 1, false, "abc", "ab", 0, 2, 2},
      {"utf8-bom writer", 1, 18, true, "A", kMark8 + "A", 0, kAll},
      {"utf8-bom writer: one mark", 1, 18, true, kMark8 + "A", kMark8 + "A", 0, kAll},
      {"utf8-bom writer: no mark before BeginText", 1, 18, false, "A", "A", 0, kAll},
      {"utf8-bom writer: no room for the mark", 1, 18, true, "A", "", E2, 0, 2},
      {"utf8-bom writer: does not validate", 1, 18, false, "\xC0\x80", "\xC0\x80", 0, kAll},
      {"unchecked-bom reader: no validation", 26, 1, true, kMark8 + "\xC0\x80", "\xC0\x80", 0,
       kAll},
      {"unchecked-bom writer", 1, 26, true, "A", kMark8 + "A", 0, kAll},
      {"utf8 pair drops a leading mark", 1, 1, true, kMark8 + "A", "A", 0, kAll},
      {"utf8 pair keeps it without BeginText", 1, 1, false, kMark8 + "A", kMark8 + "A", 0, kAll},
  });
}

// C2 passes its second byte through, and C3 adds 0x40 to it, so C3 A9 becomes E9. The length of a
// sequence is checked before its lead byte, which is why E2 82 alone is reported as cut, while the
// complete E2 82 AC is reported as having no mapping.
TEST(Latin1ConvertersTest, ReadingAndWriting) {
  RunCases({
      {"e acute", 1, 2, false, "\xC3\xA9", "\xE9", 0, kAll},
      {"C2 range", 1, 2, false, "\xC2\x80\xC2\xBF", "\x80\xBF", 0, kAll},
      {"U+0100", 1, 2, false, "a\xC4\x80", "a", E1, 1},
      {"euro", 1, 2, false, "\xE2\x82\xAC", "", E1, 0},
      {"stray continuation", 1, 2, false, "\x80", "", E1, 0},
      {"cut", 1, 2, false, "a\xC3", "a", E2, 1},
      {"cut three-byte lead", 1, 2, false, "\xE2\x82", "", E2, 0},
      {"leading mark dropped", 1, 2, true, kMark8 + "A", "A", 0, kAll},
      {"mark mid-text", 1, 2, true, "A" + kMark8, "A", E1, 1},
      {"mark without BeginText", 1, 2, false, kMark8, "", E1, 0},
      {"reader: two bytes", 2, 1, false, "\x80\xBF\xC0\xFF", "\xC2\x80\xC2\xBF\xC3\x80\xC3\xBF", 0,
       kAll},
      {"reader: one byte of room", 2, 1, false, "a\xE9", "a", E2, 1, 2},
  });
}

// Random text over every plane (surrogates and the reserved noncharacters left out, since the
// readers refuse them), converted to each Unicode form and back, against iconv.
TEST(UnicodeConvertersTest, AgreeWithIconvOnRandomText) {
  // The forms with a fixed byte order and no mark, so the converter's bytes can be compared with
  // iconv's directly.
  struct Form {
    int charset;
    const char* iconvName;
  } forms[] = {{13, "UTF-16LE"}, {14, "UTF-16BE"}, {20, "UTF-32LE"}, {21, "UTF-32BE"}};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // Zero is possible, so empty texts are tried too.
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) {
      uint32_t v;
      // One case per UTF-8 length, one to four bytes, so that each length is equally likely. The
      // upper ends come out as 7F, 7FF, FFFF and 10FFFF.
      switch (rng() % 4) {
        case 0:
          v = rng() % 0x80;
          break;
        case 1:
          v = 0x80 + rng() % 0x780;
          break;
        case 2:
          v = 0x800 + rng() % 0xF800;
          break;
        default:
          v = 0x10000 + rng() % 0x100000;
          break;
      }
      // U+FEFF is replaced along with the refused values, which keeps marks out of the comparison.
      if ((v >= 0xD800 && v <= 0xDFFF) || (v >= 0xFDD0 && v <= 0xFDEF) || v == 0xFEFF) v = 'x';
      text += Utf8(v);
    }
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(f.iconvName) + " " + SpacedHex(text));
      auto expected = Iconv(f.iconvName, "UTF-8", text);
      ASSERT_TRUE(expected);
      // BeginText is left out deliberately: within a text, a random U+FFFE in first place would be
      // given a mark before it, and the bytes would differ from iconv's.
      Cvt out(CharSetCvt::Create(1, f.charset));
      auto w = Step(out.get(), text);
      EXPECT_EQ(w.error, 0);
      EXPECT_EQ(SpacedHex(w.out), SpacedHex(*expected));
      Cvt in(CharSetCvt::Create(f.charset, 1));
      // The reader is fed iconv's bytes and not the writer's, so matching mistakes in the two
      // converters cannot cancel out.
      auto r = Step(in.get(), *expected);
      EXPECT_EQ(r.error, 0);
      EXPECT_EQ(SpacedHex(r.out), SpacedHex(text));
    }
  }
}

TEST(Latin1ConvertersTest, EveryByteAndCharacterAgreeWithIconv) {
  // Both converters are reused for the whole test, so an error left by one character would still
  // show at the next.
  Cvt reader(CharSetCvt::Create(2, 1));
  Cvt writer(CharSetCvt::Create(1, 2));
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    auto expected = Iconv("UTF-8", "ISO-8859-1", byte);
    ASSERT_TRUE(expected);
    auto r = Step(reader.get(), byte);
    EXPECT_EQ(SpacedHex(r.out), SpacedHex(*expected));
    // The writer must turn iconv's UTF-8 back into the original byte, which checks all 256
    // characters in both directions.
    auto w = Step(writer.get(), *expected);
    EXPECT_EQ(SpacedHex(w.out), SpacedHex(byte));
  }
  // Every other character in the basic plane is refused by both.
  for (uint32_t v = 0x100; v < 0x10000; ++v) {
    // Surrogates are not characters and have no well-formed UTF-8 to offer to iconv.
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    const std::string ch = Utf8(v);
    ASSERT_FALSE(Iconv("ISO-8859-1", "UTF-8", ch)) << v;
    auto w = Step(writer.get(), ch);
    ASSERT_EQ(w.error, E1) << v;
    // The cursor must stay on the refused character, so that a caller can tell which one it was.
    ASSERT_EQ(w.consumed, 0u) << v;
    // Without this, the error from one refused character would make the next one look refused as
    // well.
    writer->ClearError();
  }
  EXPECT_EQ(reader->ErrorState(), 0);
}

// The well-formed sequences by the textbook definition: decode, then refuse overlong forms,
// surrogates and values past U+10FFFF. Answers the validator's result for one whole chunk.
int ReferenceCheck(const std::string& s) {
  // Start of the sequence being decoded; it moves on only once that sequence is complete.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int n;
    uint32_t v;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // The full length with the lead byte, unlike the validator's count, which holds only the
      // bytes that follow.
      n = 2;
      v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      v = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      v = b & 0x07;
    } else {
      // Reached by stray continuation bytes 80-BF, by C0 and C1, whose two-byte forms would be
      // overlong, and by F5-FF.
      return 0;
    }
    size_t j = 1;
    // Stops at the end of the string as well, leaving j below n for a cut sequence. A wrong byte
    // seen before that returns 0, so malformed input takes precedence over cut input, as it does
    // in Check.
    for (; j < static_cast<size_t>(n) && i + j < s.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(s[i + j]);
      if ((c & 0xC0) != 0x80) return 0;
      v = (v << 6) | (c & 0x3F);
      // The second byte alone decides overlong, surrogate and range faults.
      if (j == 1) {
        // The first values each line refuses or the last below its limit: E0 9F BF would be
        // U+07FF, ED A0 80 is U+D800, F0 8F BF BF would be U+FFFF and F4 90 80 80 would be
        // 0x110000.
        if (b == 0xE0 && c < 0xA0) return 0;
        if (b == 0xED && c > 0x9F) return 0;
        if (b == 0xF0 && c < 0x90) return 0;
        if (b == 0xF4 && c > 0x8F) return 0;
      }
    }
    if (j < static_cast<size_t>(n)) return 3;
    i += n;
  }
  return 1;
}

TEST(CharSetUTF8ValidTest, AgreesWithTheTextbookDefinition) {
  // Both ends of the three continuation ranges the validator distinguishes (80-8F, 90-9F, A0-BF),
  // the bytes just outside them, and some ASCII and lead bytes.
  const int kTail[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                       0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  CharSetUTF8Valid v;
  auto check = [&](const std::string& s) {
    // A cut string leaves the validator expecting more bytes, so each string needs a clean start.
    v.Reset();
    const char* pos = nullptr;
    const int got = v.Check(s.data(), static_cast<int>(s.size()), &pos);
    const int want = ReferenceCheck(s);
    if (got != want) {
      ADD_FAILURE() << SpacedHex(s) << " gave " << got << ", expected " << want;
      return false;
    }
    // The position is compared only for valid strings, since ReferenceCheck does not return one.
    if (got == 1 && pos != s.data() + s.size()) {
      ADD_FAILURE() << SpacedHex(s) << ": out position not at the end";
      return false;
    }
    return true;
  };
  // Every string of one or two bytes, and each pair extended by the 14 bytes of kTail. The first
  // mismatch ends the test, which avoids a flood of reports from one mistake.
  for (int a = 0; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0; b < 256; ++b) {
      if (!check(Bytes({a, b}))) return;
      for (int c : kTail) {
        if (!check(Bytes({a, b, c}))) return;
      }
    }
  }
  // Four-byte strings are tried only for first bytes from E0 up, 32 * 14 * 14 * 14 = 87,808 of
  // them: four-byte sequences as well as three-byte ones followed by another byte.
  for (int a = 0xE0; a <= 0xFF; ++a) {
    for (int b : kTail) {
      for (int c : kTail) {
        for (int d : kTail) {
          if (!check(Bytes({a, b, c, d}))) return;
        }
      }
    }
  }
}

TEST(CharSetUTF8ValidTest, ReportsWhereItStoppedAndContinuesAcrossChunks) {
  CharSetUTF8Valid v;
  const char* pos = nullptr;
  const std::string bad = "ab\xC0\x80";
  EXPECT_EQ(v.Check(bad.data(), 4, &pos), 0);
  // C0 can start nothing, so the position is that byte itself.
  EXPECT_EQ(pos - bad.data(), 2);

  v.Reset();
  const std::string cut = "a\xE2\x82";
  EXPECT_EQ(v.Check(cut.data(), 3, &pos), 3);
  // For a cut sequence the position is its lead byte, not the end of the chunk; the UTF-8
  // converter relies on this to copy only whole characters.
  EXPECT_EQ(pos - cut.data(), 1);
  // The rest of that character in the next chunk finishes it.
  const std::string rest =
      "\xAC"
      "b";
  // No Reset comes before this call: the validator still expects one byte after E2 82, and AC
  // supplies it.
  EXPECT_EQ(v.Check(rest.data(), 2, &pos), 1);
  EXPECT_EQ(pos, rest.data() + 2);

  // A sequence begun in an earlier chunk is reported at the chunk start.
  v.Reset();
  EXPECT_EQ(v.Check("\xF0\x9F", 2, &pos), 3);
  const std::string more = "\x98";
  // F0 9F 98 still lacks its last byte. The lead byte lies in the earlier chunk, so the best
  // position available is the start of this one.
  EXPECT_EQ(v.Check(more.data(), 1, &pos), 3);
  EXPECT_EQ(pos, more.data());
  const std::string wrong = "A";
  EXPECT_EQ(v.Check(wrong.data(), 1, &pos), 0);
  EXPECT_EQ(pos, wrong.data());

  // A restriction carries across the chunk boundary.
  v.Reset();
  EXPECT_EQ(v.Check("\xED", 1, nullptr), 3);
  // ED allows only 80-9F next, and that rule is kept in restrict_ between calls; without it, A0
  // would pass as an ordinary continuation byte. A null position is accepted.
  EXPECT_EQ(v.Check("\xA0\x80", 2, nullptr), 0);

  // Every split of a valid text validates in two chunks.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  // Both ends are included, so an empty first or second chunk is covered too.
  for (size_t cut_at = 0; cut_at <= text.size(); ++cut_at) {
    SCOPED_TRACE(cut_at);
    v.Reset();
    const int first = v.Check(text.data(), static_cast<int>(cut_at), nullptr);
    // Either 1, when the split falls between characters, or 3, when it falls inside one: cutting
    // after two bytes separates C3 from A9.
    EXPECT_NE(first, 0);
    EXPECT_EQ(v.Check(text.data() + cut_at, static_cast<int>(text.size() - cut_at), nullptr), 1);
  }
}

}  // namespace
