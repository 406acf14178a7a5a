// The converter framework: the factory by pair, whole-text conversion and its growth and failure
// answers, replacement, line counting, the cache, the steppers and the pair-table search.
#include "support/charcvt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/charcvt_single.h"
#include "support/charcvt_unicode.h"
#include "support/debug.h"
#include "support/testing/charcvt_test_util.h"

namespace {

using support::testing::Bytes;
using support::testing::SpacedHex;
using support::testing::Step;
using Cvt = std::unique_ptr<CharSetCvt>;

// The dynamic type of a converter.
const std::type_info& TypeOf(const CharSetCvt& cvt) { return typeid(cvt); }

bool IsCjk(int cs) {
  return cs == CharSetApi::SHIFTJIS || cs == CharSetApi::EUCJP || cs == CharSetApi::CP949 ||
         cs == CharSetApi::CP936 || cs == CharSetApi::CP950;
}

// What "A" becomes, written after BeginText by the converter from UTF-8 to the set; the converter
// the other way reads it back to "A". Sets without an entry here write "A" as is.
struct WrittenA {
  int charset;
  const std::type_info& writer;
  const std::type_info& reader;
  std::string bytes;
};

std::vector<WrittenA> WrittenForms() {
  using U816 = CharSetCvtUTF816;
  using U168 = CharSetCvtUTF168;
  using U832 = CharSetCvtUTF832;
  using U328 = CharSetCvtUTF328;
  using U88 = CharSetCvtUTF8UTF8;
  return {
      {1, typeid(U88), typeid(U88), "A"},
      {2, typeid(CharSetCvtUTF8to8859_1), typeid(CharSetCvt8859_1toUTF8), "A"},
      {3, typeid(U816), typeid(U168), Bytes({0x41, 0})},
      {13, typeid(U816), typeid(U168), Bytes({0x41, 0})},
      {14, typeid(U816), typeid(U168), Bytes({0, 0x41})},
      {15, typeid(U816), typeid(U168), Bytes({0xFF, 0xFE, 0x41, 0})},
      {16, typeid(U816), typeid(U168), Bytes({0xFE, 0xFF, 0, 0x41})},
      {17, typeid(U816), typeid(U168), Bytes({0xFF, 0xFE, 0x41, 0})},
      {18, typeid(U88), typeid(U88),
       "\xEF\xBB\xBF"
       "A"},
      {19, typeid(U832), typeid(U328), Bytes({0x41, 0, 0, 0})},
      {20, typeid(U832), typeid(U328), Bytes({0x41, 0, 0, 0})},
      {21, typeid(U832), typeid(U328), Bytes({0, 0, 0, 0x41})},
      {22, typeid(U832), typeid(U328), Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0})},
      {23, typeid(U832), typeid(U328), Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41})},
      {24, typeid(U832), typeid(U328), Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0})},
      {25, typeid(CharSetCvt), typeid(CharSetCvt), "A"},
      {26, typeid(U88), typeid(U88),
       "\xEF\xBB\xBF"
       "A"},
  };
}

TEST(CharSetCvtCreateTest, RefusesPairsWithoutUtf8OnOneSide) {
  for (int from = -2; from <= 39; ++from) {
    for (int to = -2; to <= 39; ++to) {
      const bool ok = (from == 1 && to >= 1 && to <= 37) || (to == 1 && from >= 1 && from <= 37);
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      Cvt cvt(CharSetCvt::Create(from, to));
      EXPECT_EQ(cvt != nullptr, ok);
    }
  }
}

TEST(CharSetCvtCreateTest, MakesTheClassAndSettingsOfEachSet) {
  const std::vector<WrittenA> forms = WrittenForms();
  for (int cs = 1; cs <= 37; ++cs) {
    SCOPED_TRACE(CharSetApi::Name(cs));
    Cvt writer(CharSetCvt::Create(1, cs));
    Cvt reader(CharSetCvt::Create(cs, 1));
    ASSERT_TRUE(writer && reader);
    if (IsCjk(cs)) continue;  // their classes belong to the East Asian converters
    const WrittenA* form = nullptr;
    for (const WrittenA& f : forms) {
      if (f.charset == cs) form = &f;
    }
    if (form) {
      EXPECT_EQ(TypeOf(*writer), form->writer);
      EXPECT_EQ(TypeOf(*reader), form->reader);
    } else {
      EXPECT_EQ(TypeOf(*writer), typeid(CharSetCvtUTF8toSimple));
      EXPECT_EQ(TypeOf(*reader), typeid(CharSetCvtSimpletoUTF8));
    }
    const std::string expected = form ? form->bytes : "A";
    writer->BeginText();
    auto w = Step(writer.get(), "A");
    EXPECT_EQ(SpacedHex(w.out), SpacedHex(expected));
    EXPECT_EQ(w.error, 0);
    reader->BeginText();
    auto r = Step(reader.get(), expected);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.error, 0);
  }
}

