// Mapping lines written by scripts: the one-line split, the two-sides reading with its shared kind,
// and the renderings, each against a table of hand-worked lines.
#include "files/map/splitmapline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string S(const StrBuf& b) { return std::string(b.Text(), b.Length()); }

TEST(SplitMapLineTest, SplitsAtTheFirstBlankOutsideQuotes) {
  struct Row {
    std::string line, left, right;
  } rows[] = {
      {"//depot/a/... //ws/a/...", "//depot/a/...", "//ws/a/..."},
      {"-//depot/a/... //ws/a/...", "-//depot/a/...", "//ws/a/..."},
      // A one-sided line gives its left side for both.
      {"//depot/a/...", "//depot/a/...", "//depot/a/..."},
      {"", "", ""},
      // Quotes are dropped and keep their blanks; the split is at the first blank outside them.
      {"\"//depot/a b/...\" //ws/x/...", "//depot/a b/...", "//ws/x/..."},
      {"\"-//depot/a b/...\" \"//ws/x y/...\"", "-//depot/a b/...", "//ws/x y/..."},
      {"//de\"pot a\"/... //ws", "//depot a/...", "//ws"},
      // Later blanks outside quotes are dropped, not kept in the right side.
      {"//a/...  //b/... c", "//a/...", "//b/...c"},
      // A leading blank ends the (empty) left side at once; the empty left side stays empty.
      {" //a/... //b/...", "", "//a/...//b/..."},
      // A tab is an ordinary character for the one-line split.
      {"//a/...\t//b/...", "//a/...\t//b/...", "//a/...\t//b/..."},
      // An unterminated quote keeps every blank after it.
      {"\"//a b //c", "//a b //c", "//a b //c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StrBuf left("stale"), right("stale");
    SplitMapLine(StrPtr(row.line.data(), static_cast<uint32_t>(row.line.size())), &left, &right);
    EXPECT_EQ(S(left), row.left);
    EXPECT_EQ(S(right), row.right);
    EXPECT_EQ(left.Text()[left.Length()], '\0');
    EXPECT_EQ(right.Text()[right.Length()], '\0');
  }
}

TEST(SplitMapLineTest, ParseMapLineTakesTheMarkerFromTheLeftSideOnly) {
  struct Row {
    std::string line, left, right;
    int kind;
  } rows[] = {
      {"//depot/a/... //ws/a/...", "//depot/a/...", "//ws/a/...", 0},
      {"-//depot/a/... //ws/a/...", "//depot/a/...", "//ws/a/...", 1},
      {"+//depot/a/... //ws/a/...", "//depot/a/...", "//ws/a/...", 2},
      {"&//depot/a/... //ws/a/...", "//depot/a/...", "//ws/a/...", 3},
      {"\"-//depot/a b/...\" //ws/x/...", "//depot/a b/...", "//ws/x/...", 1},
      {"-\"//depot/a b/...\" //ws/x/...", "//depot/a b/...", "//ws/x/...", 1},
      // A one-sided line keeps its marker on the copied right side.
      {"-//depot/a/...", "//depot/a/...", "-//depot/a/...", 1},
      // A marker on the right side is text there.
      {"//depot/a/... -//ws/a/...", "//depot/a/...", "-//ws/a/...", 0},
      // Only one marker is taken.
      {"--//a //b", "-//a", "//b", 1},
      {"-", "", "-", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StrBuf left, right;
    int kind = -1;
    ParseMapLine(StrPtr(row.line.data(), static_cast<uint32_t>(row.line.size())), &left, &right,
                 &kind);
    EXPECT_EQ(S(left), row.left);
    EXPECT_EQ(S(right), row.right);
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(left.Text()[left.Length()], '\0');
  }
}

TEST(SplitMapLineTest, ParseMapSidesSharesOneKindAndDropsOnlyLeadingBlanks) {
  struct Row {
    std::string leftText, rightText, left, right;
    int kind;
  } rows[] = {
      {"//depot/a/...", "//ws/a/...", "//depot/a/...", "//ws/a/...", 0},
      {"+//depot/b/...", "//ws/b/...", "//depot/b/...", "//ws/b/...", 2},
      // A marker on the right side sets the kind too.
      {"//depot/x/...", "-//ws/x/...", "//depot/x/...", "//ws/x/...", 1},
      {"&//depot/x/...", "//ws/x/...", "//depot/x/...", "//ws/x/...", 3},
      // The last marker seen wins.
      {"-//depot/x/...", "+//ws/x/...", "//depot/x/...", "//ws/x/...", 2},
      // Blanks inside a side are kept; leading blanks and tabs are dropped.
      {"//depot/a b/...", "//ws/x/...", "//depot/a b/...", "//ws/x/...", 0},
      {" \t //depot/a/...", "\t//ws/a/...", "//depot/a/...", "//ws/a/...", 0},
      // After a marker the count is 1: a second marker or a blank is text.
      {"--//a", "//b", "-//a", "//b", 1},
      {"- //a", "//b", " //a", "//b", 1},
      // A leading blank inside quotes is kept, the quotes dropped and not counted.
      {"\" //a\"", "\"-//b c\"", " //a", "//b c", 1},
      // A marker after a quote is still the first counted character.
      {"\"+//a b\"", "//c", "//a b", "//c", 2},
      // A marker after the first character is ordinary text.
      {"//a-+&", "//b", "//a-+&", "//b", 0},
      {"", "", "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leftText + " | " + row.rightText);
    StrBuf left("stale"), right("stale");
    int kind = -1;
    ParseMapSides(StrPtr(row.leftText.data(), static_cast<uint32_t>(row.leftText.size())),
                  StrPtr(row.rightText.data(), static_cast<uint32_t>(row.rightText.size())), &left,
                  &right, &kind);
    EXPECT_EQ(S(left), row.left);
    EXPECT_EQ(S(right), row.right);
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(left.Text()[left.Length()], '\0');
    EXPECT_EQ(right.Text()[right.Length()], '\0');
  }
}

TEST(SplitMapLineTest, RendersMarkersAndQuotesAndReadsBack) {
  struct Row {
    std::string left, right;
    int kind;
    std::string lhs, rhs, line;
  } rows[] = {
      {"//depot/a/...", "//ws/a/...", 0, "//depot/a/...", "//ws/a/...", "//depot/a/... //ws/a/..."},
      {"//depot/a/...", "//ws/a/...", 1, "-//depot/a/...", "//ws/a/...",
       "-//depot/a/... //ws/a/..."},
      {"//d/...", "//w/...", 2, "+//d/...", "//w/...", "+//d/... //w/..."},
      {"//d/...", "//w/...", 3, "&//d/...", "//w/...", "&//d/... //w/..."},
      {"//depot/a b/...", "//ws/x/...", 1, "\"-//depot/a b/...\"", "//ws/x/...",
       "\"-//depot/a b/...\" \"//ws/x/...\""},
      {"//d/...", "//ws/x y/...", 0, "//d/...", "\"//ws/x y/...\"", "\"//d/...\" \"//ws/x y/...\""},
      // A kind outside the four has no marker.
      {"//d/...", "//w/...", 7, "//d/...", "//w/...", "//d/... //w/..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StrBuf lhs("kept:"), rhs, line;
    FormatMapLeft(StrPtr(row.left.c_str()), row.kind, &lhs);
    FormatMapRight(StrPtr(row.right.c_str()), &rhs);
    FormatMapLine(StrPtr(row.left.c_str()), StrPtr(row.right.c_str()), row.kind, &line);
    EXPECT_EQ(S(lhs), "kept:" + row.lhs);  // appended, not replaced
    EXPECT_EQ(S(rhs), row.rhs);
    EXPECT_EQ(S(line), row.line);
    if (row.kind > 3) continue;
    // The rendered line parses back to the same entry.
    StrBuf left, right;
    int kind = -1;
    ParseMapLine(line, &left, &right, &kind);
    EXPECT_EQ(S(left), row.left);
    EXPECT_EQ(S(right), row.right);
    EXPECT_EQ(kind, row.kind);
  }
}

}  // namespace
