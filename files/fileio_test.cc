// Tests of the host's path-level file operations on real files in a private directory: status bits,
// times, truncation, attributes, and the long-path form.
#include "files/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/lockedreplace.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/messages/msgsupport.h"
#include "support/strarray.h"
#include "support/strbufdict.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using files::testing::Binary;
using files::testing::Exists;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;
using support::testing::ScopedTunable;

// --- Status

TEST(FileIOStatTest, StatusBits) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "full", "x");
  WriteFile(dir / "ro", "x");
  chmod((dir / "ro").c_str(), 0444);
  WriteFile(dir / "exe", "x");
  chmod((dir / "exe").c_str(), 0755);
  mkdir((dir / "d").c_str(), 0755);
  symlink("nowhere", (dir / "dangling").c_str());
  symlink("d", (dir / "dirlink").c_str());
  symlink((dir / "full").c_str(), (dir / "abslink").c_str());
  mkfifo((dir / "fifo").c_str(), 0644);

  struct Row {
    const char* name;
    int bits;
  } rows[] = {
      {"missing", 0},
      {"empty", STAT_EXISTS | STAT_WRITABLE | STAT_EMPTY},
      {"full", STAT_EXISTS | STAT_WRITABLE},
      {"ro", STAT_EXISTS},
      {"exe", STAT_EXISTS | STAT_WRITABLE | STAT_EXEC},
      {"d", STAT_EXISTS | STAT_WRITABLE | STAT_EXEC | STAT_DIR | STAT_SPECIAL | (0)},
      {"dangling", STAT_SYMLINK},
      {"dirlink", STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE | STAT_EXEC | STAT_DIR | STAT_SPECIAL},
      {"abslink", STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE},
      {"fifo", STAT_EXISTS | STAT_WRITABLE | STAT_SPECIAL | STAT_EMPTY},
  };
  struct stat dst;
  ASSERT_EQ(stat((dir / "d").c_str(), &dst), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int want = row.bits;
    // A directory's size depends on the file system.
    if ((want & STAT_DIR) && dst.st_size == 0) want |= STAT_EMPTY;
    EXPECT_EQ(Binary(dir / row.name)->Stat(), want);
  }
}

TEST(FileIOStatTest, TimesAndOwner) {
  TempDir dir;
  std::string path = dir / "t";
  WriteFile(path, "x");
  auto f = Binary(path);
  Error e;
  f->SetModTime(1000000000, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(f->StatModeTime(), 1000000000);
  f->ChmodTimeHP(PreciseTime(1200000000, 987654321), &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(f->StatModeTimeHP(), PreciseTime(1200000000, 987000000));
  f->modTime_ = 1300000000;
  f->ChmodTime(&e);
  EXPECT_EQ(f->StatModeTime(), 1300000000);
  EXPECT_GT(f->StatAccessTime(), 0);
  EXPECT_EQ(f->OwnerUid(), static_cast<int>(geteuid()));

  auto missing = Binary(dir / "missing");
  EXPECT_EQ(missing->StatModeTime(), -1);
  EXPECT_EQ(missing->StatAccessTime(), -1);
  EXPECT_EQ(missing->StatModeTimeHP(), PreciseTime(-1, 0));
  missing->pathFlags_ = PATH_LONG;
  EXPECT_EQ(missing->StatModeTimeHP(), PreciseTime(0, 0));
  EXPECT_EQ(missing->OwnerUid(), 0);
  missing->SetModTime(1000, &e);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_NE(e.FmtText().ToString().find("utime: "), std::string::npos);
}

TEST(FileIOStatTest, CloseAppliesTimeAndPermsOnlyAfterAWriteOpen) {
  TempDir dir;
  std::string path = dir / "c";
  for (int mode : {FOM_WRITE, FOM_RW, FOM_UWRITE}) {
    SCOPED_TRACE(mode);
    WriteFile(path, "");
    chmod(path.c_str(), 0644);
    auto f = Binary(path);
    f->perms_ = PERM_RO;
    f->modTime_ = 1000000000;
    Error e;
    f->Open(mode, &e);
    f->Write("abc", 3, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(path), "abc");
    EXPECT_EQ(f->StatModeTime() == 1000000000, mode == FOM_WRITE);
    EXPECT_EQ((f->Stat() & STAT_WRITABLE) == 0, mode == FOM_WRITE);
    chmod(path.c_str(), 0644);
  }
  // Without a time only the permission kind.
  auto f = Binary(path);
  f->perms_ = PERM_RO;
  Error e;
  f->WriteAll(StrPtr("x"), &e);
  EXPECT_FALSE(f->Stat() & STAT_WRITABLE);
  EXPECT_NE(f->StatModeTime(), 1000000000);
}

TEST(FileIOStatTest, TruncateAndAttributes) {
  TempDir dir;
  std::string path = dir / "t";
  WriteFile(path, "0123456789");
  auto f = Binary(path);
  Error e;
  f->Truncate(4, &e);
  EXPECT_EQ(ReadFile(path), "0123");
  f->Truncate(&e);
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  auto missing = Binary(dir / "missing");
  missing->Truncate(&e);
  missing->Truncate(3, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "missing"));

  chmod(path.c_str(), 0444);
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    chmod(path.c_str(), 0444);
    f->SetFileAttribute(flags, &e);
    EXPECT_TRUE(f->Stat() & STAT_WRITABLE);
  }
  missing->SetFileAttribute(0, &e);
  EXPECT_NE(e.FmtText().ToString().find("SetFileAttribute: "), std::string::npos);
}