TEST(CharSetCvtCreateTest, CopyAndReverseKeepSettingsAndStartFresh) {
  const std::string text = "x\xC3\xA9\n\xE2\x82\xAC";  // x, e acute, line feed, euro sign
  for (int cs = 1; cs <= 37; ++cs) {
    SCOPED_TRACE(CharSetApi::Name(cs));
    Cvt writer(CharSetCvt::Create(1, cs));
    ASSERT_TRUE(writer);
    writer->BeginText();
    auto first = Step(writer.get(), text);
    // Leave some state behind: an error and counted lines.
    Step(writer.get(), "\xFF\xFF");
    Cvt copy(writer->Copy());
    EXPECT_EQ(TypeOf(*copy), TypeOf(*writer));
    EXPECT_EQ(copy->ErrorState(), 0);
    EXPECT_EQ(copy->Line(), 1);
    EXPECT_EQ(copy->Column(), 0);
    copy->BeginText();
    auto again = Step(copy.get(), text);
    EXPECT_EQ(SpacedHex(again.out), SpacedHex(first.out));
    EXPECT_EQ(again.error, first.error);

    Cvt reverse(writer->MakeReverse());
    Cvt twice(reverse->MakeReverse());
    EXPECT_EQ(TypeOf(*twice), TypeOf(*writer));
    if (first.error) continue;  // the set lacks one of the characters
    reverse->BeginText();
    auto back = Step(reverse.get(), first.out);
    EXPECT_EQ(back.out, text);
    EXPECT_EQ(back.error, 0);
  }
}

TEST(CharSetCvtCreateTest, Utf8PairNeitherMarksNorValidatesButItsReverseValidates) {
  Cvt plain(CharSetCvt::Create(1, 1));
  const std::string surrogate = "\xED\xA0\x80";
  plain->BeginText();
  auto a = Step(plain.get(), surrogate);
  EXPECT_EQ(a.out, surrogate);
  EXPECT_EQ(a.error, 0);
  Cvt checking(plain->MakeReverse());
  auto b = Step(checking.get(), surrogate);
  EXPECT_EQ(b.error, CharSetCvt::NOMAPPING);
  EXPECT_EQ(b.consumed, 0u);
}

TEST(CharSetCvtBaseTest, CopiesBytesAsFarAsTheyFit) {
  Cvt cvt(CharSetCvt::Create(25, 1));
  const std::string text = std::string("a\n\xFF\xC3", 4) + std::string(1, '\0') + "z";
  auto all = Step(cvt.get(), text);
  EXPECT_EQ(all.out, text);
  auto some = Step(cvt.get(), text, 3);
  EXPECT_EQ(some.out, text.substr(0, 3));
  EXPECT_EQ(some.consumed, 3u);
  EXPECT_EQ(cvt->ErrorState(), 0);
  EXPECT_EQ(cvt->Line(), 1);  // the copier counts nothing
}

struct WholeTextCase {
  const char* what;
  int from, to;
  std::string in;
  bool ok;
  std::string out;  // when ok
  int error;        // error state afterwards
};

