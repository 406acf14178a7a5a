// Tests of command lines: splitting by the run-time rules, quoting and joining, and joined
// arguments splitting back unchanged. What a real child receives is tested with the runner.
#include "support/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ToVector(const StrArray& a) {
  std::vector<std::string> v;
  for (int i = 0; i < a.Size(); ++i) v.push_back(a.At(i)->ToString());
  return v;
}

// SplitCommandLine appends to the array without clearing it, so each call starts from a fresh one;
// a line of blanks returns before adding anything and gives an empty vector.
std::vector<std::string> SplitLine(const std::string& line) {
  StrArray a;
  SplitCommandLine(StrPtr(line.data(), static_cast<uint32_t>(line.size())), &a);
  return ToVector(a);
}

}  // namespace

// The first cut needs a blank followed by '-', '+', '/' or the end of the text. In "a b -c" the
// first blank precedes 'b' and is passed over, so "a b" stays whole. After the cut each blank
// separates: "-x  a" gives "-x", an empty piece and "a".
TEST(CommandArgsTest, AddSplitKeepsTheProgramPathWholeAndCutsTheRestAtEveryBlank) {
  struct Row {
    const char* text;
    std::vector<std::string> pieces;
  } rows[] = {
      {"C:\\Program Files\\tool.exe -x a b", {"C:\\Program Files\\tool.exe", "-x", "a", "b"}},
      {"my editor file.txt", {"my editor file.txt"}},
      {"vi /tmp/f", {"vi", "/tmp/f"}},
      {"merge +3 a", {"merge", "+3", "a"}},
      {"tool -x  a", {"tool", "-x", "", "a"}},
      {"tool -x ", {"tool", "-x", ""}},
      {"tool ", {"tool", ""}},
      {"a b -c", {"a b", "-c"}},
      {"", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    CommandArgs args;
    args.AddSplit(row.text);
    std::vector<std::string> got;
    for (int i = 0; i < args.Count(); ++i) got.push_back(args.At(i)->ToString());
    EXPECT_EQ(got, row.pieces);
  }
}

TEST(CommandArgsTest, JoinQuotesOnlyTheArgumentsThatNeedIt) {
  CommandArgs args;
  args.AddText("a b");
  args.AddText("c");
  StrBuf line;
  EXPECT_EQ(args.Join(&line), "\"a b\" c");

  CommandArgs tricky;
  // Takes the program's place, so the words after it get the escaping rules; as the first
  // argument, a word with quotes would lose them.
  tricky.AddText("plain");
  tricky.AddText("");
  tricky.AddText("say \"hi\"");
  tricky.AddText("C:\\dir with blank\\");
  tricky.AddText("back\\slash");
  tricky.AddText("tab\there");
  // Join clears the buffer, so the line from above leaves nothing behind. The directory needs
  // quotes for its blanks, which doubles its last backslash; back\slash needs none and is written
  // as it stands.
  EXPECT_EQ(tricky.Join(&line),
            "plain \"\" \"say \\\"hi\\\"\" \"C:\\dir with blank\\\\\" back\\slash \"tab\there\"");
}

TEST(CommandArgsTest, AppendQuotedArgWrapsEveryWordUnlessItIsQuotedAlready) {
  StrBuf line;
  AppendQuotedArg(&line, "prog");
  AppendQuotedArg(&line, "\"kept as written\"");
  // Does not begin with a quote, so it is wrapped and its inner quote escaped, unlike the word
  // before it.
  AppendQuotedArg(&line, "a\"b");
  EXPECT_EQ(line, "\"prog\" \"kept as written\" \"a\\\"b\"");

  // The program's name knows no escapes: a trailing backslash stays single.
  StrBuf program;
  AppendQuotedArg(&program, "C:\\dir\\");
  // The line is no longer empty, so the same word now follows the argument rules and its last
  // backslash is doubled before the closing quote.
  AppendQuotedArg(&program, "C:\\dir\\");
  EXPECT_EQ(program, "\"C:\\dir\\\" \"C:\\dir\\\\\"");
  EXPECT_EQ(SplitLine(program.ToString()), (std::vector<std::string>{"C:\\dir\\", "C:\\dir\\"}));

  // Unlike Join, this path quotes every piece, even "-x", which holds no blank.
  StrBuf split;
  AppendSplitCommand(&split, "C:\\Program Files\\tool.exe -x a");
  EXPECT_EQ(split, "\"C:\\Program Files\\tool.exe\" \"-x\" \"a\"");
}

// Backslashes count only before a quote. Two of them and a quote give one backslash and toggle
// quoting; three give one backslash and a literal quote. In the row with "C:\dir\" x the single
// backslash makes the quote literal, so quoting never closes and x joins the argument.
TEST(CommandArgsTest, SplitFollowsTheRunTimeRules) {
  struct Row {
    const char* line;
    std::vector<std::string> argv;
  } rows[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\ta  \t b  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" y", {"C:\\Program Files\\x.exe", "y"}},
      {"C:\\dir\\\"with quote\" y", {"C:\\dir\\with quote", "y"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p a\\b", {"p", "a\\b"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"a\\\\\"", {"p", "a\\"}},
      {"p \"C:\\dir\\\" x", {"p", "C:\\dir\" x"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"unclosed quote", {"p", "unclosed quote"}},
      {"p trailing\\", {"p", "trailing\\"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(SplitLine(row.line), row.argv);
  }
}

TEST(CommandArgsTest, SplitStopsAtTheFirstNul) {
  const char line[] = "p a\0b";
  StrArray a;
  // The length covers all five bytes, NUL and 'b' included, so it is the splitter that must stop
  // after three.
  SplitCommandLine(StrPtr(line, sizeof line - 1), &a);
  EXPECT_EQ(ToVector(a), (std::vector<std::string>{"p", "a"}));
}

TEST(CommandArgsTest, JoinedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> words = {
      "",        " ",          "a b",      "\"",       "\\",
      "\\\\",    "a\\",        "a b\\",    "a b\\\\",  "\\\"",
      "x\"y\"z", "\"quoted\"", "tab\tsep", "a\\\\\"b", "ends with quote\"",
  };
  CommandArgs args;
  // The program holds no quote, since Join would drop it and the comparison below would fail.
  args.AddText("my tools\\prog dir\\");
  for (const std::string& w : words) args.AddText(w.c_str());
  StrBuf line;
  args.Join(&line);
  std::vector<std::string> expected = {"my tools\\prog dir\\"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(SplitLine(line.ToString()), expected) << line.Text();
}

TEST(CommandArgsTest, AnEscapedValueStaysOneArgumentWhateverItHolds) {
  // Values a peer could choose to break out of their argument: leading quotes (which
  // AppendQuotedArg would take as already quoted), blanks, trailing backslashes, quote runs.
  const char* values[] = {"\"a\" b c", "x y", "dir\\", "\\\"", "", "a\"\"b", "\t"};
  for (const char* v : values) {
    StrBuf line("prog --name=");
    AppendEscapedArg(&line, v);
    // Shows that the value closed its own quotes: if quoting were still open, this word would run
    // into the value.
    line.Append(" tail");
    EXPECT_EQ(SplitLine(line.ToString()),
              (std::vector<std::string>{"prog", std::string("--name=") + v, "tail"}))
        << line.Text();
  }
}
