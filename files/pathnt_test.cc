// Windows paths on their own: joins, canonical forms, drives, UNC heads, case folding and stepping
// over multibyte characters whose trail byte is a backslash.
#include "files/pathnt.h"

#include <gtest/gtest.h>

#include <string>

#include "files/testing/path_test_util.h"
#include "support/charset.h"

namespace {

using files::testing::Case;
using files::testing::Op;

constexpr int kSjis = CharSetApi::SHIFTJIS;

// Shift-JIS characters whose trail byte is 0x5C ("\") and one whose trail byte is a letter.
#define SJIS_HYO "\x95\x5C"
#define SJIS_SO "\x83\x5C"
#define SJIS_LOW_A "\x83\x61"
#define SJIS_UP_A "\x83\x41"

const Case kCases[] = {
    // Joining a canonical path: "/" becomes "\", one "\" between root and path.
    {Op::kJoinCanonical, "", R"(C:\ws)", "dir/a.c", R"(C:\ws\dir\a.c)"},
    {Op::kJoinCanonical, "", R"(C:\ws\)", "dir/a.c", R"(C:\ws\dir\a.c)"},
    {Op::kJoinCanonical, "", "C:/ws/", "a", "C:/ws/a"},
    {Op::kJoinCanonical, "", "null", "dir/a.c", R"(dir\a.c)"},
    {Op::kJoinCanonical, "", "", "dir/a.c", R"(dir\a.c)"},
    {Op::kJoinCanonical, "", R"(C:\ws)", "", R"(C:\ws\)"},
    // A root ending in a character whose trail byte is "\" still needs its separator.
    {Op::kJoinCanonical, "", R"(C:\)" SJIS_HYO, "a/b", R"(C:\)" SJIS_HYO R"(\a\b)", kSjis},
    {Op::kJoinCanonical, "", R"(C:\)" SJIS_HYO, "a/b", R"(C:\)" SJIS_HYO R"(a\b)"},

    // Resolving a local path against C:\ws\sub.
    {Op::kJoinLocal, "", R"(C:\ws\sub)", "a.c", R"(C:\ws\sub\a.c)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(..\b\c)", R"(C:\ws\b\c)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", "../b/c", R"(C:\ws\b/c)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(.\x)", R"(C:\ws\sub\x)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(.\..\.\x)", R"(C:\ws\x)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", "..", R"(C:\ws)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(\top)", R"(C:\top)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(D:\x)", R"(D:\x)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(\\srv\share\f)", R"(\\srv\share\f)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", "", R"(C:\ws\sub)"},
    {Op::kJoinLocal, "", R"(C:\ws\)", "a", R"(C:\ws\a)"},
    // Only whole components are stepped: "..x" and ".x" are names.
    {Op::kJoinLocal, "", R"(C:\ws\sub)", R"(..x\y)", R"(C:\ws\sub\..x\y)"},
    {Op::kJoinLocal, "", R"(C:\ws\sub)", ".x", R"(C:\ws\sub\.x)"},
    // Never above the root part.
    {Op::kJoinLocal, "", R"(C:\ws)", R"(..\..\x)", R"(C:\x)"},
    {Op::kJoinLocal, "", R"(\\srv\share\d)", R"(..\..\..\x)", R"(\\srv\share\x)"},
    // A drive-relative path: on the root's drive it joins the root, on another it stays.
    {Op::kJoinLocal, "", R"(C:\ws)", "c:x", R"(C:\ws\x)"},
    {Op::kJoinLocal, "", R"(C:\ws)", "C:", R"(C:\ws)"},
    {Op::kJoinLocal, "", R"(C:\ws)", "D:x", "D:x"},
    // No root, and a relative root that runs out of levels: the ".." stays.
    {Op::kJoinLocal, "", "null", "a", "a"},
    {Op::kJoinLocal, "", "", R"(..\a)", R"(..\a)"},
    {Op::kJoinLocal, "", "ws", R"(..\..\x)", R"(..\x)"},
    {Op::kJoinLocal, "", R"(C:\ws\..)", R"(..\x)", R"(C:\ws\..\..\x)"},
    // The ".." steps over a whole Shift-JIS character, not to the byte 0x5C inside it.
    {Op::kJoinLocal, "", R"(C:\ws\a)" SJIS_SO "b", R"(..\x)", R"(C:\ws\x)", kSjis},
    {Op::kJoinLocal, "", R"(C:\ws\a)" SJIS_SO "b", R"(..\x)",
     R"(C:\ws\a)"
     "\x83"
     R"(\x)"},

    // The canonical form below a root; out starts as "//client".
    {Op::kToCanonical, R"(C:\ws\dir\a.c)", R"(C:\ws)", "", "true //client/dir/a.c"},
    {Op::kToCanonical, R"(c:/WS/dir\a.c)", R"(C:\ws)", "", "true //client/dir/a.c"},
    {Op::kToCanonical, R"(C:\ws)", R"(C:\ws)", "", "true //client"},
    {Op::kToCanonical, R"(C:\ws\)", R"(C:\ws)", "", "true //client"},
    {Op::kToCanonical, R"(C:\wsx\a.c)", R"(C:\ws)", "", "false //client"},
    {Op::kToCanonical, R"(D:\ws\a.c)", R"(C:\ws)", "", "false //client"},
    {Op::kToCanonical, R"(dir\a.c)", "null", "", "true //client/dir/a.c"},
    {Op::kToCanonical, R"(\dir\a.c)", "null", "", "true //client/dir/a.c"},
    {Op::kToCanonical, R"(C:\ws\)" SJIS_HYO R"(\x)", R"(C:\ws)", "", "true //client/" SJIS_HYO "/x",
     kSjis},
    {Op::kToCanonical, R"(C:\ws\)" SJIS_HYO R"(\x)", R"(C:\ws)", "", "true //client/\x95//x"},

    // The parent: drives, UNC heads, trailing separators.
    {Op::kStepToParent, R"(C:\a\b)", "", "", R"(true C:\a [b])"},
    {Op::kStepToParent, R"(C:\a)", "", "", R"(true C:\ [a])"},
    {Op::kStepToParent, R"(C:\)", "", "", R"(false C:\)"},
    {Op::kStepToParent, "C:", "", "", "false C:"},
    {Op::kStepToParent, "C:a", "", "", "true C: [a]"},
    {Op::kStepToParent, R"(C:\a\b\)", "", "", R"(true C:\a [b\])"},
    {Op::kStepToParent, R"(C:\a\)", "", "", R"(true C:\ [a\])"},
    {Op::kStepToParent, "c:/a/b", "", "", "true c:/a [b]"},
    {Op::kStepToParent, R"(\\srv\share\dir)", "", "", R"(true \\srv\share\ [dir])"},
    {Op::kStepToParent, R"(\\srv\share\dir\f)", "", "", R"(true \\srv\share\dir [f])"},
    {Op::kStepToParent, "//srv/share/dir", "", "", "true //srv/share/ [dir]"},
    {Op::kStepToParent, R"(\\srv\share\)", "", "", R"(false \\srv\share\)"},
    {Op::kStepToParent, R"(\\srv\share)", "", "", R"(false \\srv\share)"},
    {Op::kStepToParent, R"(\a\b)", "", "", R"(true \a [b])"},
    {Op::kStepToParent, R"(\a)", "", "", R"(true \ [a])"},
    {Op::kStepToParent, R"(\)", "", "", R"(false \)"},
    {Op::kStepToParent, "a", "", "", "true  [a]"},
    {Op::kStepToParent, R"(a\)", "", "", R"(true  [a\])"},
    {Op::kStepToParent, "", "", "", "false "},
    {Op::kStepToParent, R"(C:\ws\)" SJIS_HYO "x", "", "", R"(true C:\ws [)" SJIS_HYO "x]", kSjis},
    {Op::kStepToParent, R"(C:\ws\)" SJIS_HYO "x", "", "",
     R"(true C:\ws\)"
     "\x95 [x]"},
    {Op::kStepToParent, R"(C:\ws\a)" SJIS_SO, "", "", R"(true C:\ws [a)" SJIS_SO "]", kSjis},

    // Under a root: whole components, either separator, ASCII case folded.
    {Op::kIsUnder, R"(C:\ws)", R"(C:\ws)", "", "true"},
    {Op::kIsUnder, R"(C:\WS\x)", R"(C:\ws)", "", "true"},
    {Op::kIsUnder, "c:/ws/x", R"(C:\ws)", "", "true"},
    {Op::kIsUnder, R"(C:\wsx)", R"(C:\ws)", "", "false"},
    {Op::kIsUnder, R"(C:\w)", R"(C:\ws)", "", "false"},
    {Op::kIsUnder, R"(D:\ws\x)", R"(C:\ws)", "", "false"},
    {Op::kIsUnder, R"(C:\ws\x)", R"(C:\ws\)", "", "true"},
    {Op::kIsUnder, R"(C:\wsx)", R"(C:\ws\)", "", "false"},
    {Op::kIsUnder, R"(\\SRV\Share\x)", R"(\\srv\share)", "", "true"},
    // A trail byte 0x5C is no separator: the root's last character is a different one.
    {Op::kIsUnder, R"(C:\ws\)" SJIS_HYO "x",
     R"(C:\ws\)"
     "\x95",
     "", "false", kSjis},
    {Op::kIsUnder, R"(C:\ws\)" SJIS_HYO "x",
     R"(C:\ws\)"
     "\x95",
     "", "true"},
    {Op::kIsUnder, R"(C:\ws\)" SJIS_HYO R"(\x)", R"(C:\ws\)" SJIS_HYO, "", "true", kSjis},
    // Only single-byte letters fold: these two Shift-JIS characters differ in a trail byte.
    {Op::kIsUnder, R"(C:\)" SJIS_LOW_A R"(\x)", R"(C:\)" SJIS_UP_A, "", "false", kSjis},
    {Op::kIsUnder, R"(C:\)" SJIS_LOW_A R"(\x)", R"(C:\)" SJIS_UP_A, "", "true"},
    // UTF-8 characters step whole; their bytes never look like separators.
    {Op::kIsUnder, "C:\\\xC3\xA9t\xC3\xA9\\x", "c:/\xC3\xA9T\xC3\xA9", "", "true",
     CharSetApi::UTF_8},
    {Op::kStepToParent, "C:\\\xE4\xB8\xAD\\\xE6\x96\x87", "", "",
     "true C:\\\xE4\xB8\xAD [\xE6\x96\x87]", CharSetApi::UTF_8},
};

TEST(PathNTTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << static_cast<int>(c.op) << " path '" << c.path << "' root '" << c.root
                 << "' arg '" << c.arg << "' charset " << c.charset);
    EXPECT_EQ(files::testing::Run(PathSys::Kind::kNT, c), c.want);
  }
}

