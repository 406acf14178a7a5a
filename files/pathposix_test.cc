// The host's paths: "/" only, exact bytes, a leading "/" as the root that ".." never climbs above.
#include "files/pathposix.h"

#include <gtest/gtest.h>

#include "files/testing/path_test_util.h"
#include "platform/platform.h"
#include "support/charset.h"

namespace {

using files::testing::Case;
using files::testing::Op;

const Case kCases[] = {
    // Joining a canonical path: copied unchanged after one "/".
    {Op::kJoinCanonical, "", "/ws", "dir/a.c", "/ws/dir/a.c"},
    {Op::kJoinCanonical, "", "/ws/", "dir/a.c", "/ws/dir/a.c"},
    {Op::kJoinCanonical, "", "/", "a", "/a"},
    {Op::kJoinCanonical, "", "null", "dir/a.c", "dir/a.c"},
    {Op::kJoinCanonical, "", "/ws", R"(a\b)", R"(/ws/a\b)"},

    // Resolving a local path against /ws/sub.
    {Op::kJoinLocal, "", "/ws/sub", "a.c", "/ws/sub/a.c"},
    {Op::kJoinLocal, "", "/ws/sub", "../b/c", "/ws/b/c"},
    {Op::kJoinLocal, "", "/ws/sub", "./x", "/ws/sub/x"},
    {Op::kJoinLocal, "", "/ws/sub", "./.././x", "/ws/x"},
    {Op::kJoinLocal, "", "/ws/sub", "..", "/ws"},
    {Op::kJoinLocal, "", "/ws/sub", "/top", "/top"},
    {Op::kJoinLocal, "", "/ws/sub", "", "/ws/sub"},
    {Op::kJoinLocal, "", "/ws/sub/", "a", "/ws/sub/a"},
    // Never above "/".
    {Op::kJoinLocal, "", "/ws/sub", "../../../../x", "/x"},
    {Op::kJoinLocal, "", "/", "../x", "/x"},
    // Only leading whole components are stepped; "\" and drive letters are parts of names.
    {Op::kJoinLocal, "", "/ws/sub", "a/../b", "/ws/sub/a/../b"},
    {Op::kJoinLocal, "", "/ws/sub", "...", "/ws/sub/..."},
    {Op::kJoinLocal, "", "/ws/sub", ".hidden", "/ws/sub/.hidden"},
    {Op::kJoinLocal, "", "/ws/sub", R"(..\x)", R"(/ws/sub/..\x)"},
    {Op::kJoinLocal, "", "/ws/sub", "c:x", "/ws/sub/c:x"},
    {Op::kJoinLocal, "", "/ws/sub", R"(\\srv\share)", R"(/ws/sub/\\srv\share)"},
    // No root, and relative roots that run out of levels: the ".." stays.
    {Op::kJoinLocal, "", "null", "a", "a"},
    {Op::kJoinLocal, "", "", "../a", "../a"},
    {Op::kJoinLocal, "", "ws", "../../x", "../x"},
    {Op::kJoinLocal, "", "..", "../x", "../../x"},

    // The canonical form below a root; out starts as "//client".
    {Op::kToCanonical, "/ws/dir/a.c", "/ws", "", "true //client/dir/a.c"},
    {Op::kToCanonical, "/ws", "/ws", "", "true //client"},
    {Op::kToCanonical, "/ws/", "/ws", "", "true //client"},
    {Op::kToCanonical, "/ws/a", "/ws/", "", "true //client/a"},
    {Op::kToCanonical, R"(/ws/a\b)", "/ws", "", R"(true //client/a\b)"},
    {Op::kToCanonical, "/wsx/a", "/ws", "", "false //client"},
    {Op::kToCanonical, "/WS/a", "/ws", "", "false //client"},
    {Op::kToCanonical, "/ws/a", "null", "", "true //client/ws/a"},
    {Op::kToCanonical, "a", "null", "", "true //client/a"},

    // The parent: "/" is the top.
    {Op::kStepToParent, "/a/b", "", "", "true /a [b]"},
    {Op::kStepToParent, "/a", "", "", "true / [a]"},
    {Op::kStepToParent, "/", "", "", "false /"},
    {Op::kStepToParent, "", "", "", "false "},
    {Op::kStepToParent, "a", "", "", "true  [a]"},
    {Op::kStepToParent, "a/b", "", "", "true a [b]"},
    {Op::kStepToParent, "/a/b/", "", "", "true /a [b/]"},
    {Op::kStepToParent, "/a/", "", "", "true / [a/]"},
    {Op::kStepToParent, R"(/a\b)", "", "", R"(true / [a\b])"},
    {Op::kStepToParent, R"(C:\a)", "", "", R"(true  [C:\a])"},

    // Under a root: whole components, exact bytes.
    {Op::kIsUnder, "/ws", "/ws", "", "true"},
    {Op::kIsUnder, "/ws/x", "/ws", "", "true"},
    {Op::kIsUnder, "/ws/x/y", "/ws", "", "true"},
    {Op::kIsUnder, "/wsx", "/ws", "", "false"},
    {Op::kIsUnder, "/w", "/ws", "", "false"},
    {Op::kIsUnder, "/WS/x", "/ws", "", "false"},
    {Op::kIsUnder, "/ws/x", "/WS", "", "false"},
    {Op::kIsUnder, R"(/ws\x)", "/ws", "", "false"},
    {Op::kIsUnder, "/ws/x", "/ws/", "", "true"},
    {Op::kIsUnder, "/wsx", "/ws/", "", "false"},
    {Op::kIsUnder, "/ws", "/ws/", "", "false"},
    {Op::kIsUnder, "/anything", "/", "", "true"},
    {Op::kIsUnder, "/ws/x", "/ws/x/y", "", "false"},
};

TEST(PathPosixTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " path '" << c.path
                                      << "' root '" << c.root << "' arg '" << c.arg << "'");
    EXPECT_EQ(files::testing::Run(PathSys::Kind::kPosix, c), c.want);
  }
}

// "/" is never a trail byte in the multibyte sets, so the character set changes nothing.
TEST(PathPosixTest, CharacterSetChangesNothing) {
  for (int charset :
       {0, static_cast<int>(CharSetApi::UTF_8), static_cast<int>(CharSetApi::SHIFTJIS),
        static_cast<int>(CharSetApi::EUCJP)}) {
    SCOPED_TRACE(charset);
    for (const Case& c : kCases) {
      Case withCharset = c;
      withCharset.charset = charset;
      EXPECT_EQ(files::testing::Run(PathSys::Kind::kPosix, withCharset), c.want);
    }
  }
}

TEST(PathPosixTest, ArgumentsMayBeTheObjectItself) {
  PathPosix p;
  p.Set("/ws/sub");
  p.JoinLocal(p, "../x");
  EXPECT_EQ(p, "/ws/x");
  p.JoinCanonical(p, "a/b");
  EXPECT_EQ(p, "/ws/x/a/b");
  EXPECT_TRUE(p.ToCanonical(StrPtr(p.Text(), 5), &p));
  EXPECT_EQ(p, "/ws/x/a/b/a/b");
}

TEST(PathPosixTest, NamesTheHost) { EXPECT_STREQ(PathPosix::OsName(), platform::kOsName); }

}  // namespace
