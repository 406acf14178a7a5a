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
  // The target does not exist, so the status must show the link alone: STAT_SYMLINK without
  // STAT_EXISTS.
  symlink("nowhere", (dir / "dangling").c_str());
  // A relative target is resolved from the link's own directory, so this reaches the d made above
  // whatever the working directory is.
  symlink("d", (dir / "dirlink").c_str());
  symlink((dir / "full").c_str(), (dir / "abslink").c_str());
  mkfifo((dir / "fifo").c_str(), 0644);

  struct Row {
    const char* name;
    // Compared for equality, so a surplus bit fails as well as a lacking one. For a link, the bits
    // of whatever it leads to are added to STAT_SYMLINK.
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
  // One look at d serves two rows, because the status of dirlink follows the link to the same
  // directory.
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

// A host subclass answering two of the three its own way: StatAll must ask it call by call.
class OwnStatus : public FileIOBinary {
 public:
  int Stat() override { return STAT_EXISTS | STAT_SPECIAL; }
  // No file written by the test below has 77 bytes. If StatAll took the size from its own look at
  // full, it would answer 12 and differ from FileSize().
  int64_t FileSize() override { return 77; }
};

TEST(FileIOStatTest, StatAllAnswersAsTheThreeCalls) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "full", "twelve bytes");
  mkdir((dir / "d").c_str(), 0755);
  symlink("nowhere", (dir / "dangling").c_str());
  symlink("d", (dir / "dirlink").c_str());
  symlink((dir / "full").c_str(), (dir / "abslink").c_str());
  mkfifo((dir / "fifo").c_str(), 0644);
  // The link's own time differs from its target's: the answers must be the target's.
  const struct timespec full[2] = {{1500000000, 0}, {1500000000, 0}};
  const struct timespec link[2] = {{1400000000, 0}, {1400000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "full").c_str(), full, 0), 0);
  // AT_SYMLINK_NOFOLLOW stamps the link itself. Without it the call would follow abslink and set
  // full to 1400000000, and the rows below that want 1500000000 would fail.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "abslink").c_str(), link, AT_SYMLINK_NOFOLLOW), 0);

  // The last path carries two bytes past the name full, a NUL and an x. Read as a C string it ends
  // at full, but its length counts both, so it shows whether the combined look and the separate
  // calls treat an embedded NUL alike.
  const std::vector<std::string> paths = {
      dir / "missing", dir / "empty",    dir / "full",
      dir / "d",       dir / "dangling", dir / "dirlink",
      dir / "abslink", dir / "fifo",     std::string(dir / "full") + std::string("\0x", 2)};
  struct Maker {
    const char* name;
    std::function<FileSys*()> make;
  };
  std::vector<Maker> makers;
  for (uint32_t type : {uint32_t{TYPE_BINARY}, uint32_t{TYPE_TEXT}, uint32_t{TYPE_UTF8},
                        uint32_t{TYPE_BINARY | TYPE_C_GZIP}, uint32_t{TYPE_SYMLINK},
                        uint32_t{TYPE_DIRECTORY}, uint32_t{TYPE_TEXT | TYPE_M_APPEND},
                        uint32_t{TYPE_EMPTY}, uint32_t{TYPE_BINARY | TYPE_M_APPLE}}) {
    // Variants that are not available here are left out, so the list can be shorter than the types
    // named above.
    if (!FileSys::VariantAvailable(FileSys::VariantForType(type))) continue;
    // The type is captured by value because the maker runs after this loop has ended, when a
    // reference to the loop variable would dangle.
    makers.push_back({FileSys::VariantName(FileSys::VariantForType(type)),
                      [type] { return FileSys::MakeForType(type); }});
  }
  makers.push_back({"a subclass of the binary variant", [] { return new OwnStatus; }});
  // O_PATH gives a descriptor that only marks the directory's place, enough to look names up from
  // it but not to read its entries. It stays open for the whole loop, as each StatAllAt call
  // starts from it.
  const int held = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      // A fresh object for each pair of maker and path, so no state from an earlier path can
      // colour the answers.
      std::unique_ptr<FileSys> f(maker.make());
      ASSERT_TRUE(f);
      // The length is passed explicitly so that the path with the embedded NUL arrives whole
      // rather than cut at the NUL.
      f->SetPath(StrPtr(path.data(), static_cast<uint32_t>(path.size())));
      FileSys::StatResult all;
      f->StatAll(&all);
      EXPECT_EQ(all.bits, f->Stat());
      EXPECT_EQ(all.modTime, f->StatModeTime());
      EXPECT_EQ(all.size, f->FileSize());
      // By name in the directory held open: the same answers.
      FileSys::StatResult at;
      // Skips the directory and the slash after it, leaving the bare name: with a directory of 10
      // characters the name starts at offset 11. Being a C string, the name of the last path is
      // just full.
      f->StatAllAt(held, path.c_str() + dir.path().size() + 1, &at);
      EXPECT_EQ(at.bits, all.bits);
      EXPECT_EQ(at.modTime, all.modTime);
      EXPECT_EQ(at.size, all.size);
    }
  }
  close(held);

  // What the plain variants answer through one look, by the kind of path.
  struct Row {
    const char* name;
    uint32_t type;
    // Bits, time and size, in that order. A missing path, or a dangling link seen by a binary
    // object, gives -1 for time and size. A link object answers size 0, with the target's time if
    // there is a target and 0 if there is none.
    FileSys::StatResult want;
  } rows[] = {
      {"missing", TYPE_BINARY, {0, -1, -1}},
      {"full", TYPE_TEXT, {STAT_EXISTS | STAT_WRITABLE, 1500000000, 12}},
      {"abslink", TYPE_BINARY, {STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE, 1500000000, 12}},
      {"abslink", TYPE_SYMLINK, {STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE, 1500000000, 0}},
      {"dangling", TYPE_BINARY, {STAT_SYMLINK, -1, -1}},
      {"dangling", TYPE_SYMLINK, {STAT_SYMLINK, 0, 0}},
  };
  for (const Row& row : rows) {
    // The type is part of the trace because abslink and dangling each appear twice, under
    // different types.
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.type));
    std::unique_ptr<FileSys> f(FileSys::MakeForType(row.type));
    ASSERT_TRUE(f);
    f->SetPath(StrPtr((dir / row.name).c_str()));
    FileSys::StatResult all;
    f->StatAll(&all);
    EXPECT_EQ(all.bits, row.want.bits);
    EXPECT_EQ(all.modTime, row.want.modTime);
    EXPECT_EQ(all.size, row.want.size);
  }
}

