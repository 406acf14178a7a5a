// The option letters of DiffFlags.
#include "files/diff/diffflags.h"

#include <gtest/gtest.h>

#include "support/strbuf.h"

namespace {

// The whole outcome of a parse is pinned for each text, and the pointer form is held against the
// view form. Null leaves context at 0 while "" gives -1, "cu" ends as 2 because the later letter
// wins, and "1u2" joins its digits to 12. In grid, g and x give 4 in either order, but a t after
// them replaces that with 2.
TEST(DiffFlagsTest, ParsesLettersAndDigits) {
  struct Row {
    const char* text;
    int style, unit, grid, context;
  } rows[] = {
      {nullptr, 0, 0, 0, 0},
      {"", 0, 0, 0, -1},
      {"u", 2, 0, 0, -1},
      {"U", 2, 0, 0, -1},
      {"u0", 2, 0, 0, 0},
      {"dc5", 1, 0, 0, 5},
      {"C", 1, 0, 0, -1},
      {"hw", 4, 4, 0, -1},
      {"H", 4, 1, 0, -1},
      {"v", 4, 5, 0, -1},
      {"wv", 4, 5, 0, -1},
      {"n", 3, 0, 0, -1},
      {"N", 0, 0, 0, -1},
      {"s", 5, 0, 0, -1},
      {"l", 0, 2, 0, -1},
      {"b", 0, 3, 0, -1},
      {"cu", 2, 0, 0, -1},
      {"1u2", 2, 0, 0, 12},
      {"u007", 2, 0, 0, 7},
      {"g", 0, 0, 1, -1},
      {"gx", 0, 0, 4, -1},
      {"xg", 0, 0, 4, -1},
      {"X", 0, 0, 3, -1},
      {"gg", 0, 0, 1, -1},
      {"xx", 0, 0, 3, -1},
      {"gxt", 0, 0, 2, -1},
      {"tG", 0, 0, 1, -1},
      {"T", 0, 0, 2, -1},
      {"?! z", 0, 0, 0, -1},
      {"u99999999999999", 2, 0, 0, 0x7FFFFFFF},
      {"2147483647", 0, 0, 0, 2147483647},
      {"2147483648", 0, 0, 0, 0x7FFFFFFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    DiffFlags f;
    // Stale values in every field show that Parse resets them all itself, even for a null text.
    f.style = f.unit = f.grid = f.contextLines = 9;
    f.Parse(r.text);
    EXPECT_EQ(f.style, r.style);
    EXPECT_EQ(f.unit, r.unit);
    EXPECT_EQ(f.grid, r.grid);
    EXPECT_EQ(f.contextLines, r.context);

    DiffFlags g;
    if (r.text) {
      StrPtr text(r.text);
      g.ParseStr(&text);
    } else {
      g.ParseStr(nullptr);
    }
    EXPECT_EQ(g.style, f.style);
    EXPECT_EQ(g.unit, f.unit);
    EXPECT_EQ(g.grid, f.grid);
    EXPECT_EQ(g.contextLines, f.contextLines);
  }
}

// The NUL counts as one more unknown character in the view, so the 5 behind it is still read.
TEST(DiffFlagsTest, ViewIsReadToItsLengthAndContextDefaultsToThree) {
  const char bytes[] = {'u', '\0', '5'};
  StrPtr view(bytes, 3);
  DiffFlags f;
  f.ParseStr(&view);
  EXPECT_EQ(f.style, 2);
  EXPECT_EQ(f.contextLines, 5);
  EXPECT_EQ(f.ContextLines(), 5);
  f.Parse(bytes);  // the C string ends at the NUL
  EXPECT_EQ(f.contextLines, -1);
  EXPECT_EQ(f.ContextLines(), 3);
}

}  // namespace
