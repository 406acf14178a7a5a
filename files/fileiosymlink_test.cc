// Tests of the link file on real links: writing makes the link, reading gives its text, status of
// what it points at, and delete-on-close.
#include "files/fileiosymlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgos.h"

namespace {

using files::testing::Exists;
using files::testing::Make;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::ReadThrough;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;

// --- Links

TEST(FileIOSymlinkTest, WritingMakesTheLinkAndReadingGivesItsTextAndANewline) {
  TempDir dir;
  auto link = Make(TYPE_SYMLINK, dir / "l");
  ASSERT_NE(dynamic_cast<FileIOSymlink*>(link.get()), nullptr);
  Error e;
  link->Open(FOM_WRITE, &e);
  link->Write("a/b\nmore text", 13, &e);
  link->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  char target[64] = {};
  ASSERT_EQ(readlink((dir / "l").c_str(), target, sizeof target), 3);
  EXPECT_STREQ(target, "a/b") << "the first line, separators as given";
  EXPECT_EQ(ReadThrough(link.get(), 2, &e), "a/b\n");
  EXPECT_EQ(link->Stat(), STAT_SYMLINK) << "a dangling link";
  EXPECT_EQ(link->StatModeTime(), 0) << "a dangling link's time is 0, not a failure";
  // A link's object is the target text without the newline.
  StrBuf digest;
  link->Digest(DIGEST_GITBLOB, &digest, &e);
  auto plain = Make(TYPE_BINARY, dir / "p");
  plain->WriteAll(StrPtr("a/b"), &e);
  StrBuf plainDigest;
  plain->Digest(DIGEST_GITBLOB, &plainDigest, &e);
  EXPECT_EQ(digest, plainDigest);

  // The link's own operations leave what it points at alone.
  mkdir((dir / "a").c_str(), 0755);
  WriteFile(dir / "a/b", "target's content");
  chmod((dir / "a/b").c_str(), 0644);
  link->Chmod(PERM_RO, &e);
  link->Truncate(&e);
  link->Truncate(3, &e);
  EXPECT_EQ(ReadFile(dir / "a/b"), "target's content");
  EXPECT_EQ(ModeBits(dir / "a/b"), 0644);
  EXPECT_EQ(link->Stat(), STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE);
  int64_t size = 42;
  link->SizeInto(&size);
  EXPECT_EQ(size, 42);
  EXPECT_EQ(link->FileSize(), 0);
  EXPECT_EQ(link->Handle(), nullptr);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();

  // Reading something that is not a link, and making a link over an existing name, report.
  auto notLink = Make(TYPE_SYMLINK, dir / "p");
  Error re;
  notLink->Open(FOM_READ, &re);
  EXPECT_EQ(re.FmtText().ToString().rfind("readlink: " + (dir / "p"), 0), 0u)
      << re.FmtText().Text();
  Error se;
  notLink->Open(FOM_WRITE, &se);
  notLink->Write("x", 1, &se);
  notLink->Close(&se);
  EXPECT_EQ(se.FmtText().ToString().rfind("symlink: " + (dir / "p"), 0), 0u) << se.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "p"), "a/b");
}

TEST(FileIOSymlinkTest, LinksToDirectoriesAndTheStatusOfWhatTheyPointAt) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  auto link = Make(TYPE_SYMLINK, dir / "dl");
  Error e;
  link->Open(FOM_WRITE, &e);
  link->Write("d\n", 2, &e);
  link->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(link->Stat(), STAT_SYMLINK | STAT_EXISTS | STAT_DIR | STAT_SPECIAL | STAT_WRITABLE |
                              STAT_EXEC | (link->Stat() & STAT_EMPTY));
  bool isDir = false;
  EXPECT_EQ(FileIO::IsLinkPath((dir / "dl").c_str(), &isDir), 1);
  EXPECT_TRUE(isDir);
  EXPECT_EQ(FileIO::IsLinkPath((dir / "d").c_str(), &isDir), 0);
  EXPECT_TRUE(isDir);
  EXPECT_EQ(FileIO::IsLinkPath((dir / "missing").c_str(), &isDir), -1);
  // Deleting the link leaves the directory.
  link->Unlink(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(Tree(dir.path()), "d/()");
}

TEST(FileIOSymlinkTest, ALinkMarkedDeleteOnCloseGoesWithItsObject) {
  TempDir dir;
  {
    auto link = Make(TYPE_SYMLINK, dir / "tmp");
    link->SetDeleteOnClose();
    Error e;
    link->Open(FOM_WRITE, &e);
    link->Write("t", 1, &e);
    link->Close(&e);
    EXPECT_TRUE(Exists(dir / "tmp"));
  }
  EXPECT_FALSE(Exists(dir / "tmp"));
  {
    // One still open for writing is not made just to be deleted.
    auto link = Make(TYPE_SYMLINK, dir / "pending");
    link->SetDeleteOnClose();
    Error e;
    link->Open(FOM_WRITE, &e);
    link->Write("t", 1, &e);
  }
  EXPECT_EQ(Tree(dir.path()), "");
}

}  // namespace
