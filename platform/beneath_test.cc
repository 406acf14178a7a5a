// Tests of the lookup that never leaves its directory: what it opens, and how each way out is
// refused, against a small tree of files and links made in the test.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/testing/scoped_env.h"

namespace {

using platform::testing::TempDir;

// The inode a path names (following links), 0 when there is none.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PlatformOpenBeneathTest, OpensInsideAndRefusesEveryWayOut) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
  for (const std::string& f : {root + "/sub/f", dir / "outside/secret"}) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::symlink("sub", (root + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("out/secret", (root + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/absin").c_str()), 0);

  struct Row {
    std::string path;
    int flags;
    int err;              // 0: opens
    const char* expects;  // what it opens, below dir
  } rows[] = {
      {"sub/f", O_RDONLY, 0, "root/sub/f"},
      {"in/f", O_PATH, 0, "root/sub/f"},
      {"sub", O_PATH | O_DIRECTORY, 0, "root/sub"},
      {"out", O_PATH | O_NOFOLLOW, 0, nullptr},  // the link itself, not where it leads
      {"../outside/secret", O_RDONLY, EXDEV, nullptr},
      {"out/secret", O_PATH, EXDEV, nullptr},
      {"chain", O_PATH, EXDEV, nullptr},
      {"absin/f", O_PATH, EXDEV, nullptr},
      {dir / "outside/secret", O_RDONLY, EXDEV, nullptr},
      {"sub/missing", O_PATH, ENOENT, nullptr},
      {"sub/f/x", O_PATH, ENOTDIR, nullptr},
  };
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    int err = -1;
    const int fd = platform::OpenBeneath(rootFd, row.path.c_str(), row.flags, &err);
    EXPECT_EQ(err, row.err) << std::strerror(err);
    if (row.err != 0) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (row.expects) {
      EXPECT_EQ(st.st_ino, InodeOf(dir / row.expects));
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    ::close(fd);
  }

  platform::SetOpenBeneathEnabled(false);
  int err = 0;
  EXPECT_EQ(platform::OpenBeneath(rootFd, "sub/f", O_RDONLY, &err), -1);
  EXPECT_EQ(err, ENOSYS);
  platform::SetOpenBeneathEnabled(true);
  ::close(rootFd);
}

}  // namespace