// Texts that fit the first estimate, texts that need the buffer doubled (several times), and the
// two failure answers.
std::vector<WholeTextCase> WholeTextCases() {
  const std::string e_acute_100(100, '\xE9');
  std::string e_acute_utf8;
  for (int i = 0; i < 100; ++i) e_acute_utf8 += "\xC3\xA9";
  std::string euro_utf8;
  for (int i = 0; i < 50; ++i) euro_utf8 += "\xE2\x82\xAC";
  return {
      {"empty", 1, 2, "", true, "", 0},
      {"ascii", 1, 6, "plain text", true, "plain text", 0},
      {"doubles", 2, 1, e_acute_100, true, e_acute_utf8, 0},
      {"triples", 6, 1, std::string(50, '\x80'), true, euro_utf8, 0},
      {"shrinks", 1, 2, e_acute_utf8, true, e_acute_100, 0},
      {"cut two-byte character", 1, 2, "ab\xC3", false, "", CharSetCvt::PARTIALCHAR},
      {"cut three-byte character", 1, 9, "ab\xE2\x82", false, "", CharSetCvt::PARTIALCHAR},
      {"cut UTF-16 unit", 13, 1, Bytes({0x41, 0, 0x42}), false, "", CharSetCvt::PARTIALCHAR},
      {"unconvertible", 1, 2,
       "a\xE2\x82\xAC"
       "b",
       false, "", CharSetCvt::NOMAPPING},
      {"no character for byte", 6, 1, "a\x81", false, "", CharSetCvt::NOMAPPING},
  };
}

TEST(CharSetCvtWholeTextTest, NewBufferOwnBufferAndReplacingAgree) {
  for (const WholeTextCase& c : WholeTextCases()) {
    SCOPED_TRACE(c.what);
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how);
      Cvt cvt(CharSetCvt::Create(c.from, c.to));
      ASSERT_TRUE(cvt);
      int len = -1;
      std::vector<char> in(c.in.begin(), c.in.end());
      char* out = nullptr;
      std::unique_ptr<char[]> owned;
      if (how == 0) {
        out = cvt->ConvertToNewBuffer(in.data(), static_cast<int>(in.size()), &len);
        owned.reset(out);
      } else if (how == 1) {
        out = cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &len);
      } else {
        out = cvt->ConvertReplacing(in.data(), static_cast<int>(in.size()), &len);
      }
      const bool replaced_ok = how == 2 && c.error == CharSetCvt::NOMAPPING;
      if (c.ok) {
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(len, static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(out, len), c.out);
        EXPECT_EQ(out[len], '\0');
        EXPECT_EQ(out[len + 1], '\0');
        EXPECT_EQ(cvt->ErrorState(), 0);
      } else if (replaced_ok) {
        ASSERT_NE(out, nullptr);  // covered by the replacement test below
        EXPECT_EQ(cvt->ErrorState(), CharSetCvt::NOMAPPING);
      } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(cvt->ErrorState(), c.error);
      }
    }
  }
}

TEST(CharSetCvtWholeTextTest, OutLengthMayBeOmittedAndOwnBufferIsReused) {
  Cvt cvt(CharSetCvt::Create(2, 1));
  char* a = cvt->ConvertToOwnBuffer("\xE9", 1, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "\xC3\xA9");
  char* b = cvt->ConvertToOwnBuffer("x", 1, nullptr);
  EXPECT_EQ(a, b);  // same buffer, earlier result overwritten
  EXPECT_STREQ(b, "x");
  int len = -1;
  char* empty = cvt->ConvertToOwnBuffer("", 0, &len);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(empty[1], '\0');
}

TEST(CharSetCvtWholeTextTest, ErrorStateIsClearedAtTheStart) {
  Cvt cvt(CharSetCvt::Create(1, 2));
  EXPECT_EQ(cvt->ConvertToNewBuffer("\xE2\x82\xAC", 3, nullptr), nullptr);
  EXPECT_EQ(cvt->ErrorState(), CharSetCvt::NOMAPPING);
  std::unique_ptr<char[]> ok(cvt->ConvertToNewBuffer("ok", 2, nullptr));
  ASSERT_TRUE(ok);
  EXPECT_EQ(cvt->ErrorState(), 0);
}