// Arguments may be views of the object's own text.
TEST(PathNTTest, ArgumentsMayBeTheObjectItself) {
  PathNT p;
  p.Set(R"(C:\ws\sub)");
  p.JoinLocal(p, R"(..\x)");
  EXPECT_EQ(p, R"(C:\ws\x)");
  p.Set(R"(C:\ws)");
  p.JoinCanonical(p, "a/b");
  EXPECT_EQ(p, R"(C:\ws\a\b)");
  p.Set(R"(C:\ws\a)");
  EXPECT_TRUE(p.IsUnder(StrPtr(p.Text(), 5)));
  EXPECT_TRUE(p.ToCanonical(StrPtr(p.Text(), 5), &p));
  EXPECT_EQ(p, R"(C:\ws\a/a)");
}

// A lead byte cut off by the end of the text steps no further than the end.
TEST(PathNTTest, CutCharactersAtTheEnd) {
  struct Row {
    int charset;
    const char* path;
  };
  const Row rows[] = {
      {CharSetApi::UTF_8, "C:\\ws\\a\xE4"},
      {CharSetApi::UTF_8, "C:\\ws\\a\xF4\x80"},
      {kSjis, "C:\\ws\\a\x95"},
      {CharSetApi::EUCJP, "C:\\ws\\a\x8F\xA1"},
      {CharSetApi::CP949, "C:\\ws\\a\x81"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    PathNT p;
    p.SetPathCharset(r.charset);
    p.Set(r.path);
    EXPECT_TRUE(p.IsUnder(R"(C:\ws)"));
    StrBuf out;
    EXPECT_TRUE(p.ToCanonical(R"(C:\ws)", &out));
    EXPECT_EQ(out.View(), std::string("/") + (r.path + 6));
    StrBuf last;
    EXPECT_TRUE(p.StepToParent(&last));
    EXPECT_EQ(p, R"(C:\ws)");
    EXPECT_EQ(last.View(), r.path + 6);
  }
}

TEST(PathNTTest, NamesItsSystem) { EXPECT_STREQ(PathNT::OsName(), "NT"); }

}  // namespace
