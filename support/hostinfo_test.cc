// The working directory as the system reports it: resolved through links, any depth, and nothing
// written when it cannot be read.
#include "support/hostinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/testing/scoped_env.h"
#include "support/charset.h"

namespace {

using platform::testing::TempDir;

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string s = resolved ? resolved : "";
  std::free(resolved);
  return s;
}

// Every test changes directory; the fixture goes back to where the test binary started.
class HostInfoCwdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0); }
  void TearDown() override {
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
  }

  int home_ = -1;
};

TEST_F(HostInfoCwdTest, ReportsTheDirectoryUnderEveryCharacterSet) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string want = RealPath(dir.path());
  for (int charset :
       {0, static_cast<int>(CharSetApi::UTF_8), static_cast<int>(CharSetApi::SHIFTJIS)}) {
    SCOPED_TRACE(charset);
    StrBuf out("previous");
    EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, charset));
    EXPECT_EQ(out.ToString(), want);
    StrBuf out2;
    EXPECT_TRUE(HostInfo::GetCwdNoSettings(&out2, charset));
    EXPECT_EQ(out2.ToString(), want);
  }
}

// The analogue of a short name: a directory entered through a symbolic link is reported by its one
// real name.
TEST_F(HostInfoCwdTest, ResolvesSymbolicLinks) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(chdir((dir / "link").c_str()), 0);
  StrBuf out;
  EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out.ToString(), RealPath(dir / "real"));
}

// No 260-byte limit here, nor the system's PATH_MAX.
TEST_F(HostInfoCwdTest, DeepDirectoriesAreReportedWhole) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string component(200, 'd');
  const int levels = PATH_MAX / 200 + 2;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0) << i;
    ASSERT_EQ(chdir(component.c_str()), 0) << i;
  }
  std::string want = RealPath(dir.path());
  for (int i = 0; i < levels; ++i) want += "/" + component;
  ASSERT_GT(want.size(), static_cast<size_t>(PATH_MAX));
  StrBuf out;
  EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out.ToString(), want);
  // Take the tree down from the inside: its full names are too long for the file system calls.
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(component.c_str()), 0);
  }
}

TEST_F(HostInfoCwdTest, RemovedDirectoryLeavesTheOutputAlone) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
  ASSERT_EQ(chdir((dir / "gone").c_str()), 0);
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
  StrBuf out("previous");
  EXPECT_FALSE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out, "previous");
  EXPECT_FALSE(HostInfo::GetCwdNoSettings(&out, CharSetApi::UTF_8));
  EXPECT_EQ(out, "previous");
}

}  // namespace