TEST(CharSetCvtWholeTextTest, ReplacingWritesOneQuestionMarkPerCharacter) {
  struct Row {
    const char* what;
    int from, to;
    std::string in, out;
  } rows[] = {
      {"euro to latin-1", 1, 2,
       "a\xE2\x82\xAC"
       "b",
       "a?b"},
      {"several, and at the ends", 1, 2,
       "\xE2\x82\xAC\xE2\x82\xAC"
       "x\xF0\x9F\x98\x80",
       "??x?"},
      {"stray continuation bytes", 1, 9,
       "\x80\x80"
       "a",
       "??a"},
      {"unmapped bytes with growth", 6, 1, "\x80\x80\x81", "\xE2\x82\xAC\xE2\x82\xAC?"},
      // A bad unit of a UTF-16 or UTF-32 text is skipped as a whole unit, keeping the rest aligned.
      {"UTF-16 lone high surrogate", 13, 1, Bytes({0x00, 0xD8, 0x41, 0x00}), "?A"},
      {"UTF-16 lone low surrogate", 14, 1, Bytes({0xDC, 0x00, 0x00, 0x42}), "?B"},
      {"UTF-32 beyond U+10FFFF", 20, 1, Bytes({0, 0, 0x11, 0, 0x43, 0, 0, 0}), "?C"},
      // The UTF-8 stepper goes by the lead byte; it must stop at the end of the text.
      {"validator at a cut lead", 18, 1, "A\xE2\x41", "A?"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Cvt cvt(CharSetCvt::Create(r.from, r.to));
    std::vector<char> in(r.in.begin(), r.in.end());
    int len = -1;
    char* out = cvt->ConvertReplacing(in.data(), static_cast<int>(in.size()), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), r.out);
    EXPECT_EQ(cvt->ErrorState(), CharSetCvt::NOMAPPING);
  }
}

TEST(CharSetCvtWholeTextTest, ReplacingStillFailsOnACutCharacter) {
  Cvt cvt(CharSetCvt::Create(1, 2));
  EXPECT_EQ(cvt->ConvertReplacing("a\xE2\x82\xAC"
                                  "b\xC3",
                                  6, nullptr),
            nullptr);
  EXPECT_EQ(cvt->ErrorState(), CharSetCvt::PARTIALCHAR);
}

TEST(CharSetCvtWholeTextTest, RetryAfterGrowthStartsTheTextOver) {
  // A writer with a mark: the retry must write the mark again and drop the source's mark again.
  {
    Cvt cvt(CharSetCvt::Create(1, CharSetApi::UTF_16_LE_BOM));
    std::string in = "\xEF\xBB\xBF";
    std::string expected = Bytes({0xFF, 0xFE});
    for (int i = 0; i < 100; ++i) {
      in += "\xC3\xA9";
      expected += Bytes({0xE9, 0x00});
    }
    in += "\n\n";
    expected += Bytes({'\n', 0, '\n', 0});
    cvt->BeginText();
    int len = 0;
    std::unique_ptr<char[]> out(
        cvt->ConvertToNewBuffer(in.data(), static_cast<int>(in.size()), &len));
    ASSERT_TRUE(out);
    EXPECT_EQ(SpacedHex(std::string(out.get(), len)), SpacedHex(expected));
    EXPECT_EQ(cvt->Line(), 3);
    EXPECT_EQ(cvt->Column(), 0);
  }
  // A reader whose mark switched the byte order: the retry reads the mark again.
  {
    Cvt cvt(CharSetCvt::Create(CharSetApi::UTF_16_BOM, 1));
    std::string in = Bytes({0xFE, 0xFF});
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      in += Bytes({0x20, 0xAC});
      expected += "\xE2\x82\xAC";
    }
    cvt->BeginText();
    int len = 0;
    char* out = cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(SpacedHex(std::string(out, len)), SpacedHex(expected));
    EXPECT_EQ(cvt->Column(), 100);
  }
}

