// Tests of the message markup: literals, quoted spans, variables, bracket groups with and without
// alternatives, and malformed markup copied through.
#include "support/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/strbufdict.h"

namespace {

std::string Expand(const std::string& format, StrDict* dict) {
  StrBuf out;
  AppendMarkupExpanded(&out, StrPtr(format.data(), static_cast<uint32_t>(format.size())), dict);
  EXPECT_EQ(out.Text()[out.Length()], '\0');
  return out.ToString();
}

struct Row {
  const char* format;
  const char* want;
};

class MarkupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_.Store("user", "bob");
    vars_.Store("host", "h1");
    vars_.Store("empty", "");
    vars_.Store("n", "7");
    vars_.Store("pct", "50%");
  }
  void Check(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.format);
      EXPECT_EQ(Expand(r.format, &vars_), r.want);
    }
  }
  StrBufDict vars_;
};

TEST_F(MarkupTest, LiteralsPercentsAndQuotedSpans) {
  Check({
      {"", ""},
      {"plain text", "plain text"},
      {"100%% sure", "100% sure"},
      {"%%%%", "%%"},
      {"%'50%'%", "50%"},
      {"a %'%user%'% b", "a %user% b"},
      {"%'[x %user%|y]'%", "[x %user%|y]"},
      {"%''%", ""},
      {"'%'login'%' not necessary", "'login' not necessary"},
      {"%'it's'% %user%", "it's bob"},
      // A variable's value is never markup itself.
      {"%pct% done", "50% done"},
  });
}

TEST_F(MarkupTest, Variables) {
  Check({
      {"%user%", "bob"},
      {"x%missing%y", "xy"},
      {"%user%@%host%", "bob@h1"},
      {"[%empty%]", ""},
      // "%!%" is an argument slot that stores nothing; as text it prints nothing.
      {"%!%%n% files", "7 files"},
  });
}

TEST_F(MarkupTest, BracketGroups) {
  const char* login = "'%'login'%' not necessary, no password set for [user %user%|this user].";
  Check({
      {login, "'login' not necessary, no password set for user bob."},
      {"[ for host %host%|s]", " for host h1"},
      {"[ for host %missing%|s]", "s"},
      {"[ for host %empty%|s]", "s"},
      {"[(%missing%)]", ""},
      {"[(%user%)] and [(%missing%)] end", "(bob) and  end"},
      {"lead [<%user%>] tail", "lead <bob> tail"},
      // Only the group's first variable is expanded; the rest of it is literal.
      {"[a %user% %host%|b]", "a bob %host%"},
      {"[a %missing% %host%|b %host%]", "b %host%"},
      // The alternative starts after the first '|' that follows the variable.
      {"[x|y %user% z|w|v]", "x|y bob z"},
      {"[x|y %missing% z|w|v]", "w|v"},
  });
}

TEST_F(MarkupTest, MalformedMarkupIsCopiedFromTheStartOfItsElement) {
  Check({
      // A complete bracket pair before the variable and no ']' after it.
      {"Size [x] and then %n%", "Size [x] and then %n%"},
      {"%user% Size [x] and then %n%", "bob Size [x] and then %n%"},
      {"%user% then %unterminated", "bob then %unterminated"},
      {"trailing %", "trailing %"},
      {"%user% %'never closed", "bob %'never closed"},
      {"%user% %'closed only by a quote'", "bob %'closed only by a quote'"},
      {"[open %user% never closed", "[open %user% never closed"},
      {"ok %n% [grp %user%", "ok 7 [grp %user%"},
  });
}

TEST_F(MarkupTest, NamesAreLookedUpByTheirFirst63Bytes) {
  const std::string name63(63, 'v');
  vars_.Store(name63.c_str(), "long");
  EXPECT_EQ(Expand("%" + name63 + "%", &vars_), "long");
  EXPECT_EQ(Expand("%" + name63 + "extra%", &vars_), "long");
  EXPECT_EQ(Expand("%" + name63.substr(1) + "%", &vars_), "");
}

TEST_F(MarkupTest, WorksWithoutADictionaryAndAppends) {
  StrBuf out("keep:");
  AppendMarkupExpanded(&out, "a %x% [b %y%|c] 10%%", nullptr);
  EXPECT_EQ(out.ToString(), "keep:a  c 10%");
}

TEST_F(MarkupTest, StopsAtTheFormatsLengthNotItsNul) {
  // A view cut in the middle of a variable: the rest of the bytes are never looked at.
  const char text[] = "abc %user% def";
  EXPECT_EQ(Expand(std::string(text, 7), &vars_), "abc %us");
  EXPECT_EQ(Expand(std::string("a\0%user%", 8), &vars_), std::string("a\0bob", 5));
}

TEST(MarkupUnquotedTest, QuotedSpansLoseTheirMarksAndTheRestStays) {
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"'%'login'%' not necessary for [user %user%|this user].",
       "'login' not necessary for [user %user%|this user]."},
      {"%'50%'% and 100%% and %n%", "50% and 100%% and %n%"},
      // A variable whose name starts with a quote is not a quoted span.
      {"%a%'b'%", "%a%'b'%"},
      {"x %'unclosed", "x %'unclosed"},
      {"x %unclosed", "x %unclosed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    StrBuf out;
    AppendMarkupUnquoted(&out, r.format);
    EXPECT_EQ(out.ToString(), r.want);
  }
}

// The scanner every reader of the markup shares: the kind of the next element, where it opens, its
// body and where scanning goes on, all inside the given range.
TEST(MarkupElementTest, FindsTheNextElementInsideTheRange) {
  using K = MarkupElement;
  struct Case {
    std::string text;
    MarkupElement::Kind kind;
    int pct;  // offsets into the text; -1 for the end of the range
    std::string body;
    int next;
  };
  const Case cases[] = {
      {"plain", K::kEnd, -1, "", -1},       {"", K::kEnd, -1, "", -1},
      {"ab%%c", K::kPercent, 2, "", 4},     {"x%'a%b'%y", K::kQuoted, 1, "a%b", 8},
      {"%''%", K::kQuoted, 0, "", 4},       {"a %name% b", K::kVariable, 2, "name", 8},
      {"%!%", K::kVariable, 0, "!", 3},     {"a %'never closed'", K::kUnclosed, 2, "", -1},
      {"a %open", K::kUnclosed, 2, "", -1}, {"end %", K::kUnclosed, 4, "", -1},
      {"%'", K::kUnclosed, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text.data();
    const char* end = p + c.text.size();
    MarkupElement el = NextMarkupElement(p, end);
    EXPECT_EQ(el.kind, c.kind);
    EXPECT_EQ(el.pct, c.pct < 0 ? end : p + c.pct);
    EXPECT_EQ(el.next, c.next < 0 ? end : p + c.next);
    if (c.kind == K::kQuoted || c.kind == K::kVariable) {
      EXPECT_EQ(std::string(el.body, el.bodyEnd), c.body);
    }
  }
  // The range ends the scan even where the bytes go on.
  const char text[] = "ab %var% cd";
  EXPECT_EQ(NextMarkupElement(text, text + 6).kind, MarkupElement::kUnclosed);
  EXPECT_EQ(NextMarkupElement(text, text + 3).kind, MarkupElement::kEnd);
}

}  // namespace