// A directory removed after it was opened holds nothing any more; whatever was made at its path
// since is what the path names, and the look by name falls back to it.
TEST(FileIOStatTest, StatAllAtAnswersForThePathWhenTheHeldDirectoryIsGone) {
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // Must be opened before the rmdir: the descriptor stays tied to this first directory, not to the
  // one made later at the same path.
  const int held = open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  WriteFile(sub + "/f", "five!");
  // The object holds the full path, which is what the look can fall back to when the name is not
  // found through the descriptor.
  auto f = Binary(sub + "/f");
  FileSys::StatResult at;
  f->StatAllAt(held, "f", &at);
  EXPECT_EQ(at.bits & STAT_EXISTS, STAT_EXISTS);
  // Five is the length of the text written into the new directory. The removed one never held an
  // f, so the size can only come from the path.
  EXPECT_EQ(at.size, 5);
  close(held);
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
  // The time reads back in whole milliseconds: of 987654321 nanoseconds, 987000000 remain and the
  // last 654321 are dropped.
  EXPECT_EQ(f->StatModeTimeHP(), PreciseTime(1200000000, 987000000));
  // ChmodTime has no time argument; it applies the one stored in modTime_.
  f->modTime_ = 1300000000;
  f->ChmodTime(&e);
  EXPECT_EQ(f->StatModeTime(), 1300000000);
  EXPECT_GT(f->StatAccessTime(), 0);
  EXPECT_EQ(f->OwnerUid(), static_cast<int>(geteuid()));

  auto missing = Binary(dir / "missing");
  EXPECT_EQ(missing->StatModeTime(), -1);
  EXPECT_EQ(missing->StatAccessTime(), -1);
  EXPECT_EQ(missing->StatModeTimeHP(), PreciseTime(-1, 0));
  // With PATH_LONG set, the precise time of a missing file is 0 instead of the -1 expected just
  // above, so a caller cannot test for one value alone.
  missing->pathFlags_ = PATH_LONG;
  EXPECT_EQ(missing->StatModeTimeHP(), PreciseTime(0, 0));
  // A missing file yields 0, which is also root's user id, so the result alone does not tell the
  // two apart.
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
    // Compares two truth values, so it checks both directions: after FOM_WRITE the time must be
    // the one asked, and after FOM_RW or FOM_UWRITE it must not be. The next line does the same
    // for the read-only mode.
    EXPECT_EQ(f->StatModeTime() == 1000000000, mode == FOM_WRITE);
    EXPECT_EQ((f->Stat() & STAT_WRITABLE) == 0, mode == FOM_WRITE);
    // The FOM_WRITE pass leaves the file read-only, which would stop an unprivileged user from
    // writing it in the next pass.
    chmod(path.c_str(), 0644);
  }
  // Without a time only the permission kind.
  auto f = Binary(path);
  // A new object whose modTime_ is left alone, so the file keeps the time of the write itself
  // while PERM_RO still takes effect.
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
  // The overload without a length empties the file.
  f->Truncate(&e);
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  auto missing = Binary(dir / "missing");
  // Truncating a missing file is neither an error nor a way to create it, with or without a
  // length.
  missing->Truncate(&e);
  missing->Truncate(3, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "missing"));

  chmod(path.c_str(), 0444);
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    // Made read-only again in each pass, since the call under test turns the write permission on
    // and the second pass would otherwise prove nothing.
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
  // The system's chmod follows links, so passing the call on would turn the target from 0644 to
  // read-only. A link object must report success and change nothing.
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
  // Not every file system stores user attributes, so one is tried first and the test is skipped if
  // it is refused.
  if (setxattr(path.c_str(), "user.z7probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  // The probe has to go, or the count of a file without attributes would be 1 instead of 0.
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
  // Read past the class to see what is stored: the name a gains the prefix user., and the value is
  // the 3 bytes of "one" with no terminating NUL.
  EXPECT_EQ(getxattr(path.c_str(), "user.a", raw, sizeof raw), 3);

  StrBuf value;
  f->GetExtendedAttribute(StrPtr("c"), &value, &e);
  EXPECT_EQ(value, "three");
  StrBufDict all;
  f->GetExtendedAttributes(&all, &e);
  EXPECT_EQ(all.EntryCount(), 3);

  // A null value writes an empty one, which removes the attribute.
  f->SetExtendedAttribute(StrPtr("a"), nullptr, &e);
  // Removing an attribute that was never set is not an error.
  f->SetExtendedAttribute(StrPtr("never"), nullptr, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  f->GetExtendedAttribute(StrPtr("a"), &value, &e);
  EXPECT_TRUE(e.CheckId(MsgSupport::NoParm));
  // The buffer still held "three" from the earlier read, so a failed read must clear it rather
  // than leave the old value.
  EXPECT_EQ(value, "");

  // A separate Error, because e already holds the NoParm report.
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
    // Starts with other text to show that the result replaces what the buffer held and is not
    // appended to it.
    StrBuf out("garbage");
    // Without PATH_LONG the path comes back as given, forward slashes included. With it, a
    // relative path is joined to C:\ws, dots are resolved and slashes become backslashes before
    // the prefix is added, since Windows does not normalise a path that starts with \\?\. So
    // ..\b.txt becomes \\?\C:\b.txt. With PATH_UNC as well, the two leading slashes give way to
    // \\?\UNC\.
    FileIO::LongPathForm(StrPtr(row.path), row.flags, StrPtr("C:\\ws"), &out);
    EXPECT_EQ(out.ToString(), row.want);
  }
}

}  // namespace