// The first estimates (the length rounded up to even, or twice the length) can be too small for a
// mark and the first character together: the conversion stops at the text's start more than once
// and must keep growing instead of taking that for a cut character.
TEST(CharSetCvtWholeTextTest, ShortTextsGrowUntilTheMarkAndFirstCharacterFit) {
  struct Row {
    int to;
    std::string in, out;
    int characters = 1;
  } rows[] = {
      {CharSetApi::UTF_32_LE_BOM, "A", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0})},
      {CharSetApi::UTF_32_BE_BOM, "AB", Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41, 0, 0, 0, 0x42}), 2},
      {CharSetApi::UTF_32_BOM, "\xC3\xA9", Bytes({0xFF, 0xFE, 0, 0, 0xE9, 0, 0, 0})},
      {CharSetApi::UTF_32_LE_BOM, "\xF0\x9F\x98\x80", Bytes({0xFF, 0xFE, 0, 0, 0x00, 0xF6, 1, 0})},
      {CharSetApi::UTF_16_LE_BOM, "A", Bytes({0xFF, 0xFE, 0x41, 0})},
      {CharSetApi::UTF_16_BE_BOM, "\xF0\x9F\x98\x80", Bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00})},
      // UTF-8 to UTF-8 counts no columns.
      {CharSetApi::UTF_8_BOM, "A",
       "\xEF\xBB\xBF"
       "A",
       0},
      {CharSetApi::EUCJP, "\xC2\xA6", "\x8F\xA2\xC3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(CharSetApi::Name(r.to)) + " [" + SpacedHex(r.in) + "]");
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how);
      Cvt cvt(CharSetCvt::Create(CharSetApi::UTF_8, r.to));
      ASSERT_TRUE(cvt);
      cvt->BeginText();
      std::vector<char> in(r.in.begin(), r.in.end());
      const int n = static_cast<int>(in.size());
      int len = -1;
      std::unique_ptr<char[]> owned;
      char* out = nullptr;
      if (how == 0) {
        owned.reset(cvt->ConvertToNewBuffer(in.data(), n, &len));
        out = owned.get();
      } else if (how == 1) {
        out = cvt->ConvertToOwnBuffer(in.data(), n, &len);
      } else {
        out = cvt->ConvertReplacing(in.data(), n, &len);
      }
      ASSERT_NE(out, nullptr) << "error state " << cvt->ErrorState();
      EXPECT_EQ(SpacedHex(std::string(out, len)), SpacedHex(r.out));
      EXPECT_EQ(cvt->ErrorState(), 0);
      EXPECT_EQ(cvt->Column(), r.characters);
    }
  }
}

