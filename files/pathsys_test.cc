// The path factories: the host's class from Make, either class on request, the current character
// set.
#include "files/pathsys.h"

#include <gtest/gtest.h>

#include <memory>

#include "files/pathnt.h"
#include "files/pathposix.h"
#include "platform/platform.h"
#include "support/charset.h"

namespace {

class CurrentCharSet {
 public:
  explicit CurrentCharSet(int charset) : saved_(GetCurrentCharSet()) { SetCurrentCharSet(charset); }
  ~CurrentCharSet() { SetCurrentCharSet(saved_); }

 private:
  int saved_;
};

TEST(PathSysTest, MakeGivesTheHostClassWithTheCurrentCharacterSet) {
  CurrentCharSet sjis(CharSetApi::SHIFTJIS);
  std::unique_ptr<PathSys> made(PathSys::Make());
  std::unique_ptr<PathSys> owned = PathSys::MakeOwned();
  for (PathSys* p : {made.get(), owned.get()}) {
    ASSERT_NE(dynamic_cast<PathPosix*>(p), nullptr);
    EXPECT_EQ(p->PathCharset(), CharSetApi::SHIFTJIS);
  }
  EXPECT_STREQ(PathSys::OsName(), platform::kOsName);
  // The host class joins with the host's separator.
  made->JoinCanonical("/ws", "a/b");
  EXPECT_EQ(made->View(), std::string(platform::kDirSepText) + "ws" + platform::kDirSepText + "a" +
                              platform::kDirSepText + "b");
}

TEST(PathSysTest, MakeOfKind) {
  CurrentCharSet utf8(CharSetApi::UTF_8);
  std::unique_ptr<PathSys> nt(PathSys::MakeOfKind(PathSys::Kind::kNT));
  std::unique_ptr<PathSys> posix(PathSys::MakeOfKind(PathSys::Kind::kPosix));
  ASSERT_NE(dynamic_cast<PathNT*>(nt.get()), nullptr);
  ASSERT_NE(dynamic_cast<PathPosix*>(posix.get()), nullptr);
  EXPECT_EQ(nt->PathCharset(), CharSetApi::UTF_8);
  EXPECT_EQ(posix->PathCharset(), CharSetApi::UTF_8);
  nt->JoinCanonical(R"(C:\ws)", "a/b");
  EXPECT_EQ(*nt, R"(C:\ws\a\b)");
}

// The path text is the object's own buffer and can be assigned like any StrBuf.
TEST(PathSysTest, AssignsLikeAText) {
  PathNT nt;
  nt = "C:\\a";
  PathPosix posix;
  posix = StrPtr("/a/b");
  EXPECT_EQ(nt, "C:\\a");
  EXPECT_TRUE(posix.StepToParent(nullptr));
  EXPECT_EQ(posix, "/a");
}

}  // namespace
