// The form lexer token by token: tags, word and line values, quotes, text blocks, comments, errors
// and line numbers, and the "spec" trace of its steps.
#include "files/spec/specformlexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

// Reads the whole text: after a tag the values are read with the row's valueMode, otherwise with
// 0. Each token is "result:text" (text as in out; empty for 5), the line after each token is
// appended as "@line" when asked, and an error ends with its messages.
std::string TokensRead(const StrPtr& text, int valueMode, bool lines, bool stepwise) {
  SpecFormLexer lexer(text);
  lexer.SetStepwise(stepwise);
  StrBuf out;
  Error e;
  std::string got;
  int mode = 0;
  for (int steps = 0; steps < 40; ++steps) {
    out.Clear();
    const int r = lexer.Next(mode, &out, &e);
    if (!got.empty()) got += " ";
    got += std::to_string(r) + ":";
    if (r != SpecFormLexer::kValuesDone) got += "[" + out.ToString() + "]";
    if (lines) got += "@" + std::to_string(lexer.Line());
    if (r == SpecFormLexer::kTag) mode = valueMode;
    if (r == SpecFormLexer::kValuesDone || (valueMode && r == SpecFormLexer::kValue)) mode = 0;
    if (r == SpecFormLexer::kEnd) break;
  }
  if (e.Test()) got += " !" + std::string(e.FmtText().Text());
  return got;
}

// TokensRead as the lexer reads by default, passing runs of bytes at once; every case also holds
// that reading against the byte-by-byte one, line numbers included.
std::string Tokens(const StrPtr& text, int valueMode, bool lines = false) {
  const std::string byRuns = TokensRead(text, valueMode, true, false);
  EXPECT_EQ(byRuns, TokensRead(text, valueMode, true, true)) << "text: " << text.Text();
  return TokensRead(text, valueMode, lines, false);
}

TEST(SpecFormLexerTest, TokensOfTagsAndLineValues) {
  struct Row {
    const char* text;
    const char* tokens;
  };
  const Row rows[] = {
      {"", "0:[]"},
      {"Owner:\tbob  \n", "1:[Owner] 2:[bob] 5: 0:[]"},
      {"  Owner:bob", "1:[Owner] 2:[bob] 5: 0:[]"},
      {"Owner:\n\tbob\n\tjoe x\n", "1:[Owner] 2:[bob] 2:[joe x] 5: 0:[]"},
      {"A: a:b c\r\nB:\n", "1:[A] 2:[a:b c] 5: 1:[B] 5: 0:[]"},
      // Quotes keep blanks and '#', and may run over line ends; the value keeps its quotes.
      {"Owner: \"a b\" # x\n", "1:[Owner] 2:[\"a b\"] 5: 0:[]"},
      {"Owner: x\"a # b\"y\n", "1:[Owner] 2:[x\"a # b\"y] 5: 0:[]"},
      {"Owner: \"a\nNext: b\" c\n", "1:[Owner] 2:[\"a\nNext: b\" c] 5: 0:[]"},
      // Comments: "##" ones reach the caller, others are dropped.
      {"# head\n## kept\nA: x ## tail\n\t## own\n\ty # gone\n",
       "3:[## kept] 1:[A] 2:[x] 3:[## tail] 4:[## own] 2:[y] 5: 0:[]"},
      {"A: ## on tag line\n\tx\n", "1:[A] 4:[## on tag line] 2:[x] 5: 0:[]"},
      {"A:\n\tx\n\n## first column\nB: y\n",
       "1:[A] 2:[x] 4:[## first column] 5: 1:[B] 2:[y] 5: 0:[]"},
      // A non-blank byte in the first column ends the field's values.
      {"A:\n\tx\n\"B\":\n", "1:[A] 2:[x] 5: 1:[\"B\"] 5: 0:[]"},
      // Errors: blanks or '#' in a tag, a ':' where a tag or value line should start, a line end
      // before the value of a last tag, an unclosed quote.
      {"Own er: x\n", "0:[Own] !Syntax error in 'Own'."},
      {"Owner#: x\n", "0:[Owner] !Syntax error in 'Owner'."},
      {":x\n", "0:[] !Syntax error in ''."},
      {"A:\n\tx\n:y\n", "1:[A] 2:[x] 0:[] !Syntax error in ''."},
      {"A:", "1:[A] 0:[] !Syntax error in ''."},
      {"A:\n\t", "1:[A] 0:[] !Syntax error in ''."},
      {"A: \"x y\nB: z\n", "1:[A] 0:[\"x y] !No matching end quote in '\"x y'."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Tokens(row.text, 0), row.tokens);
  }
}