TEST(CharSetCvtCountingTest, LinesAndColumnsOfConvertedCharacters) {
  struct Row {
    const char* what;
    int from, to;
    std::string in;
    int line, column;
  } rows[] = {
      {"two lines", 1, 6, "ab\ncd\n", 3, 0},
      {"unfinished line", 1, 6, "ab\ncd", 2, 2},
      {"multibyte characters count once", 1, 2, "\xC3\xA9\xC3\xA9\n\xC3\xA9", 2, 1},
      {"UTF-16 three lines", 13, 1, Bytes({'a', 0, '\n', 0, 'b', 0, '\n', 0, '\n', 0}), 4, 0},
      {"UTF-32 reader", 21, 1, Bytes({0, 0, 0, 'a', 0, 0, 0, '\n'}), 2, 0},
      {"single byte reader", 7, 1, "\x80\n\x81\x82", 2, 2},
      {"validating UTF-8 counts lines only", 18, 1, "ab\ncd\n", 3, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Cvt cvt(CharSetCvt::Create(r.from, r.to));
    auto res = Step(cvt.get(), r.in);
    EXPECT_EQ(res.error, 0);
    EXPECT_EQ(cvt->Line(), r.line);
    EXPECT_EQ(cvt->Column(), r.column);
    cvt->ResetPosition();
    EXPECT_EQ(cvt->Line(), 1);
    EXPECT_EQ(cvt->Column(), 0);
  }
}

TEST(ConverterCacheTest, KeepsOneConverterPerPairAndClearsItsErrorState) {
  ConverterCache cache;
  EXPECT_EQ(cache.Find(1, 6), nullptr);
  CharSetCvt* a = cache.Get(1, 6);
  ASSERT_NE(a, nullptr);
  Step(a, "\xE2\x82\xAC\xF0\x9F\x98\x80\n");  // euro, then a four-byte character: error 1
  EXPECT_EQ(a->ErrorState(), CharSetCvt::NOMAPPING);
  const int column = a->Column();
  EXPECT_EQ(cache.Get(1, 6), a);
  EXPECT_EQ(a->ErrorState(), 0);
  EXPECT_EQ(a->Column(), column);  // only the error state is cleared
  EXPECT_EQ(cache.Find(1, 6), a);

  CharSetCvt* back = cache.Get(6, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, a);
  EXPECT_EQ(TypeOf(*back), typeid(CharSetCvtSimpletoUTF8));
  EXPECT_EQ(cache.Get(6, 1), back);

  CharSetCvt* same = cache.Get(1, 1);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(cache.Get(1, 1), same);

  for (auto [from, to] : {std::pair{6, 7}, {1, 0}, {0, 1}, {1, 38}, {-1, 1}, {38, 1}, {1, -1}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    EXPECT_EQ(cache.Get(from, to), nullptr);
    EXPECT_EQ(cache.Find(from, to), nullptr);
  }
}

TEST(CharStepTest, StepsOverOneCharacterOfEachSet) {
  struct Row {
    int charset;
    std::string text;  // followed by the string's own NUL
    std::vector<int> steps;
  } rows[] = {
      {1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {1, 2, 3, 4}},
      {1, "\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80", {5, 6}},
      {1, "\x80\xBF\xFE\xFF", {1, 1, 1, 1}},
      {4, "\x81\x40\x9F\xFC\xA0\xE0\x40\xEF\xFC\xF0\x40", {2, 2, 1, 2, 2, 1, 1}},
      {5,
       "\x8E\xB1\xA1\xA1\x8F\xA2\xC3\xFE\xFE\xFF\xA0"
       "a",
       {2, 2, 3, 2, 1, 1, 1}},
      {27, "\x81\x41\xC9\x41\xFD\x41\xFE\x41", {2, 1, 1, 2, 1, 1}},
      // cp936 and cp950 are stepped a byte at a time when asked by number.
      {28, "\x81\x40\xFE\x41", {1, 1, 1, 1}},
      {29, "\xA4\x40", {1, 1}},
      {6, "\x80\x81", {1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.charset) + ": " + SpacedHex(r.text));
    std::unique_ptr<CharStep> step(CharStep::Create(r.text.c_str(), r.charset));
    const char* p = r.text.c_str();
    for (int n : r.steps) {
      const char* next = step->Next();
      EXPECT_EQ(next - p, n);
      EXPECT_EQ(step->Ptr(), next);
      p = next;
    }
    EXPECT_EQ(p, r.text.c_str() + r.text.size());
  }
}

TEST(CharStepTest, ALeadByteBeforeTheTerminatingNulStepsOneByte) {
  struct Row {
    int charset;
    const char* text;
    int step;
  } rows[] = {
      {4, "\x81", 1}, {5, "\x8E", 1}, {5, "\x8F", 1}, {5, "\x8F\xA2", 2}, {27, "\x81", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(SpacedHex(r.text));
    std::unique_ptr<CharStep> step(CharStep::Create(r.text, r.charset));
    EXPECT_EQ(step->Next() - r.text, r.step);
  }
  const char* lone = "\xA4";
  CharStepCN cn(lone);
  EXPECT_EQ(cn.Next() - lone, 1);
}

TEST(CharStepTest, ConvertersGiveTheirSourceSetsStepper) {
  const char* euro = "\xE2\x82\xAC";
  for (int cs : {2, 6, 13, 18, 22}) {
    SCOPED_TRACE(cs);
    Cvt writer(CharSetCvt::Create(1, cs));
    std::unique_ptr<CharStep> s(writer->MakeStepper(euro));
    EXPECT_EQ(s->Next() - euro, 3);  // UTF-8 source
  }
  for (int cs : {2, 6, 25}) {
    SCOPED_TRACE(cs);
    Cvt reader(CharSetCvt::Create(cs, 1));
    std::unique_ptr<CharStep> s(reader->MakeStepper(euro));
    EXPECT_EQ(s->Next() - euro, 1);  // single bytes; the plain copier counts as single-byte too
  }
  // A cp936 reader steps a two-byte character in one, unlike the stepper made by number.
  const char* gbk = "\x81\x40";
  Cvt cp936(CharSetCvt::Create(CharSetApi::CP936, 1));
  ASSERT_TRUE(cp936);
  std::unique_ptr<CharStep> by_converter(cp936->MakeStepper(gbk));
  EXPECT_EQ(by_converter->Next() - gbk, 2);
  std::unique_ptr<CharStep> by_number(CharStep::Create(gbk, CharSetApi::CP936));
  EXPECT_EQ(by_number->Next() - gbk, 1);
}

TEST(CharSetPairLookupTest, FindsEveryKeyAndAnswersTheDefaultOtherwise) {
  const CharSetPair table[] = {
      {0x0001, 10}, {0x0005, 50}, {0x00A0, 0xA0}, {0x7FFF, 3}, {0xFFFF, 7}};
  const int n = static_cast<int>(std::size(table));
  for (const CharSetPair& p : table) {
    SCOPED_TRACE(p.key);
    EXPECT_EQ(CharSetPairLookup(table, n, p.key), p.value);
    EXPECT_EQ(CharSetPairLookup(table, 1, p.key), p.key == 1 ? 10 : 0xFFFD);
  }
  for (uint16_t missing : {0x0000, 0x0002, 0x0006, 0x8000, 0xFFFE}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(CharSetPairLookup(table, n, missing), 0xFFFD);
    EXPECT_EQ(CharSetPairLookup(table, n, missing, 0x1234), 0x1234);
  }
  EXPECT_EQ(CharSetPairLookup(table, 0, 1), 0xFFFD);
}

// The direct index answers as the search does for every 16-bit key, also for a small table with
// keys at both ends of the range, rows with a single key, and no table at all.
TEST(CharSetDirectIndexTest, AnswersAsTheSearchForEveryKey) {
  const CharSetPair table[] = {{0x0000, 1}, {0x0001, 10},     {0x00FF, 0xA0}, {0x0100, 4},
                               {0x7FFF, 3}, {0xFF00, 0xFFFD}, {0xFFFE, 0x22}, {0xFFFF, 0x77}};
  const int n = static_cast<int>(std::size(table));
  for (int count : {0, 1, 3, n}) {
    SCOPED_TRACE(count);
    const CharSetDirectIndex index(table, count);
    for (unsigned key = 0; key <= 0xFFFF; ++key) {
      ASSERT_EQ(index.Find(key), CharSetPairLookup(table, count, static_cast<uint16_t>(key)))
          << key;
    }
  }
}

// Text for the run tests: ASCII runs of every length up to a few words with line feeds at varied
// places (so they fall at every offset of an eight-byte word), broken by the given characters.
std::vector<std::string> RunTestCharacters(const std::vector<std::string>& others) {
  std::vector<std::string> chars;
  unsigned x = 7;
  for (int run = 0; run < 26; ++run) {
    for (int i = 0; i < run; ++i) {
      x = x * 1103515245u + 12345u;
      const unsigned r = (x >> 16) % 23;
      chars.emplace_back(1, r == 0   ? '\n'
                            : r == 1 ? '\t'
                            : r == 2 ? '~'
                                     : static_cast<char>('a' + r));
    }
    if (!others.empty()) chars.push_back(others[run % others.size()]);
  }
  return chars;
}

struct StepState {
  std::string out;
  size_t consumed;
  int error, line, column;
};

// One step over src (a window of [from, to) bytes when the source is split) into room bytes of a
// buffer whose bytes past the room must stay as they were.
StepState StepInto(CharSetCvt* cvt, const std::string& src, size_t room,
                   const std::vector<size_t>& windows) {
  std::vector<char> dst(room + 16, '\x5A');
  const char* s = src.data();
  char* d = dst.data();
  for (size_t end : windows) {
    const char* const window_end = src.data() + end;
    const char* before = s;
    cvt->ConvertStep(&s, window_end, &d, dst.data() + room);
    if (s != window_end || cvt->ErrorState() != 0) {
      EXPECT_GE(s, before);
      break;
    }
  }
  for (size_t i = room; i < dst.size(); ++i) EXPECT_EQ(dst[i], '\x5A') << "written past the room";
  return {std::string(dst.data(), d), static_cast<size_t>(s - src.data()), cvt->ErrorState(),
          cvt->Line(), cvt->Column()};
}

// Every converter copies runs of ASCII in large pieces. However the room cuts a run, one step over
// the whole source must end exactly where steps over one character at a time end: same bytes, same
// stop, same error state, same line and column.
TEST(CharSetCvtRunsTest, AStepOverRunsEndsWhereCharacterByCharacterSteppingDoes) {
  const std::vector<std::string> candidates = {"\xC3\xA9", "\xD0\x96",     "\xE4\xB8\xAD",
                                               "\xCE\xB1", "\xE3\x81\x82", "\xF0\x9F\x98\x80"};
  for (int cs = 2; cs < CharSetApi::kCharSetCount; ++cs) {
    Cvt writer(CharSetCvt::Create(CharSetApi::UTF_8, cs));
    if (!writer) continue;
    SCOPED_TRACE(cs);
    // The characters beside ASCII this set has, found by writing each alone.
    std::vector<std::string> others;
    for (const std::string& c : candidates) {
      Cvt probe(writer->Copy());
      auto r = Step(probe.get(), c);
      if (r.error == 0 && r.consumed == c.size()) others.push_back(c);
    }
    const std::vector<std::string> chars = RunTestCharacters(others);
    // The text in UTF-8 and in the set, with the end of every character in each.
    std::string utf8, encoded;
    std::vector<size_t> utf8_ends, encoded_ends;
    int lines = 1, column = 0;
    for (const std::string& c : chars) {
      utf8 += c;
      utf8_ends.push_back(utf8.size());
      auto r = Step(writer.get(), c);
      ASSERT_EQ(r.error, 0) << SpacedHex(c);
      encoded += r.out;
      encoded_ends.push_back(encoded.size());
      if (c == "\n") {
        ++lines;
        column = 0;
      } else {
        ++column;
      }
    }
    struct Direction {
      int from, to;
      const std::string* src;
      const std::vector<size_t>* ends;
    } directions[] = {{CharSetApi::UTF_8, cs, &utf8, &utf8_ends},
                      {cs, CharSetApi::UTF_8, &encoded, &encoded_ends}};
    for (const Direction& dir : directions) {
      SCOPED_TRACE(dir.from == CharSetApi::UTF_8 ? "from UTF-8" : "to UTF-8");
      Cvt whole(CharSetCvt::Create(dir.from, dir.to));
      const StepState all =
          StepInto(whole.get(), *dir.src, dir.src->size() * 4 + 16, {dir.src->size()});
      ASSERT_EQ(all.error, 0);
      ASSERT_EQ(all.consumed, dir.src->size());
      // The UTF-8 to UTF-8 forms copy without counting characters (the validating one counts
      // lines only); every other converter counts both.
      const bool copies = cs == CharSetApi::UTF_8_BOM || cs == CharSetApi::UTF_8_UNCHECKED ||
                          cs == CharSetApi::UTF_8_UNCHECKED_BOM;
      if (!copies) {
        EXPECT_EQ(all.line, lines);
        EXPECT_EQ(all.column, column);
      }
      for (size_t room = 0; room <= all.out.size() + 1; ++room) {
        SCOPED_TRACE(room);
        Cvt one(CharSetCvt::Create(dir.from, dir.to));
        Cvt each(CharSetCvt::Create(dir.from, dir.to));
        const StepState a = StepInto(one.get(), *dir.src, room, {dir.src->size()});
        const StepState b = StepInto(each.get(), *dir.src, room, *dir.ends);
        ASSERT_EQ(SpacedHex(a.out), SpacedHex(b.out));
        ASSERT_EQ(a.consumed, b.consumed);
        ASSERT_EQ(a.error, b.error);
        ASSERT_EQ(a.line, b.line);
        ASSERT_EQ(a.column, b.column);
        ASSERT_EQ(all.out.compare(0, a.out.size(), a.out), 0);
      }
    }
  }
}

// Collects debug output on the calling thread.
class CaptureSink : public DebugSink {
 public:
  void Emit() override { text_ += std::string(Buffer().Text(), Buffer().Length()); }
  std::string text_;
};

TEST(CharSetCvtDumpTest, BaseFormatsOfEntriesAndRoundTrips) {
  CaptureSink sink;
  DebugSink* before = DebugOut::SetThreadSink(&sink);
  Cvt cvt(CharSetCvt::Create(6, 1));
  cvt->DumpMapping(0x80, 0x20AC);
  cvt->DumpRoundTrip(0x80, 0x20AC, 0x80);
  cvt->DumpRoundTrip(0x81, 0xFFFD, 0xFFFE);
  DebugOut::SetThreadSink(before);
  EXPECT_EQ(sink.text_,
            "0080 -> 20ac\n"
            "0080 -> 20ac -> 0080\n"
            "0081 -> fffd -> unknown\n");
}

}  // namespace
