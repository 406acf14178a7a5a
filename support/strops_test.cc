// Tests of the shared text operations: expansion with missing names, escaping in both modes,
// indenting, hexadecimal text both ways, substitution, line-end cutting, the two word splitters
// with quotes, empty words and unterminated quotes, root names and byte dumps.
#include "support/strops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/strbufdict.h"

namespace {

// Takes the whole length, so comparisons also cover bytes behind an embedded NUL.
std::string Str(const StrPtr& s) { return s.ToString(); }

// Lists the names in entry order, which the expected lists rely on; EntryAt's false past the last
// entry ends the loop.
std::vector<std::string> Names(StrDict* d) {
  std::vector<std::string> out;
  StrPtr name, value;
  for (int i = 0; d->EntryAt(i, &name, &value); ++i) out.push_back(name.ToString());
  return out;
}

// --- AppendVarsExpanded

TEST(AppendVarsExpandedTest, ReplacesKnownNamesAndKeepsAndRecordsUnknownOnes) {
  struct Row {
    const char* format;
    const char* expected;
    std::vector<std::string> missing;
  };
  // Percent signs pair up from the left: in "%%%x%" the first two give '%' and "%x%" gives 1. In
  // "%x%y%" the third '%' finds no partner and is dropped, which leaves "1y".
  const Row rows[] = {
      {"a%%b %x% %y%", "a%b 1 %y%", {"y"}},
      {"", "", {}},
      {"plain text", "plain text", {}},
      {"%x%%x%", "11", {}},
      {"%%%x%", "%1", {}},
      {"x%%", "x%", {}},
      // A '%' without a closing one is dropped and the rest copied.
      {"100%", "100", {}},
      {"a%b", "ab", {}},
      {"%x%y%", "1y", {}},
      // An unknown name is recorded once however often it appears.
      {"%y% and %y% and %z%", "%y% and %y% and %z%", {"y", "z"}},
      // A value is not expanded again.
      {"<%pct%>", "<%x%>", {}},
      {"[%empty%]", "[]", {}},
      {"%long name with blanks%", "%long name with blanks%", {"long name with blanks"}},
  };
  // "pct" holds text that looks like a reference, to show that values are not expanded again.
  // "empty" is present with an empty value and must count as found, so it may not appear in
  // missing.
  StrBufDict dict;
  dict.StoreValue("x", "1");
  dict.StoreValue("pct", "%x%");
  dict.StoreValue("empty", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    // A new dict for each row keeps names recorded by one row out of the next row's list.
    StrBufDict missing;
    StrBuf out;
    AppendVarsExpanded(&out, row.format, &dict, &missing);
    EXPECT_EQ(Str(out), row.expected);
    EXPECT_EQ(Names(&missing), row.missing);
    // Str compares by length and would not notice a lost terminator, so the NUL is checked on its
    // own.
    EXPECT_EQ(out.Text()[out.Length()], '\0');
  }
}

TEST(AppendVarsExpandedTest, AppendsWithoutMissingDictAndWithoutAnyDict) {
  StrBufDict dict;
  dict.StoreValue("who", "world");
  StrBuf out("hello ");
  AppendVarsExpanded(&out, "%who% %nobody%", &dict, nullptr);
  EXPECT_EQ(Str(out), "hello world %nobody%");

  StrBufDict missing;
  StrBuf bare;
  // With a null dict every name is absent, but "%%" still gives '%' and is not recorded, so "a" is
  // the only missing name.
  AppendVarsExpanded(&bare, "%a%-%%", nullptr, &missing);
  EXPECT_EQ(Str(bare), "%a%-%");
  EXPECT_EQ(Names(&missing), std::vector<std::string>{"a"});
}

TEST(AppendVarsExpandedTest, FormatMayBeTheBuffersOwnText) {
  StrBufDict dict;
  // Appending this value can move the buffer's storage while the format still points into the old
  // one, so the expansion has to work from a copy.
  dict.StoreValue("v", "a value long enough to make the buffer grow past its first allocation");
  StrBuf buf("<%v%>");
  // The old text stays in front, because the expansion is appended even when the format is the
  // buffer itself.
  AppendVarsExpanded(&buf, buf, &dict, nullptr);
  EXPECT_EQ(Str(buf),
            "<%v%><a value long enough to make the buffer grow past its first allocation>");
}

TEST(AppendVarsExpandedTest, FormatIsReadByLengthNotToNul) {
  StrBufDict dict;
  dict.StoreValue("x", "1");
  const char text[] = {'%', 'x', '%', '!', '%', 'x'};  // no NUL anywhere
  StrBuf out;
  // Four bytes are "%x%!". Six add a second "%x" whose '%' has no partner inside the length; a
  // search for one beyond it would run off the array.
  AppendVarsExpanded(&out, StrPtr(text, 4), &dict, nullptr);
  EXPECT_EQ(Str(out), "1!");
  out.Clear();
  AppendVarsExpanded(&out, StrPtr(text, 6), &dict, nullptr);
  EXPECT_EQ(Str(out), "1!x");
}

// --- PercentEscapeTo

TEST(PercentEscapeToTest, EscapesByModeAndStopsAtTheNul) {
  // The input is a std::string so that a row can carry a NUL; the explicit length 5 in "ab\0cd"
  // keeps the bytes behind it.
  struct Row {
    std::string in;
    bool escapePercent;
    bool strict;
    const char* expected;
  };
  // Strict mode turns '%' into %25 even with escapePercent off, because '%' is neither letter nor
  // digit. The same rule escapes '-', '_', '.' and the blank, which normal mode copies.
  const Row rows[] = {
      {"abc XYZ 019", false, false, "abc XYZ 019"},
      {"tab\there\nnl", false, false, "tab%09here%0Anl"},
      {std::string("\x01\x1f\x7f", 3), false, false, "%01%1F%7F"},
      // Normal mode copies bytes from 0x80 up; strict mode escapes them.
      {"caf\xe9", false, false, "caf\xe9"},
      {"caf\xe9", false, true, "caf%E9"},
      {"100%", false, false, "100%"},
      {"100%", true, false, "100%25"},
      {"100%", false, true, "100%25"},
      {"a-b_c.d e", false, true, "a%2Db%5Fc%2Ed%20e"},
      {"~!@", false, false, "~!@"},
      {std::string("ab\0cd", 5), false, false, "ab"},
      {"", true, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // The old content must vanish: this operation replaces out, while most others here append to
    // it.
    StrBuf out("left over");
    PercentEscapeTo(StrPtr(row.in.data(), static_cast<uint32_t>(row.in.size())), &out,
                    row.escapePercent, row.strict);
    EXPECT_EQ(Str(out), row.expected);
    EXPECT_EQ(out.Text()[out.Length()], '\0');
  }
}

TEST(PercentEscapeToTest, SourceMayBeTheOutputBuffer) {
  StrBuf buf("a b");
  // The text grows from 3 to 5 bytes, so escaping in place would overwrite the 'b' before it was
  // read.
  PercentEscapeTo(buf, &buf, false, true);
  EXPECT_EQ(Str(buf), "a%20b");
}

// --- AppendIndented

TEST(AppendIndentedTest, PutsATabBeforeEveryLineAndEndsTheLast) {
  struct Row {
    const char* in;
    const char* expected;
  };
  // A newline at the very end does not open another line: "a\n" gives one indented line, while
  // "\n\n" is two empty lines with a tab each. A carriage return is kept as an ordinary byte of
  // its line.
  const Row rows[] = {
      {"", ""},
      {"a", "\ta\n"},
      {"a\n", "\ta\n"},
      {"a\nb", "\ta\n\tb\n"},
      {"a\nb\n", "\ta\n\tb\n"},
      {"\n\n", "\t\n\t\n"},
      {"a\r\nb", "\ta\r\n\tb\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // Starting with a field heading shows that the lines are appended and that an empty text
    // leaves the buffer as it was.
    StrBuf out("Field:\n");
    AppendIndented(&out, row.in);
    EXPECT_EQ(Str(out), std::string("Field:\n") + row.expected);
  }
}

// --- hexadecimal

TEST(IsHexDigest32Test, AcceptsExactly32HexDigitsOfEitherCase) {
  struct Row {
    std::string in;
    bool expected;
  };
  // 10 + 6 + 6 + 10 characters make 32, with both letter cases present.
  const std::string digits32 = "0123456789abcdefABCDEF0123456789";
  std::string withNul = digits32;
  // The length stays 32, so only the check of each byte can refuse this text; stopping at the NUL
  // would miss it.
  withNul[10] = '\0';
  const Row rows[] = {
      {digits32, true},
      {std::string(32, 'f'), true},
      {digits32.substr(0, 31), false},
      {digits32 + "0", false},
      {"", false},
      {digits32.substr(0, 31) + "g", false},
      {digits32.substr(0, 31) + " ", false},
      {withNul, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(IsHexDigest32(StrPtr(row.in.data(), static_cast<uint32_t>(row.in.size()))),
              row.expected);
  }
}

TEST(HexTextTest, UpperAndLowerAppendTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x5F, 0xFF};
  StrBuf upper("x=");
  AppendHexUpper(bytes, 2, &upper);
  EXPECT_EQ(Str(upper), "x=00AB");
  // The second call continues behind the first one's digits, which shows that the buffer's length
  // was kept up to date.
  AppendHexUpper(bytes + 2, 2, &upper);
  EXPECT_EQ(Str(upper), "x=00AB5FFF");
  StrBuf lower;
  AppendHexLower(bytes, 4, &lower);
  EXPECT_EQ(Str(lower), "00ab5fff");
  StrBuf none("keep");
  AppendHexLower(bytes, 0, &none);
  EXPECT_EQ(Str(none), "keep");

  StrBuf into("id ");
  // The length 4 takes in the NUL between FE and 7A, so the text must be read by length.
  HexInto(StrPtr("\x01\xfe\0z", 4), &into);
  EXPECT_EQ(Str(into), "id 01FE007A");
}

TEST(HexTextTest, EveryByteRoundTripsThroughBothDecoders) {
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (bool upper : {true, false}) {
    SCOPED_TRACE(upper ? "upper" : "lower");
    StrBuf hex;
    if (upper)
      AppendHexUpper(all, 256, &hex);
    else
      AppendHexLower(all, 256, &hex);
    ASSERT_EQ(hex.Length(), 512u);
    // The unchecked decoder writes to plain memory and cannot size it, so the caller provides the
    // n bytes.
    uint8_t back[256] = {};
    HexToBytes(hex.Text(), back, 256);
    // Both strings get an explicit length because the first byte is a NUL and would otherwise end
    // them at once.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 256),
              std::string(reinterpret_cast<char*>(all), 256));
    StrBuf checked;
    ASSERT_TRUE(HexToBytesChecked(hex, &checked));
    EXPECT_EQ(Str(checked), std::string(reinterpret_cast<char*>(all), 256));
  }
}

TEST(HexTextTest, UncheckedDecoderReadsMixedCaseAndTakesOtherBytesAsZero) {
  uint8_t out[4] = {9, 9, 9, 9};
  // The pairs are "aB", "z1" and "G\x80": 'z' counts as 0, so the second gives 0 * 16 + 1 = 0x01,
  // and the third has no digit at all and gives 0x00.
  HexToBytes("aBz1G\x80", out, 3);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 9);  // n bytes only
}

TEST(HexTextTest, CheckedDecoderRefusesOddLengthsAndNonDigits) {
  struct Row {
    std::string in;
    bool ok;
    std::string bytes;
  };
  // "0x10" has an even length and is refused for its 'x'. "00ff0" starts with two good pairs and
  // is refused for its odd length, and still no decoded byte may remain in out.
  const Row rows[] = {
      {"", true, ""},
      {"00fFa5", true, std::string("\x00\xff\xa5", 3)},
      {"0", false, ""},
      {"abc", false, ""},
      {"0g", false, ""},
      {"g0", false, ""},
      {" 0", false, ""},
      {"0x10", false, ""},
      {std::string("0\0", 2), false, ""},
      {"00ff0", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // The old content must be gone on failure as well as on success.
    StrBuf out("stale");
    EXPECT_EQ(HexToBytesChecked(StrPtr(row.in.data(), static_cast<uint32_t>(row.in.size())), &out),
              row.ok);
    EXPECT_EQ(Str(out), row.bytes);
  }
}

// --- case, substitution, line ends

TEST(LowerAsciiTest, LowersOnlyAToZOverTheWholeLength) {
  // '@', '[' and '`' are the neighbours of the letter ranges in ASCII and catch a bound that is
  // off by one. "QR" behind the NUL shows that the whole length is lowered.
  StrBuf buf(std::string_view("AZ@[`az\xC9\0QR", 11).data(), 11);
  LowerAscii(&buf);
  EXPECT_EQ(Str(buf), std::string("az@[`az\xC9\0qr", 11));
}

TEST(SetSubstitutedTest, ReplacesLeftToRightWithoutRescanning) {
  struct Row {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // The search goes on behind each replacement, or "a" to "aa" would never end. "aaa" with "aa"
  // matches at 0 and leaves one 'a', giving "ba"; "xyx" becomes "xyx" + "y" + "xyx".
  const Row rows[] = {
      {"a\nb\n", "\n", "\n\t", "a\n\tb\n\t"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abcabc", "bc", "", "aa"},
      {"abcabc", "bc", nullptr, "aa"},
      {"abc", "", "X", "abc"},
      {"abc", "zz", "X", "abc"},
      {"ab", "abc", "X", "ab"},
      {"", "a", "X", ""},
      {"xyx", "x", "xyx", "xyxyxyx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + row.pattern);
    StrBuf out("previous content");
    SetSubstituted(&out, row.text, row.pattern, row.replacement);
    EXPECT_EQ(Str(out), row.expected);
    EXPECT_EQ(out.Text()[out.Length()], '\0');
  }
}

TEST(SetSubstitutedTest, TextMayBeTheBuffersOwn) {
  StrBuf buf("one two one two one");
  SetSubstituted(&buf, buf, "one", "three");
  EXPECT_EQ(Str(buf), "three two three two three");
  // The view covers the "two" at offset 6 of the buffer about to be overwritten, so the text may
  // also be a part from its middle.
  SetSubstituted(&buf, StrPtr(buf.Text() + 6, 3), "w", "W");
  EXPECT_EQ(Str(buf), "tWo");
}

TEST(ChopLineEndTest, DropsOneNewlineThenOneCarriageReturn) {
  struct Row {
    const char* in;
    const char* expected;
  };
  // The order is fixed: in "a\n\r" the last byte is no newline, so only the carriage return goes
  // and "a\n" remains. In "a\r\r\n" the newline and one carriage return go, leaving "a\r".
  const Row rows[] = {
      {"a\r\n", "a"}, {"a\n\n", "a\n"}, {"a\n\r", "a\n"}, {"a\r", "a"},   {"a\r\r\n", "a\r"},
      {"\n", ""},     {"\r\n", ""},     {"", ""},         {"abc", "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    StrBuf buf(row.in);
    ChopLineEnd(&buf);
    EXPECT_EQ(Str(buf), row.expected);
    EXPECT_EQ(buf.Text()[buf.Length()], '\0');
  }
}

TEST(ReplaceEachCharTest, ReplacesUpToTheNul) {
  StrBuf buf("a/b/c");
  ReplaceEachChar(&buf, '/', '\\');
  EXPECT_EQ(Str(buf), "a\\b\\c");

  // The second '/' lies behind the NUL but inside the length, and must stay.
  StrBuf withNul(std::string_view("a/\0/", 4).data(), 4);
  ReplaceEachChar(&withNul, '/', '_');
  EXPECT_EQ(Str(withNul), std::string("a_\0/", 4));

  // This array has no NUL, so the length 2 is what stops the replacement before the third byte.
  char raw[] = {'x', 'x', 'x'};
  ReplaceEachChar(raw, 2, 'x', 'y');
  EXPECT_EQ(std::string(raw, 3), "yyx");
}

// --- SplitQuotedWords

TEST(SplitQuotedWordsTest, SplitsAtTheSeparatorWithDoubleQuoteGrouping) {
  struct Row {
    std::string text;
    char separator;
    int max;
    std::vector<std::string> words;
  };
  // In "\"a\"\"b\" c" the first quote opens, the doubled one gives a '"' and the last one closes,
  // so the word is a"b. A lone quote still starts a word, which stays empty. Runs of separators
  // give no empty words, and text left over once max is reached is ignored.
  const Row rows[] = {
      {"one \"two three\" four", ' ', 10, {"one", "two three", "four"}},
      {"a\"\"b", ' ', 10, {"a\"b"}},
      {"\"a\"\"b\" c", ' ', 10, {"a\"b", "c"}},
      {"\"\"", ' ', 10, {"\""}},
      {"\" \"", ' ', 10, {" "}},
      {"\"", ' ', 10, {""}},
      {"a b c d", ' ', 2, {"a", "b"}},
      {"a b", ' ', 0, {}},
      {"", ' ', 10, {}},
      {"   ", ' ', 10, {}},
      {"  a   b  ", ' ', 10, {"a", "b"}},
      {"a,,b,", ',', 10, {"a", "b"}},
      {"\"a,b\",c", ',', 10, {"a,b", "c"}},
      {"x,\"unterminated, rest", ',', 10, {"x", "unterminated, rest"}},
      {"ab\"cd ef\"gh ij", ' ', 10, {"abcd efgh", "ij"}},
      {"a b", ',', 10, {"a b"}},
      {std::string("a b\0c d", 7), ' ', 10, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    StrBuf out("old");
    // The entries start as null so that the last loop can tell whether the split wrote behind the
    // words it counted.
    char* words[16] = {};
    int count =
        SplitQuotedWords(&out, StrPtr(row.text.data(), static_cast<uint32_t>(row.text.size())),
                         words, row.max, row.separator);
    // A wrong count must stop the test here, because the loop below uses it to index row.words.
    ASSERT_EQ(count, static_cast<int>(row.words.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(words[i]), row.words[i]) << "word " << i;
      EXPECT_GE(words[i], out.Text());
      EXPECT_LT(words[i], out.Text() + out.Size());
    }
    for (int i = count; i < 16; ++i) EXPECT_EQ(words[i], nullptr);
  }
}

TEST(SplitQuotedWordsTest, TextMayBeTheOutputBuffer) {
  StrBuf buf("alpha \"beta gamma\"");
  char* words[4];
  // The words must point into the rewritten buffer, not into the text that was there before.
  ASSERT_EQ(SplitQuotedWords(&buf, buf, words, 4, ' '), 2);
  EXPECT_STREQ(words[0], "alpha");
  EXPECT_STREQ(words[1], "beta gamma");
}

// --- SplitCommandWords

TEST(SplitCommandWordsTest, SplitsAtBlanksWithBothQuotesAndMarksTheEnd) {
  struct Row {
    std::string text;
    int max;
    std::vector<std::string> words;
  };
  // Unlike SplitQuotedWords, "\"\"" is an empty word here and not a quote character. A quote of
  // the other kind inside a quoted word is plain text, as in "it's". After "abc" the opening quote
  // is used up as the separator, so the closing quote ends "def".
  const Row rows[] = {
      {"run 'a b' \tx", 10, {"run", "a b", "x"}},
      {"cmd \"x y\" 'z'", 10, {"cmd", "x y", "z"}},
      {"\"it's\" 'say \"hi\"'", 10, {"it's", "say \"hi\""}},
      {"\"\"", 10, {""}},
      {"a \"\" b", 10, {"a", "", "b"}},
      {"a\tb", 10, {"a", "b"}},
      {"  lead  trail  ", 10, {"lead", "trail"}},
      {"", 10, {}},
      {" \t ", 10, {}},
      {"a b c", 2, {"a", "b"}},
      {"a b", 0, {}},
      // The byte after a word is its separator, even a quote.
      {"abc'def'", 10, {"abc", "def"}},
      {"a\"b\"", 10, {"a", "b"}},
      // An opening quote without its close takes the rest of the line.
      {"run \"C:\\Program Files\\x", 10, {"run", "C:\\Program Files\\x"}},
      {"a 'b c", 10, {"a", "b c"}},
      {"a '", 10, {"a", ""}},
      {"'", 10, {""}},
      {std::string("a b\0c", 5), 10, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Error e;
    StrBuf out("old");
    char* words[16] = {};
    int count = SplitCommandWords(
        &out, StrPtr(row.text.data(), static_cast<uint32_t>(row.text.size())), words, row.max, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    ASSERT_EQ(count, static_cast<int>(row.words.size()));
    // This holds for rows without words too: words[0] is then the end mark and sits at the start
    // of out.
    EXPECT_EQ(words[0], out.Text());
    // Each word must start right behind the NUL of the one before. For "a b" the words start at
    // offsets 0 and 2, and the end mark is at 4.
    char* expectedEnd = out.Text();
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(words[i]), row.words[i]) << "word " << i;
      EXPECT_EQ(words[i], expectedEnd) << "word " << i << " follows the one before";
      expectedEnd = words[i] + row.words[i].size() + 1;
    }
    EXPECT_EQ(words[count], expectedEnd) << "the entry after the last word marks the end";
    EXPECT_LE(words[count], out.Text() + out.Size());
  }
}

TEST(SplitCommandWordsTest, TextMayBeTheOutputBuffer) {
  Error e;
  StrBuf buf("prog --flag 'two words'");
  // A max of 4 needs five entries, the fifth for the end mark.
  char* words[5];
  ASSERT_EQ(SplitCommandWords(&buf, buf, words, 4, &e), 3);
  EXPECT_STREQ(words[0], "prog");
  EXPECT_STREQ(words[1], "--flag");
  EXPECT_STREQ(words[2], "two words");
}

// --- ExtractRootName and DumpToDebug

TEST(ExtractRootNameTest, AppendsTheFirstComponentOfADepotPath) {
  struct Row {
    const char* in;
    const char* expected;
  };
  // The component counts only when a slash closes it, so "//depot" gives nothing. In "///x" the
  // closing slash follows at once and the name is empty.
  const Row rows[] = {
      {"//depot/main/x", "depot"},
      {"//depot/", "depot"},
      {"//depot", ""},
      {"/depot/x", ""},
      {"depot/x", ""},
      {"///x", ""},
      {"//", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    StrBuf out("root:");
    ExtractRootName(row.in, &out);
    EXPECT_EQ(Str(out), std::string("root:") + row.expected);
  }
  StrBuf self("//spec/x");
  // The source is also the output: the root is added behind the whole old text, "//spec/x" +
  // "spec".
  ExtractRootName(self, &self);
  EXPECT_EQ(Str(self), "//spec/xspec");
}

// Gathers the debug output in a string; each Emit adds to text_, so output that arrives in pieces
// is joined.
class RecordingSink : public DebugSink {
 public:
  void Emit() override { text_ += Buffer().ToString(); }
  std::string text_;
};

TEST(DumpToDebugTest, WritesPrintableBytesAndHexForTheRest) {
  struct Row {
    std::string in;
    const char* expected;
  };
  // The "%d %s" row shows that the text is never taken as a format. The blank and '~' are the two
  // ends of printable ASCII, and 0x1F and 0x7F lie just outside it.
  const Row rows[] = {
      {"a\x01\xe9", "a<01><e9>\n"},
      {"", "\n"},
      {"<x> %d %s", "<x> %d %s\n"},
      {std::string("\0\x7f\x1f ~", 5), "<00><7f><1f> ~\n"},
  };
  RecordingSink sink;
  // The previous sink is kept and put back at the end, because this one is a local object that is
  // gone after the test.
  DebugSink* old = DebugOut::SetThreadSink(&sink);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // text_ only grows, so each row has to start from an empty one.
    sink.text_.clear();
    DumpToDebug(StrPtr(row.in.data(), static_cast<uint32_t>(row.in.size())));
    EXPECT_EQ(sink.text_, row.expected);
  }
  DebugOut::SetThreadSink(old);
}

}  // namespace