TEST(SpecFormLexerTest, ANulEndsTheText) {
  const char text[] = "A: x\n\0B: y\n";
  EXPECT_EQ(Tokens(StrPtr(text, sizeof(text) - 1), 0), "1:[A] 2:[x] 5: 0:[]");
}

TEST(SpecFormLexerTest, TextBlocks) {
  struct Row {
    const char* text;
    const char* tokens;
  };
  const Row rows[] = {
      // One leading blank removed, further blanks and inner blank lines kept, trailing blank
      // lines dropped, every line ended.
      {"D:\n\tline one\n\n\t  indented\n\n", "1:[D] 2:[line one\n\n  indented\n] 0:[]"},
      {"D: first\n\tsecond  \n\tthird", "1:[D] 2:[first\nsecond  \nthird\n] 0:[]"},
      {"D:\n\t# not a comment\n\t\"quoted\nE: x\n",
       "1:[D] 2:[# not a comment\n\"quoted\n] 1:[E] 2:[x\n] 0:[]"},
      {"D:\n\nE: x\n", "1:[D] 2:[] 1:[E] 2:[x\n] 0:[]"},
      {"D:\n\t  \n\tx\n", "1:[D] 2:[\nx\n] 0:[]"},
      // A first-column comment inside a block: a plain one becomes a blank line, a "##" one is
      // handed out on its own.
      {"D:\n\ta\n# c\n\tb\n", "1:[D] 2:[a\n\nb\n] 0:[]"},
      {"D:\n\ta\n## c\n", "1:[D] 4:[## c] 2:[] 0:[]"},
      {"D:", "1:[D] 0:[] !Syntax error in ''."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Tokens(row.text, 1), row.tokens);
  }
}

TEST(SpecFormLexerTest, LineNumbersFollowTheLinesLeft) {
  EXPECT_EQ(Tokens("A:\tx\n\n\tB\nC:\n\tline\n\n", 0, true),
            "1:[A]@1 2:[x]@1 2:[B]@3 5:@4 1:[C]@4 2:[line]@5 5:@7 0:[]@7");
  EXPECT_EQ(Tokens("A: \"x\n\ny", 0, true), "1:[A]@1 0:[\"x]@3 !No matching end quote in '\"x'.");
  SpecFormLexer lexer("A:\n\tx\n\ty\n");
  StrBuf out;
  Error e;
  for (int i = 0; i < 3; ++i) lexer.Next(0, &out, &e);
  lexer.ReportLine(&e);
  EXPECT_STREQ(e.FmtText().Text(), "Error detected at line 3.");
}

class LineSink : public DebugSink {
 public:
  void Emit() override { text += Buffer().ToString(); }
  std::string text;
};

TEST(SpecFormLexerTest, TracesEachStepAtLevelFive) {
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    LineSink sink;
    DebugSink* old = DebugOut::SetThreadSink(&sink);
    TunableTable::SetThreadOverride(kDebugSpec, level);
    SpecFormLexer lexer("A:\"b\"\n");
    StrBuf out;
    Error e;
    lexer.Next(0, &out, &e);
    lexer.Next(0, &out, &e);
    TunableTable::SetThreadOverride(kDebugSpec, -1);
    DebugOut::SetThreadSink(old);
    EXPECT_EQ(sink.text, level < 5 ? ""
                                   : "x[START][*] -> save start\n"
                                     "x[TAG][:] -> return tag\n"
                                     "x[tTAGV][\"] -> save start\n"
                                     "x[QUOTE][*] -> advance\n"
                                     "x[QUOTE][\"] -> advance\n"
                                     "x[tVAL][nl] -> return value\n");
  }
}

}  // namespace