TEST(FileIOStatTest, ChmodLeavesLinksAlone) {
  TempDir dir;
  WriteFile(dir / "target", "x");
  chmod((dir / "target").c_str(), 0644);
  symlink((dir / "target").c_str(), (dir / "link").c_str());
  auto link = Binary(dir / "link", TYPE_SYMLINK);
  Error e;
  link->Chmod(PERM_RO, &e);
  EXPECT_FALSE(e.Test());
  struct stat st;
  ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileIOStatTest, ExtendedAttributes) {
  TempDir dir;
  std::string path = dir / "x";
  WriteFile(path, "x");
  if (setxattr(path.c_str(), "user.z7probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  removexattr(path.c_str(), "user.z7probe");
  auto f = Binary(path);
  Error e;
  StrBufDict none;
  f->GetExtendedAttributes(&none, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(none.EntryCount(), 0);

  StrPtr v1("one");
  f->SetExtendedAttribute(StrPtr("a"), &v1, &e);
  StrBufDict two;
  two.StoreValue(StrPtr("b"), StrPtr("two"));
  two.StoreValue(StrPtr("c"), StrPtr("three"));
  f->SetExtendedAttributes(&two, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  char raw[16];
  EXPECT_EQ(getxattr(path.c_str(), "user.a", raw, sizeof raw), 3);

  StrBuf value;
  f->GetExtendedAttribute(StrPtr("c"), &value, &e);
  EXPECT_EQ(value, "three");
  StrBufDict all;
  f->GetExtendedAttributes(&all, &e);
  EXPECT_EQ(all.EntryCount(), 3);

  // A null value writes an empty one, which removes the attribute.
  f->SetExtendedAttribute(StrPtr("a"), nullptr, &e);
  f->SetExtendedAttribute(StrPtr("never"), nullptr, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  f->GetExtendedAttribute(StrPtr("a"), &value, &e);
  EXPECT_TRUE(e.CheckId(MsgSupport::NoParm));
  EXPECT_EQ(value, "");

  Error me;
  Binary(dir / "missing")->SetExtendedAttribute(StrPtr("a"), &v1, &me);
  EXPECT_NE(me.FmtText().ToString().find("SetExtendedAttribute: "), std::string::npos);
}

// --- The long-path form

TEST(FileIOLongPathTest, FormsOfAPathForASystemWithAShortLimit) {
  struct Row {
    const char* path;
    int flags;
    const char* want;
  } rows[] = {
      {"C:\\ws\\a.txt", 0, "C:\\ws\\a.txt"},
      {"C:/ws/a.txt", PATH_UNICODE, "C:/ws/a.txt"},
      {"C:\\ws/sub/a.txt", PATH_LONG, "\\\\?\\C:\\ws\\sub\\a.txt"},
      {"\\\\server\\share\\a", PATH_LONG | PATH_UNC, "\\\\?\\UNC\\server\\share\\a"},
      {"//server/share/a", PATH_LONG | PATH_UNC, "\\\\?\\UNC\\server\\share\\a"},
      {"sub\\a.txt", PATH_LONG, "\\\\?\\C:\\ws\\sub\\a.txt"},
      {"..\\b.txt", PATH_LONG, "\\\\?\\C:\\b.txt"},
      {"./c.txt", PATH_LONG, "\\\\?\\C:\\ws\\c.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    StrBuf out("garbage");
    FileIO::LongPathForm(StrPtr(row.path), row.flags, StrPtr("C:\\ws"), &out);
    EXPECT_EQ(out.ToString(), row.want);
  }
}

}  // namespace
