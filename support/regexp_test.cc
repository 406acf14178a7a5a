// Tests of the regular-expression engine: matching rules from a table of patterns and subjects, the
// patterns it refuses and why, the compiled program's layout and hints, group positions, the
// substring matcher, the options, a step bound on patterns that explode a plain backtracker, and a
// comparison with Python's re module over generated patterns.
#include "support/regexp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/messages/msgsupport.h"
#include "support/testing/oracle_test_util.h"

namespace {

using support::testing::Hex;
using support::testing::RunPython;

// The three alternatives are tried in order: a double-quoted word (group 1), a single-quoted one
// (group 2), a bare run (group 3). The quotes lie outside the groups, so the whole match is two
// bytes longer than a quoted word, and just one group takes part in a match.
constexpr const char* kSplitterPattern = "\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)";

// The message a failure leaves, as text; empty when none.
std::string ErrorText(const Error& e) { return e.Test() ? e.FmtText().ToString() : std::string(); }

// Spans of entry 0 and the groups after a successful Execute, -1 for a group that did not take
// part.
std::vector<std::pair<long, long>> Spans(const RegexProgram& p, const char* subject, int groups) {
  // The count is inclusive: for two groups the result has three entries, entry 0 being the whole
  // match. The subject must be the pointer Execute ran on, because the spans are pointer
  // differences.
  std::vector<std::pair<long, long>> spans;
  for (int i = 0; i <= groups; ++i) {
    const char* s = p.StartPos(i);
    const char* e = p.EndPos(i);
    spans.emplace_back(s ? s - subject : -1, e ? e - subject : -1);
  }
  return spans;
}

// With match false, or with the inverted option, start and end are both 0, because the offsets are
// checked in every row and not just after a match.
struct MatchRow {
  const char* pattern;
  int options;
  const char* subject;
  bool match;
  int64_t start;
  int64_t end;
};

// Each row compiles into a fresh matcher, so no row depends on an earlier one. An example of a
// later start winning: "((a|b)c)+d" on "acbcbd bcd" takes "acbc" from offset 0 but finds "b" where
// "d" must follow; the starts at 2 and 4 fail too, and offset 7 gives "bcd", 7 to 10.
TEST(RegexMatchTest, TableOfPatternsAndSubjects) {
  const MatchRow rows[] = {
      // Literals, the first place that matches wins.
      {"abc", 0, "xxabcabc", true, 2, 5},
      {"abc", 0, "ab", false, 0, 0},
      {"", 0, "xyz", true, 0, 0},
      {"", 0, "", true, 0, 0},
      // A repetition takes only the last byte of a literal.
      {"ab*", 0, "a", true, 0, 1},
      {"ab*", 0, "abbbc", true, 0, 4},
      {"ab+", 0, "a", false, 0, 0},
      {"ab?c", 0, "xac", true, 1, 3},
      {"ab?c", 0, "abbc", false, 0, 0},
      // Longest count first, then shorter ones.
      {"a*a", 0, "aaa", true, 0, 3},
      {"a*ab", 0, "aaab", true, 0, 4},
      {"x.*y", 0, "x1y2y3", true, 0, 5},
      {"[ab]*b", 0, "abab", true, 0, 4},
      // Alternatives in order: the first whose rest matches wins, not the longest.
      {"a|ab", 0, "ab", true, 0, 1},
      {"ab|a", 0, "ab", true, 0, 2},
      {"(a|ab)c", 0, "abc", true, 0, 3},
      {"x(|a)", 0, "xa", true, 0, 1},
      {"a\nb", 0, "xb", true, 1, 2},
      // Groups repeated as a whole.
      {"(ab)*", 0, "xyz", true, 0, 0},
      {"(ab)*c", 0, "ababc", true, 0, 5},
      {"(ab)+", 0, "xababx", true, 1, 5},
      {"x(ab)?y", 0, "xy xaby", true, 0, 2},
      {"(a|b)*c", 0, "abbac", true, 0, 5},
      {"((a|b)c)+d", 0, "acbcbd bcd", true, 7, 10},
      // "." is any byte but the end; a newline is an ordinary byte.
      {"a.c", 0, "a\nc", true, 0, 3},
      {"a.c", 0, "ac", false, 0, 0},
      {"^b", 0, "a\nb", false, 0, 0},
      {"a$", 0, "a\n", false, 0, 0},
      {"a$", 0, "ba", true, 1, 2},
      // Anchors hold wherever they stand.
      {"^abc", 0, "xabc", false, 0, 0},
      {"^abc", 0, "abcx", true, 0, 3},
      {"a^b", 0, "a^b", false, 0, 0},
      {"x|^b", 0, "bb", true, 0, 1},
      {"x|^b", 0, "cb", false, 0, 0},
      {"(^a|b)c", 0, "bcac", true, 0, 2},
      {"$", 0, "abc", true, 3, 3},
      // Sets.
      {"[]a]", 0, "]", true, 0, 1},
      {"[a-]", 0, "x-", true, 1, 2},
      {"[-a]", 0, "x-", true, 1, 2},
      {"[a-c]+", 0, "xxabcd", true, 2, 5},
      {"[^a-c]+", 0, "abxyz", true, 2, 5},
      {"[^]a]", 0, "]ab", true, 2, 3},
      {"[\\]", 0, "a\\b", true, 1, 2},
      {"[a-a]", 0, "ba", true, 1, 2},
      {"[a-c-e]+", 0, "xd-e", true, 1, 2},  // the second "-" starts a range from c
      {"[^a]", 0, "", false, 0, 0},
      {"[\x80-\xff]+", 0, "ab\xe9\xff.", true, 2, 4},
      // Escapes: ordinary bytes inside a literal, word edges on their own.
      {"\\.", 0, "a", false, 0, 0},
      {"\\.", 0, "x.y", true, 1, 2},
      {"a\\*b", 0, "aab a*b", true, 4, 7},
      {"a\\.*", 0, "a...", true, 0, 4},
      {"\\(a\\)", 0, "(a)", true, 0, 3},
      {"\\<ab", 0, "x ab", true, 2, 4},
      {"\\<ab", 0, "xab", false, 0, 0},
      {"\\<ab", 0, "ab", true, 0, 2},
      {"\\<ab", 0, "_ab -ab", true, 5, 7},
      {"ab\\>", 0, "abc ab", true, 4, 6},
      {"ab\\>", 0, "abc", false, 0, 0},
      {"\\>", 0, "ab", true, 2, 2},
      {"\\<\\>", 0, "ab", false, 0, 0},
      // A literal that must occur rules subjects out; matches still come from the first place.
      {"a*bcd", 0, "aaabcd", true, 0, 6},
      {"a*bcd", 0, "aaabc", false, 0, 0},
      {"x*ab", 0, "ab", true, 0, 2},
      // High bytes are ordinary.
      {"\xe9+", 0,
       "a\xe9\xe9"
       "b",
       true, 1, 3},
      // Options: case folding, inversion, fixed strings; other bits are ignored.
      {"abc", 0x20, "xABCx", true, 1, 4},
      {"ABC", 0x20, "xabcx", true, 1, 4},
      {"[a-c]+", 0x20, "xBcAd", true, 1, 4},
      {"abc", 0x30, "xABCx", false, 0, 0},
      {"abc", 0x10, "xyz", true, 0, 0},
      {"abc", 0x02, "xabc", true, 1, 4},
      {"a.c", 0x01, "abc xa.c", true, 5, 8},
      {"a.c", 0x01, "abc", false, 0, 0},
      {"", 0x01, "", true, 0, 0},
      {"", 0x01, "xy", true, 0, 0},
      {"", 0x21, "xy", false, 0, 0},
      {"a", 0x21, "", false, 0, 0},
      {"aBc", 0x21, "xxAbC", true, 2, 5},
      {"abd", 0x21, "abcabd", true, 3, 6},
      {"abc", 0x11, "abc", false, 0, 0},
      {"abc", 0x11, "xyz", true, 0, 0},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(std::string("pattern '") + row.pattern + "' options " +
                 std::to_string(row.options) + " subject '" + row.subject + "'");
    RegexMatcher m(row.options);
    Error e;
    m.Compile(row.pattern, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The same Error serves the compile and the match. Checking it again after Match separates an
    // honest "no match" from an engine failure, which also answers false.
    EXPECT_EQ(m.Match(row.subject, &e), row.match);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(m.MatchStart(), row.start);
    EXPECT_EQ(m.MatchEnd(), row.end);
  }
}

// The text is the engine's part alone; the test puts the message's fixed prefix before it.
struct RefuseRow {
  const char* pattern;
  const char* text;
};

// The texts tell neighbouring faults apart. "a**" is refused for the second operator itself,
// whereas in "(a*)*" the operators are apart but the group can match empty, so a repetition of it
// could go round without consuming a byte. "[ab-a]" fails because its range runs backwards from b
// to a, and the last two rows each open a tenth group.
TEST(RegexCompileTest, RefusedPatternsSayWhy) {
  const RefuseRow rows[] = {
      {"a**", "nested *?+"},
      {"a*?", "nested *?+"},
      {"(ab)+*", "nested *?+"},
      {"a??", "nested *?+"},
      {"(a*)*", "*+ operand could be empty"},
      {"(a|)+", "*+ operand could be empty"},
      {"^*", "*+ operand could be empty"},
      {"\\<+", "*+ operand could be empty"},
      {"(a?b?)*", "*+ operand could be empty"},
      {"*a", "?+* follows nothing"},
      {"a|+b", "?+* follows nothing"},
      {"(?a)", "?+* follows nothing"},
      {"[z-a]", "invalid [] range"},
      {"[ab-a]", "invalid [] range"},
      {"[abc", "unmatched []"},
      {"[]", "unmatched []"},
      {"[^", "unmatched []"},
      {"a\\", "trailing \\"},
      {"\\", "trailing \\"},
      {"(a)\\", "trailing \\"},
      {"a)", "unmatched ()"},
      {")", "unmatched ()"},
      {"(a", "unmatched ()"},
      {"((a)", "unmatched ()"},
      {"((((((((((a))))))))))", "too many ()"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
  };
  for (const RefuseRow& row : rows) {
    SCOPED_TRACE(row.pattern);
    Regex r(0);
    Error e;
    r.Compile(row.pattern, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgSupport::RegexError));
    // One failure must leave exactly one message, even when it arises deep inside nested groups
    // such as "((a)".
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(ErrorText(e), std::string("Regular expression error: ") + row.text);
    EXPECT_FALSE(r.Program().Compiled());

    // Without a program a match reports the missing program and answers false.
    Error me;
    // A second Error is needed here: the first already holds the compile failure, so it could not
    // show that Match reports the missing program by itself.
    EXPECT_FALSE(r.Match("aaa", &me));
    EXPECT_EQ(ErrorText(me), "Regular expression error: Null parameter");
  }
}

// Pins the message record itself. The other tests compare whole formatted texts, so a change to
// the prefix or to the %text% argument would break them as well.
TEST(RegexCompileTest, RecordIsAFailureWithOneArgument) {
  EXPECT_EQ(MsgSupport::RegexError.code, MakeErrorCode(E_FAILED, 1, 1, 0x1E, 1));
  EXPECT_STREQ(MsgSupport::RegexError.fmt, "Regular expression error: %text%");
}

// The two null inputs have different texts: a null pattern gives "NULL argument", a null subject
// "Null parameter". The latter is also what a match without a program reports.
TEST(RegexCompileTest, NullPatternAndNullSubject) {
  RegexProgram p;
  Error e;
  p.Compile(nullptr, &e);
  EXPECT_EQ(ErrorText(e), "Regular expression error: NULL argument");
  EXPECT_FALSE(p.Compiled());

  // A fresh Error for the same program: a failed compile must not stop the next one from
  // succeeding.
  Error e2;
  p.Compile("a", &e2);
  ASSERT_FALSE(e2.Test());
  EXPECT_FALSE(p.Execute(nullptr, &e2));
  EXPECT_EQ(ErrorText(e2), "Regular expression error: Null parameter");

  // The inverted option never turns a failure into a match.
  Regex inverted(0x10);
  // Inversion is applied to answers, not to failures. If a failed match were simply negated, an
  // inverted filter with a broken pattern would accept every subject.
  Error e3;
  inverted.Compile("(", &e3);
  ASSERT_TRUE(e3.Test());
  Error e4;
  EXPECT_FALSE(inverted.Match("x", &e4));
  EXPECT_TRUE(e4.Test());

  // Nor does a matcher never compiled.
  RegexMatcher none(0x10);
  Error e5;
  EXPECT_FALSE(none.Match("x", &e5));
  EXPECT_EQ(ErrorText(e5), "Regular expression error: Null parameter");
}

TEST(RegexCompileTest, NineGroupsCompileAndRecordTheirPositions) {
  RegexProgram p;
  Error e;
  p.Compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)", &e);
  ASSERT_FALSE(e.Test()) << ErrorText(e);
  // The leading "x" shifts the match by one, so group i covers exactly offsets i to i + 1 and the
  // loop below can use the group number as the expected offset.
  const char* subject = "xabcdefghi";
  ASSERT_TRUE(p.Execute(subject, &e));
  auto spans = Spans(p, subject, 9);
  EXPECT_EQ(spans[0], std::make_pair(1L, 10L));
  for (long i = 1; i <= 9; ++i) EXPECT_EQ(spans[i], std::make_pair(i, i + 1)) << i;
  // Positions are asked for by index, and an index just outside 0 to 9 on either side must give
  // null instead of reading past the slots.
  EXPECT_EQ(p.StartPos(10), nullptr);
  EXPECT_EQ(p.StartPos(-1), nullptr);
}

// Shows what a group holds after several passes. In "(a|b)*c" on "abc" group 1 first covers 0 to
// 1, then 1 to 2, and the last pass stays. A pass doesn't clear groups it skips: in "((a)|b)+" on
// "ab" the second pass takes "b", yet group 2 keeps 0 to 1 from the first.
TEST(RegexCompileTest, GroupsKeepTheirLastPassOnTheMatchingPath) {
  struct Row {
    const char* pattern;
    const char* subject;
    int groups;
    std::vector<std::pair<long, long>> spans;
  };
  const Row rows[] = {
      {"(a|b)*c", "abc", 1, {{0, 3}, {1, 2}}},
      {"((a)|b)+", "ab", 2, {{0, 2}, {1, 2}, {0, 1}}},
      {"(a)|(b)", "b", 2, {{0, 1}, {-1, -1}, {0, 1}}},
      {"(a*)b", "aab", 1, {{0, 3}, {0, 2}}},
      {"(a*)(a)", "aaa", 2, {{0, 3}, {0, 2}, {2, 3}}},
      {"x(ab)?y", "xy", 1, {{0, 2}, {-1, -1}}},
      // A tried and abandoned alternative leaves no trace.
      {"(ab)c|(a)b", "ab", 2, {{0, 2}, {-1, -1}, {0, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    RegexProgram p;
    Error e;
    p.Compile(row.pattern, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_TRUE(p.Execute(row.subject, &e));
    // Whole vectors are compared, so a group that took no part must be -1 on both sides; a stale
    // position from an abandoned path would show up here.
    EXPECT_EQ(Spans(p, row.subject, row.groups), row.spans);
  }
}

// Pins the exact bytes. A node is an opcode, a two-byte distance to the next node (high byte
// first), then any operand, and distance 0 means no next node. In "ab*" the branch at offset 1
// holds 16 and so links to the end node at 17; the literal at 4 holds 5 and links to the star at
// 9, which links by 8 to 17.
TEST(RegexProgramLayoutTest, NodesLinksAndOperands) {
  RegexProgram p;
  Error e;
  p.Compile("ab*", &e);
  ASSERT_FALSE(e.Test());
  // Check byte; branch (to end); exactly "a" (to star); star (to end) over exactly "b"; end.
  const unsigned char expected[] = {0x9C, 6, 0, 16, 8, 0,   5, 'a', 0, 10,
                                    0,    8, 8, 0,  0, 'b', 0, 0,   0, 0};
  // The expected string is built with an explicit length because the program contains zero bytes,
  // at which a plain C string would stop.
  EXPECT_EQ(p.ProgramBytes().ToString(),
            std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_EQ(p.FirstCharHint(), 'a');
  EXPECT_FALSE(p.Anchored());
  EXPECT_TRUE(p.MustString().Empty());

  // Two alternatives: two branches, each linking on; the operands link to the end; no hints.
  p.Compile("a|bc", &e);
  ASSERT_FALSE(e.Test());
  const unsigned char alternatives[] = {0x9C, 6, 0, 8, 8,   0,   14, 'a', 0, 6, 0,
                                        9,    8, 0, 6, 'b', 'c', 0,  0,   0, 0};
  EXPECT_EQ(p.ProgramBytes().ToString(),
            std::string(reinterpret_cast<const char*>(alternatives), sizeof alternatives));
  EXPECT_EQ(p.FirstCharHint(), 0);

  // A group: open 1, its own branch chain, close 1; a set's operand lists every member.
  p.Compile("([a-c])", &e);
  ASSERT_FALSE(e.Test());
  const unsigned char group[] = {0x9C, 6,   0,   19,  21, 0,  3, 6, 0, 10, 4, 0,
                                 7,    'a', 'b', 'c', 0,  31, 0, 3, 0, 0,  0};
  EXPECT_EQ(p.ProgramBytes().ToString(),
            std::string(reinterpret_cast<const char*>(group), sizeof group));
}

// Equal bytes are a stronger check than equal matches: the separator leaves no trace in the
// program. The second pair swaps the two separators inside a group.
TEST(RegexProgramLayoutTest, NewlineAndBarSeparateAlternativesAlike) {
  RegexProgram bar;
  RegexProgram newline;
  Error e;
  bar.Compile("a|b", &e);
  newline.Compile("a\nb", &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(bar.ProgramBytes().ToString(), newline.ProgramBytes().ToString());
  bar.Compile("(x|y\nz)", &e);
  newline.Compile("(x\ny|z)", &e);
  EXPECT_EQ(bar.ProgramBytes().ToString(), newline.ProgramBytes().ToString());
}

// A hint must hold for every possible match, which "abc|d" shows: it may start with "a" or "d", so
// it gets none. In these rows a must-string appears only where the pattern opens with a repeated
// atom and has a literal outside it. In "a*bc(x)de" the literals "bc" and "de" tie at two bytes
// and the later one is kept.
TEST(RegexProgramLayoutTest, HintsOnlyForASingleAlternative) {
  struct Row {
    const char* pattern;
    char first;
    bool anchored;
    const char* must;
  };
  const Row rows[] = {
      {"abc", 'a', false, ""},     {"^abc", 0, true, ""},           {"abc|d", 0, false, ""},
      {"a*bcd", 0, false, "bcd"},  {"a*bc(x)de", 0, false, "de"},  // equal lengths: the later one
      {"(ab)*cd", 0, false, "cd"}, {"[ab]+xyz.w", 0, false, "xyz"}, {"a?b", 0, false, "b"},
      {"a*", 0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    RegexProgram p;
    Error e;
    p.Compile(row.pattern, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(p.FirstCharHint(), row.first);
    EXPECT_EQ(p.Anchored(), row.anchored);
    EXPECT_EQ(p.MustString().ToString(), row.must);
  }
}

TEST(RegexProgramLayoutTest, ProgramSizeLimit) {
  // Each byte of a literal costs one program byte; the fixed part of "x...": check byte, branch,
  // exactly node and its NUL, end = 1 + 3 + 3 + 1 + 3 = 11 bytes.
  RegexProgram p;
  Error e;
  // Tests both sides of the limit: 32755 bytes of "x" plus the fixed 11 make 32766, the largest
  // program accepted; one more "x" makes 32767 and is refused.
  std::string fits(RegexProgram::kMaxProgram - 1 - 11, 'x');
  p.Compile(fits.c_str(), &e);
  EXPECT_FALSE(e.Test()) << ErrorText(e);
  EXPECT_EQ(p.ProgramBytes().Length(), static_cast<uint32_t>(RegexProgram::kMaxProgram - 1));

  std::string tooBig(RegexProgram::kMaxProgram - 11, 'x');
  Error e2;
  p.Compile(tooBig.c_str(), &e2);
  EXPECT_EQ(ErrorText(e2), "Regular expression error: regexp too big");
  EXPECT_FALSE(p.Compiled());

  // Ranges grow the program fastest: 130 sets of 255 members.
  std::string sets;
  // The range starts at 1 because a NUL would end the pattern. With the layout shown above a set
  // costs 3 bytes, its 255 members and a NUL, that is 259, and 130 of them need 33670 bytes. The
  // bytes must be compared as unsigned, or \xff would sort below \x01 and the range would be
  // refused as invalid.
  for (int i = 0; i < 130; ++i) sets += "[\x01-\xff]";
  Error e3;
  p.Compile(sets.c_str(), &e3);
  EXPECT_EQ(ErrorText(e3), "Regular expression error: regexp too big");
}

TEST(RegexCaseFoldingTest, PatternAndSubjectAreUpperCasedOffsetsUnchanged) {
  Regex r(0x20);
  Error e;
  r.Compile("\\<a[b-d]+x", &e);
  ASSERT_FALSE(e.Test());
  // Upper-casing runs over the raw pattern text, so the operators pass through unchanged and a
  // range keeps its shape: [b-d] becomes [B-D].
  EXPECT_EQ(r.Pattern().ToString(), "\\<A[B-D]+X");
  EXPECT_TRUE(r.Match("zz aBdCx", &e));
  EXPECT_EQ(r.MatchStart(), 3);
  EXPECT_EQ(r.MatchEnd(), 8);
  // Fails on the word edge, not on case: the "a" follows "z", so no word starts there.
  EXPECT_FALSE(r.Match("zzaBdx", &e));
  EXPECT_TRUE(r.Match("..AcX", &e));
  EXPECT_EQ(r.MatchStart(), 2);
  EXPECT_EQ(r.MatchEnd(), 5);
  EXPECT_FALSE(e.Test());

  // The fixed-string matcher keeps its pattern as given.
  RegexFixed f(0x20);
  // With the same option this matcher folds case without changing its stored pattern, so callers
  // of Pattern() get different text from the two matchers.
  f.Compile("aBc", &e);
  EXPECT_EQ(f.Pattern().ToString(), "aBc");
}

TEST(RegexOffsetsTest, ZeroBeforeAnyMatchAndAfterAFailedOne) {
  Regex r(0);
  Error e;
  // Offsets must read 0 after Compile alone, after a failed match, and after a recompile that
  // follows a successful match. Each of these could otherwise expose positions left from an
  // earlier subject.
  r.Compile("b+", &e);
  EXPECT_EQ(r.MatchStart(), 0);
  EXPECT_EQ(r.MatchEnd(), 0);
  ASSERT_TRUE(r.Match("abbc", &e));
  EXPECT_EQ(r.MatchStart(), 1);
  EXPECT_EQ(r.MatchEnd(), 3);
  EXPECT_FALSE(r.Match("xyz", &e));
  EXPECT_EQ(r.MatchStart(), 0);
  EXPECT_EQ(r.MatchEnd(), 0);
  ASSERT_TRUE(r.Match("abbc", &e));
  r.Compile("c", &e);
  EXPECT_EQ(r.MatchStart(), 0);

  RegexFixed f(0);
  f.Compile("bc", &e);
  ASSERT_TRUE(f.Match("abcd", &e));
  EXPECT_EQ(f.MatchStart(), 1);
  EXPECT_EQ(f.MatchEnd(), 3);
  EXPECT_FALSE(f.Match("xyz", &e));
  EXPECT_EQ(f.MatchEnd(), 0);
}

// Walks "run 'a b' x "q r"" the way a caller splits a line. Each match runs on the text left over,
// so its offsets count from there: the second subject starts with the space after "run", which is
// why its match starts at 1.
TEST(RegexMatcherUseTest, CommandLineSplitterWalk) {
  // The walk the command-line splitter makes: match, take the word, move past it and one byte.
  RegexMatcher m(0x02);
  Error e;
  m.Compile(kSplitterPattern, &e);
  ASSERT_FALSE(e.Test()) << ErrorText(e);
  // Bit 0x02 is none of the known options, so the engine must be chosen. The check comes first
  // because the loop casts the matcher to Regex without testing it.
  ASSERT_NE(dynamic_cast<Regex*>(m.Matcher()), nullptr);

  const std::string line = "run 'a b' x \"q r\"";
  struct Want {
    int64_t start, end;
    int group;
    const char* word;
  };
  const Want want[] = {{0, 3, 3, "run"}, {1, 6, 2, "a b"}, {1, 2, 3, "x"}, {1, 6, 1, "q r"}};
  size_t pos = 0;
  for (const Want& w : want) {
    SCOPED_TRACE(w.word);
    const char* at = line.c_str() + pos;
    ASSERT_TRUE(m.Match(at, &e));
    EXPECT_EQ(m.MatchStart(), w.start);
    EXPECT_EQ(m.MatchEnd(), w.end);
    // The shared interface gives only the whole match, quotes included; the bare word has to be
    // taken from the groups of the engine's program.
    const RegexProgram& p = static_cast<Regex*>(m.Matcher())->Program();
    ASSERT_NE(p.StartPos(w.group), nullptr);
    EXPECT_EQ(std::string(p.StartPos(w.group), p.EndPos(w.group)), w.word);
    for (int g = 1; g <= 3; ++g) {
      if (g != w.group) {
        EXPECT_EQ(p.StartPos(g), nullptr) << g;
      }
    }
    // Advances 3, 6, 2 and 6 bytes, 17 in all, which is the length of the line. The final match
    // therefore runs on the terminating NUL, an empty subject in which the bare-word alternative
    // finds no byte.
    pos += static_cast<size_t>(m.MatchEnd());
  }
  EXPECT_FALSE(m.Match(line.c_str() + pos, &e));
  EXPECT_FALSE(e.Test());
}

TEST(RegexMatcherUseTest, RecompileReplacesTheMatcher) {
  RegexMatcher m(0);
  Error e;
  m.Compile("a", &e);
  // This pointer is only tested against null: the next Compile replaces the matcher, so what
  // Matcher() returned must not be used after it.
  RegexBase* first = m.Matcher();
  ASSERT_NE(first, nullptr);
  m.Compile("b", &e);
  EXPECT_FALSE(m.Match("a", &e));
  EXPECT_TRUE(m.Match("b", &e));
  RegexMatcher f(0x01);
  // "(" is a refused pattern for the engine, so an untouched Error shows that the fixed-string
  // option bypasses the pattern syntax.
  f.Compile("(", &e);
  EXPECT_FALSE(e.Test());
  EXPECT_NE(dynamic_cast<RegexFixed*>(f.Matcher()), nullptr);
  EXPECT_TRUE(f.Match("a(b", &e));
  EXPECT_EQ(f.MatchStart(), 1);
}

// Patterns on which trying every way to split a run is exponential: the engine's step count stays
// polynomial in the subject length, and the answers are those a plain backtracker gives.
TEST(RegexLimitsTest, PathologicalPatternsStayPolynomial) {
  struct Row {
    const char* pattern;
    std::string subject;
    bool match;
    long start, end;
  };
  // Long enough that trying every split of the run cannot finish, yet the remembered search stays
  // small. The rows that match do so only past the run: "(a|aa)*c" finds its "c" at offset 401
  // with zero repetitions, after every start inside the run has failed.
  const int n = 400;
  const std::string as(n, 'a');
  const Row rows[] = {
      {"(a|aa)*c", as + "bc", true, n + 1, n + 2},
      {"(a|a)*b", as + "cb", true, n + 1, n + 2},
      {"(a+)+c", as + "bc", false, 0, 0},
      {"((a+)+)+c", as + "b c", false, 0, 0},
      {"(aa*)+c", as + "bc", false, 0, 0},
      {"^(.*)(.*)(.*)(.*)x$", as + "xb", false, 0, 0},
      {"^(a|b|ab)*c",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "ab";
         return s + "xc";
       }(),
       false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    RegexProgram p;
    Error e;
    p.Compile(row.pattern, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(p.Execute(row.subject.c_str(), &e), row.match);
    EXPECT_FALSE(e.Test());
    if (row.match) {
      EXPECT_EQ(p.StartPos(0) - row.subject.c_str(), row.start);
      EXPECT_EQ(p.EndPos(0) - row.subject.c_str(), row.end);
    }
    // Once failures are remembered, each node is run at most once per position: steps grow linearly
    // with the subject.
    const uint64_t positions = row.subject.size() + 1;
    // Each node takes at least three bytes, so the program length is a generous upper bound on the
    // number of nodes. The first 4096 steps are added because nothing is remembered during them
    // and they may repeat pairs.
    EXPECT_LE(p.Steps(), RegexProgram::kMemoAfterSteps + p.ProgramBytes().Length() * positions)
        << p.Steps();

    // The same search without remembering does not finish in a hundred times as many steps.
    RegexProgram plain;
    plain.Compile(row.pattern, &e);
    plain.SetMemoAfter(UINT64_MAX);
    // Must come after the first run, whose step count sets the budget. False below means that the
    // run gave up, also for the rows that do match, so LimitReached is what carries the check.
    plain.SetStepLimit(100 * p.Steps());
    EXPECT_FALSE(plain.Execute(row.subject.c_str(), &e));
    EXPECT_TRUE(plain.LimitReached());
  }
}

// Random patterns over a small grammar, written twice: in this engine's syntax and in Python's.
class PatternGenerator {
 public:
  // The fixed seed makes a failure repeatable: the sequence of std::mt19937 is set by the C++
  // standard.
  explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

  // Appends to both strings, so the caller passes empty ones. Both are written in step from the
  // same random draws, which keeps the groups in the same order and so under the same numbers.
  void Make(std::string* ours, std::string* python) {
    groups_ = 0;
    Alternation(0, ours, python);
  }

 private:
  // Plain remainder instead of std::uniform_int_distribution, whose results differ between
  // standard libraries and would give other patterns there. n must be positive.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void Alternation(int depth, std::string* ours, std::string* python) {
    // Three times in four there is a single alternative; otherwise one to three. With zero to
    // three pieces in each, empty alternatives and empty groups occur as well.
    int branches = 1 + (Pick(4) == 0 ? Pick(3) : 0);
    for (int b = 0; b < branches; ++b) {
      if (b > 0) {
        *ours += Pick(4) == 0 ? "\n" : "|";
        *python += "|";
      }
      int pieces = Pick(4);
      for (int i = 0; i < pieces; ++i) Piece(depth, ours, python);
    }
  }

  void Piece(int depth, std::string* ours, std::string* python) {
    Atom(depth, ours, python);
    // Half of the atoms get a repetition. Nothing here avoids operands that can match empty, so
    // some patterns are ones the engine refuses, and the callers must skip those.
    switch (Pick(6)) {
      case 0:
        *ours += '*';
        *python += '*';
        break;
      case 1:
        *ours += '+';
        *python += '+';
        break;
      case 2:
        *ours += '?';
        *python += '?';
        break;
      default:
        break;
    }
  }

  void Atom(int depth, std::string* ours, std::string* python) {
    // Each pair is one set in both syntaxes. They differ where Python needs an escape: a backslash
    // is an ordinary member here but must be doubled there.
    static const char* const kSets[][2] = {
        {"[ab]", "[ab]"},   {"[^a]", "[^a]"},   {"[a-c]", "[a-c]"}, {"[]a]", "[\\]a]"},
        {"[b-]", "[b\\-]"}, {"[^ _]", "[^ _]"}, {"[\\]", "[\\\\]"}, {"[a-bx]", "[a-bx]"}};
    // Kinds 13 to 15 open a group. From depth 3 on only 0 to 12 can be drawn, which ends the
    // recursion and nests groups at most three deep.
    int kind = Pick(depth < 3 ? 16 : 13);
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        static const char kLits[] = "abcab_ ";
        char c = kLits[Pick(7)];
        *ours += c;
        *python += c;
        break;
      }
      case 5:
        *ours += '.';
        *python += '.';
        break;
      case 6:
      case 7: {
        int s = Pick(8);
        *ours += kSets[s][0];
        *python += kSets[s][1];
        break;
      }
      // Wrapped in a non-capturing group, as are the other edges, so that a following repetition
      // applies to the whole translation and the group numbers stay aligned.
      case 8:
        *ours += '^';
        *python += "(?:\\A)";
        break;
      // Python's own "$" also matches before a final newline; \Z holds at the very end only, as
      // "$" does here.
      case 9:
        *ours += '$';
        *python += "(?:\\Z)";
        break;
      case 10:
        *ours += "\\<";
        *python += "(?:(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
        break;
      // Only the next byte is tested, not whether a word byte comes before. The end of the subject
      // qualifies as well, since the lookahead finds no word byte there.
      case 11:
        *ours += "\\>";
        *python += "(?:(?![A-Za-z0-9_]))";
        break;
      case 12:
        *ours += "\\.";
        *python += "\\.";
        break;
      default:
        *ours += '(';
        *python += '(';
        ++groups_;
        Alternation(depth + 1, ours, python);
        *ours += ')';
        *python += ')';
        break;
    }
  }

  std::mt19937 rng_;
  int groups_ = 0;
};

struct Case {
  std::string ours, python, subject;
  bool fold;
};

TEST(RegexReferenceTest, AgreesWithPythonsReOnGeneratedPatterns) {
  PatternGenerator gen(20240611);
  std::mt19937 rng(7);
  std::vector<Case> cases;
  int refused = 0;
  static const char kSubjectBytes[] = "aabbc_ .AB";
  // Each accepted pattern adds six cases, so the loop ends after 1000 accepted patterns.
  while (cases.size() < 6000) {
    std::string ours, python;
    gen.Make(&ours, &python);
    RegexProgram p;
    Error e;
    p.Compile(ours.c_str(), &e);
    if (e.Test()) {
      ++refused;
      continue;
    }
    for (int k = 0; k < 6; ++k) {
      std::string subject;
      int len = static_cast<int>(rng() % 13);
      for (int i = 0; i < len; ++i) subject += kSubjectBytes[rng() % 10];
      // The sixth subject of each pattern is matched with case folding, the other five without.
      cases.push_back(Case{ours, python, subject, k == 5});
    }
  }

  std::string input;
  // One line per case. The reference must answer line by line in the same order, because the
  // replies are paired with the cases by position alone.
  for (const Case& c : cases)
    input += std::string(c.fold ? "i" : "-") + " " + Hex(c.python) + " " + Hex(c.subject) + "\n";
  std::string output = RunPython("regexp_oracle.py", input);
  ASSERT_FALSE(output.empty()) << "the Python reference did not run";

  std::istringstream lines(output);
  std::string line;
  int compared = 0, matched = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // "E" gives no answer to compare, so the case is left out of the counts; the minimum on
    // compared below keeps such cases from emptying the test.
    if (line == "E") continue;
    SCOPED_TRACE("pattern '" + c.ours + "' subject '" + c.subject + "'" +
                 (c.fold ? " folded" : ""));
    Regex r(c.fold ? RegexMatcher::kIgnoreCase : 0);
    Error e;
    r.Compile(c.ours.c_str(), &e);
    ASSERT_FALSE(e.Test());
    bool found = r.Match(c.subject.c_str(), &e);
    ASSERT_FALSE(e.Test());
    ++compared;
    if (line == "N") {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << line;
    ++matched;
    std::istringstream spans(line);
    std::vector<long> want;
    for (long v; spans >> v;) want.push_back(v);
    const RegexProgram& p = r.Program();
    // With folding the engine runs on an upper-cased copy, so its pointers don't point into
    // c.subject. Stepping back from the match start by its offset gives the start of whichever
    // text was used.
    const char* base = p.StartPos(0) - r.MatchStart();
    // The line holds a start and an end for entry 0 and then for each group: six numbers mean two
    // groups.
    int groups = static_cast<int>(want.size() / 2) - 1;
    auto got = Spans(p, base, groups);
    for (int g = 0; g <= groups; ++g) {
      EXPECT_EQ(got[g].first, want[2 * g]) << "group " << g;
      EXPECT_EQ(got[g].second, want[2 * g + 1]) << "group " << g;
    }
  }
  // The generator must exercise both answers and most patterns must be taken.
  EXPECT_GT(compared, 5000);
  EXPECT_GT(matched, 1000);
  EXPECT_GT(compared - matched, 1000);
  EXPECT_LT(refused, 3000);
}

// Remembering failures must never change an answer or a group position.
TEST(RegexReferenceTest, RememberingFailuresChangesNoAnswer) {
  PatternGenerator gen(99);
  std::mt19937 rng(3);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string ours, python;
    gen.Make(&ours, &python);
    RegexProgram plain, remembering;
    Error e;
    plain.Compile(ours.c_str(), &e);
    if (e.Test()) continue;
    remembering.Compile(ours.c_str(), &e);
    // One side never remembers and the other does so from the first step, so even short subjects,
    // which would not reach the default threshold, exercise the memory.
    plain.SetMemoAfter(UINT64_MAX);
    plain.SetStepLimit(2000000);
    remembering.SetMemoAfter(0);
    std::string subject;
    int len = static_cast<int>(rng() % 30);
    for (int k = 0; k < len; ++k) subject += "aabbc_ ."[rng() % 8];
    bool a = plain.Execute(subject.c_str(), &e);
    // A run that gave up answers false without having decided anything, so it can't be compared.
    if (plain.LimitReached()) continue;
    bool b = remembering.Execute(subject.c_str(), &e);
    ASSERT_FALSE(e.Test());
    SCOPED_TRACE("pattern '" + ours + "' subject '" + subject + "'");
    ASSERT_EQ(a, b);
    ++compared;
    if (a) {
      // All nine groups are compared whatever the pattern has; groups that took no part are -1 on
      // both sides.
      EXPECT_EQ(Spans(plain, subject.c_str(), 9), Spans(remembering, subject.c_str(), 9));
    }
  }
  EXPECT_GT(compared, 1000);
}

TEST(RegexLimitsTest, StepLimitGivesUpWithoutAnError) {
  RegexProgram p;
  Error e;
  // Sixty "a" can be split into ones and twos in about 2.5 trillion ways, so without remembering
  // the search is sure to reach 1000 steps before it gets to the "c" at offset 61.
  p.Compile("(a|aa)*c", &e);
  p.SetMemoAfter(UINT64_MAX);
  p.SetStepLimit(1000);
  std::string subject(60, 'a');
  subject += "bc";
  EXPECT_FALSE(p.Execute(subject.c_str(), &e));
  EXPECT_TRUE(p.LimitReached());
  EXPECT_FALSE(e.Test());
  // The settings stay with the program from one Execute to the next, so both are put back before
  // the same object is run again. The second run must also clear LimitReached.
  p.SetStepLimit(0);
  p.SetMemoAfter(RegexProgram::kMemoAfterSteps);
  EXPECT_TRUE(p.Execute(subject.c_str(), &e));
  EXPECT_FALSE(p.LimitReached());
}

}  // namespace
