// Tests of the shared replace steps: which step a failure is charged to and that the temporary
// file never outlives a failure, and the directory part of a path.
#include "platform/replacesteps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/testing/scoped_env.h"

namespace {

using platform::testing::TempDir;

// O_EXCL makes this fail if path already exists, so a block can reuse the name "tmp" only because
// the call before it left nothing there.
int MakeTemp(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

TEST(PlatformReplaceFileTest, ReplacesWithTheModeAndChargesEachFailureToItsStep) {
  TempDir dir;
  {
    SCOPED_TRACE("success: the text and exactly the mode, the temporary file renamed away");
    int fd = MakeTemp(dir / "tmp");
    ASSERT_GE(fd, 0);
    // Starts at a value other than the expected one, so the check below proves that success resets
    // it.
    platform::ReplaceStep failed = platform::ReplaceStep::kRename;
    EXPECT_EQ(platform::FinishReplacement(fd, dir / "tmp", dir / "f", "new\n", 0640, &failed), 0);
    EXPECT_EQ(failed, platform::ReplaceStep::kNone);
    std::string text;
    EXPECT_EQ(platform::ReadWholeFile((dir / "f").c_str(), &text, 100), 0);
    EXPECT_EQ(text, "new\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    // The mask drops the file type bits. The file was created 0600, so 0640 can only come from the
    // fchmod.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
  }
  {
    SCOPED_TRACE("a rename over a non-empty directory fails at the rename and removes the file");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/x").c_str(), 0755), 0);
    int fd = MakeTemp(dir / "tmp");
    ASSERT_GE(fd, 0);
    platform::ReplaceStep failed = platform::ReplaceStep::kNone;
    int err = platform::FinishReplacement(fd, dir / "tmp", dir / "d", "x", 0600, &failed);
    EXPECT_NE(err, 0);
    EXPECT_EQ(failed, platform::ReplaceStep::kRename);
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
  }
  {
    SCOPED_TRACE("a descriptor open only for reading fails at the write and removes the file");
    int made = MakeTemp(dir / "ro");
    ASSERT_GE(made, 0);
    close(made);
    // MakeTemp gives a write-only descriptor, so the file is reopened. FinishReplacement closes
    // this one.
    int fd = open((dir / "ro").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::ReplaceStep failed = platform::ReplaceStep::kNone;
    // fchmod needs ownership, not write access, so it passes and the first write gives EBADF. The
    // text must not be empty, or WriteAll would make no write call and return 0.
    EXPECT_EQ(platform::FinishReplacement(fd, dir / "ro", dir / "f", "lost", 0600, &failed), EBADF);
    EXPECT_EQ(failed, platform::ReplaceStep::kWrite);
    EXPECT_FALSE(std::filesystem::exists(dir / "ro"));
    std::string text;
    EXPECT_EQ(platform::ReadWholeFile((dir / "f").c_str(), &text, 100), 0);
    // This text comes from the first block, so the blocks depend on their order.
    EXPECT_EQ(text, "new\n") << "the target is as it was";
  }
}

TEST(PlatformReplaceFileTest, DirectoryOf) {
  // One case for each branch, plus a relative path. In "/a/b/f" the last slash is at index 4, so
  // the first four characters, "/a/b", are kept.
  const struct {
    const char* path;
    const char* dir;
  } kCases[] = {{"f", "."}, {"/f", "/"}, {"/a/b/f", "/a/b"}, {"a/f", "a"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::DirectoryOf(c.path), c.dir);
  }
}

}  // namespace
