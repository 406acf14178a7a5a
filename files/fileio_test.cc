// Tests of the host's file operations on real files in a private directory: status bits, times,
// truncation, deletes, renames (plain, nested, failing), attributes, binary opens, reads, writes,
// range locks, temporary names and the directory walks.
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
#include "files/file_test_util.h"
#include "files/fileiobinary.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/lockedreplace.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/messages/msgsupport.h"
#include "support/strarray.h"
#include "support/strbufdict.h"
#include "support/tunables.h"

namespace {

using file_test::Exists;
using file_test::ModeBits;
using file_test::ReadFile;
using file_test::ScopedTunable;
using file_test::TempDir;
using file_test::Tree;
using file_test::WriteFile;

std::unique_ptr<FileIOBinary> Binary(const std::string& path, uint32_t type = TYPE_BINARY) {
  auto f = std::make_unique<FileIOBinary>();
  f->type_ = type;
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

std::string Names(StrArray* a) {
  std::string out;
  for (int i = 0; i < a->Size(); ++i) out += (i ? "," : "") + a->At(i)->ToString();
  return out;
}

// --- Status
// -----------------------------------------------------------------------------------------

TEST(FileIOStat, StatusBits) {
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

TEST(FileIOStat, TimesAndOwner) {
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

TEST(FileIOStat, CloseAppliesTimeAndPermsOnlyAfterAWriteOpen) {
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

TEST(FileIOStat, TruncateAndAttributes) {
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

TEST(FileIOStat, ChmodLeavesLinksAlone) {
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

TEST(FileIOStat, ExtendedAttributes) {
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

// --- Binary files
// -----------------------------------------------------------------------------------

TEST(FileIOBinaryTest, ReadWriteSeekTell) {
  TempDir dir;
  std::string path = dir / "b";
  auto f = Binary(path);
  // The file is opened for writing again below: it must stay writable for a user other than root.
  f->perms_ = PERM_RW;
  Error e;
  f->Open(FOM_WRITE, &e);
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i % 251);
  f->Write(data.data(), static_cast<int>(data.size()), &e);
  EXPECT_EQ(f->Tell(), static_cast<int64_t>(data.size()));
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_EQ(f->FileSize(), static_cast<int64_t>(data.size()));
  int64_t size = 0;
  f->SizeInto(&size);
  EXPECT_EQ(size, static_cast<int64_t>(data.size()));

  f->Open(FOM_READ, &e);
  f->Seek(1000, &e);
  EXPECT_EQ(f->Tell(), 1000);
  char buf[10];
  EXPECT_EQ(f->Read(buf, 10, &e), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(1000, 10));
  EXPECT_EQ(f->Tell(), 1010);
  f->Seek(static_cast<int64_t>(data.size()), &e);
  EXPECT_EQ(f->Read(buf, 10, &e), 0);
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();

  // FOM_RW keeps the content; FOM_WRITE truncates.
  f->Open(FOM_RW, &e);
  f->Write("XY", 2, &e);
  f->Close(&e);
  EXPECT_EQ(ReadFile(path).substr(0, 3), std::string("XY") + data[2]);
  f->Open(FOM_WRITE, &e);
  f->Close(&e);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Binary(dir / "missing")->FileSize(), -1);
}

TEST(FileIOBinaryTest, OperationsWithoutAnOpenFileReport) {
  auto f = Binary("/nowhere/x");
  struct Row {
    const char* op;
    std::function<void(Error*)> call;
  } rows[] = {
      {"Read: /nowhere/x",
       [&](Error* e) {
         char c;
         EXPECT_EQ(f->Read(&c, 1, e), -1);
       }},
      {"Write: /nowhere/x", [&](Error* e) { f->Write("x", 1, e); }},
      {"Seek: /nowhere/x", [&](Error* e) { f->Seek(0, e); }},
      {"open for read: /nowhere/x", [&](Error* e) { f->Open(FOM_READ, e); }},
      {"open for read/write: /nowhere/x", [&](Error* e) { f->Open(FOM_RW, e); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    Error e;
    row.call(&e);
    ASSERT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText().ToString().rfind(row.op, 0), 0u) << e.FmtText().Text();
  }
  EXPECT_FALSE(f->OpenFailedBusy());
  Error e;
  f->Close(&e);  // nothing open: nothing to do
  EXPECT_FALSE(e.Test());
}

TEST(FileIOBinaryTest, SizeHintPreExtends) {
  TempDir dir;
  auto f = Binary(dir / "h");
  f->sizeHint_ = 5000;
  Error e;
  f->Open(FOM_WRITE, &e);
  EXPECT_EQ(f->Tell(), 0);
  f->Write("ab", 2, &e);
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  std::string content = ReadFile(dir / "h");
  ASSERT_EQ(content.size(), 5000u);
  EXPECT_EQ(content.substr(0, 2), "ab");
  EXPECT_EQ(content[4999], '\0');
}

// The size hint extends a file shorter than the hint with a zero byte at its last position. That
// byte is not the caller's: an attached digest sees only what the caller writes. A longer file
// keeps its bytes.
TEST(FileIOBinaryTest, SizeHintTable) {
  struct Row {
    const char* name;
    int mode;
    std::string before;  // "-": no file
    int64_t hint;
    std::string after;  // the content afterwards
    const char* error;  // the start of the reported error, or null
  };
  const std::string x100(100, 'x');
  const std::string x10000(10000, 'x');
  const Row rows[] = {
      {"a new file", FOM_WRITE, "-", 300, "ab" + std::string(298, '\0'), nullptr},
      {"an existing file, truncated first", FOM_WRITE, x10000, 300, "ab" + std::string(298, '\0'),
       nullptr},
      {"read/write of a shorter file", FOM_RW, x100, 300,
       "ab" + x100.substr(2) + std::string(200, '\0'), nullptr},
      {"read/write of a longer file keeps its bytes", FOM_RW, x10000, 300, "ab" + x10000.substr(2),
       nullptr},
      {"a read open of a shorter file cannot extend it", FOM_READ, x100, 300, x100, "write: "},
      {"a read open of a longer file has nothing to extend", FOM_READ, x10000, 300, x10000,
       nullptr},
  };
  TempDir dir;
  const std::string path = dir / "h";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(path.c_str());
    if (row.before != "-") WriteFile(path, row.before);
    auto f = Binary(path);
    f->perms_ = PERM_RW;
    f->sizeHint_ = row.hint;
    MD5 md5;
    f->AttachDigest(&md5);
    Error e;
    f->Open(row.mode, &e);
    if (row.error) {
      ASSERT_TRUE(e.CheckId(MsgOs::OsError));
      EXPECT_EQ(e.FmtText().ToString().rfind(row.error, 0), 0u) << e.FmtText().Text();
      f->Close(&e);
      EXPECT_EQ(ReadFile(path), row.after);
      continue;
    }
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(f->Tell(), 0);
    if (row.mode != FOM_READ) f->Write("ab", 2, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(path), row.after);
    StrBuf digest;
    md5.Final(&digest);
    EXPECT_EQ(digest, row.mode == FOM_READ ? "D41D8CD98F00B204E9800998ECF8427E"   // nothing
                                           : "187EF4436122D1CC2F40DC2B92F0EBA0")  // "ab"
        << "the digest sees the caller's bytes only";
  }
}

// What the program printed through the C library before the file "-" was opened for writing comes
// out before what is written through the file.
TEST(FileIOBinaryTest, AWriteOpenOfDashFlushesStandardOutputFirst) {
  // Standard output goes to a file for the test, fully buffered so the text printed below stays in
  // the C library until someone flushes it; everything is put back on every way out.
  class StdoutToFile {
   public:
    explicit StdoutToFile(const std::string& path) {
      std::fflush(stdout);
      std::setvbuf(stdout, nullptr, _IOFBF, 4096);
      saved_ = dup(1);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ok_ = saved_ >= 0 && fd >= 0 && dup2(fd, 1) == 1;
      if (fd >= 0) close(fd);
    }
    ~StdoutToFile() {
      std::fflush(stdout);
      if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
      }
      std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    bool ok() const { return ok_; }

   private:
    int saved_ = -1;
    bool ok_ = false;
  };
  TempDir dir;
  const std::string path = dir / "stdout";
  Error e;
  {
    StdoutToFile redirect(path);
    ASSERT_TRUE(redirect.ok());
    std::fputs("printed ", stdout);
    auto f = Binary("-");
    f->Open(FOM_WRITE, &e);
    f->Write("written", 7, &e);
    f->Close(&e);
  }
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "printed written");
}

// A file whose type asks for it is synchronised while its handle is still open, just before the
// close; other files are not.
TEST(FileIOBinaryTest, SyncHookRunsBeforeTheCloseOnlyForSyncTypes) {
  class SyncRecorder : public FileIOBinary {
   public:
    void SyncHook() override { handleOpen_.push_back(Handle() != nullptr); }
    std::vector<bool> handleOpen_;
  };
  TempDir dir;
  for (uint32_t type : {static_cast<uint32_t>(TYPE_BINARY), TYPE_BINARY | TYPE_M_SYNC}) {
    SCOPED_TRACE(type);
    SyncRecorder f;
    f.type_ = type;
    f.perms_ = PERM_RW;
    f.SetPath(StrPtr((dir / "s").c_str()));
    Error e;
    f.WriteAll(StrPtr("data"), &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    const std::vector<bool> want =
        (type & TYPE_M_SYNC) ? std::vector<bool>{true} : std::vector<bool>{};
    EXPECT_EQ(f.handleOpen_, want);
  }
}

TEST(FileIOBinaryTest, ReadOfAPipeWhoseWriterHasGoneIsTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  close(fds[1]);
  std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  auto f = Binary(path);
  Error e;
  f->Open(FOM_READ, &e);
  char buf[8];
  EXPECT_EQ(f->Read(buf, 8, &e), 2);
  EXPECT_EQ(f->Read(buf, 8, &e), 0);
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  close(fds[0]);
}

TEST(FileIOBinaryTest, DashIsTheStandardStreamAndStaysOpen) {
  auto f = Binary("-");
  Error e;
  f->Open(FOM_READ, &e);
  ASSERT_FALSE(e.Test());
  ASSERT_NE(f->Handle(), nullptr);
  EXPECT_EQ(f->Handle()->fd(), 0);
  f->Close(&e);
  EXPECT_NE(f->Handle(), nullptr) << "a standard stream stays open";
  f.reset();
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input is never closed";
  auto out = Binary("-");
  out->Open(FOM_WRITE, &e);
  ASSERT_NE(out->Handle(), nullptr);
  EXPECT_EQ(out->Handle()->fd(), 1);
  out.reset();
  EXPECT_NE(fcntl(1, F_GETFD), -1) << "standard output is never closed";
}

TEST(FileIOBinaryTest, AccessThreeIsRefused) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  for (int text : {0, static_cast<int>(OPEN_BINARY)}) {
    SCOPED_TRACE(text);
    errno = 0;
    EXPECT_EQ(FileHandle::Open((dir / "f").c_str(), text | 3, 0600, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(FileIOBinaryTest, DispositionsOfTheOpenFlags) {
  TempDir dir;
  struct Row {
    int flags;
    bool exists;        // whether the file is there before
    bool opens;         // whether the open succeeds
    const char* after;  // content afterwards ("-" = no file)
  } rows[] = {
      {OPEN_BINARY | OPEN_WRONLY, false, false, "-"},                         // open existing
      {OPEN_BINARY | OPEN_WRONLY, true, true, "old"},                         //
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, false, true, ""},              // open always
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, true, true, "old"},            //
      {OPEN_BINARY | OPEN_WRONLY | OPEN_TRUNC, false, false, "-"},            // truncate existing
      {OPEN_BINARY | OPEN_WRONLY | OPEN_TRUNC, true, true, ""},               //
      {OPEN_BINARY | OPEN_WRONLY | OPEN_TRUNC | OPEN_EXCL, true, true, ""},   //
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT | OPEN_TRUNC, true, true, ""},  // create always
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT | OPEN_EXCL, true, false, "old"},  // create new
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT | OPEN_EXCL, false, true, ""},     //
      {OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT | OPEN_EXCL | OPEN_TRUNC, true, false, "old"},
      {OPEN_BINARY | OPEN_WRONLY | OPEN_EXCL, true, true, "old"},  // EXCL alone: existing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "flags 0x" << std::hex << row.flags << (row.exists ? " existing" : ""));
    std::string path = dir / "d";
    unlink(path.c_str());
    if (row.exists) WriteFile(path, "old");
    FileHandle* h = FileHandle::Open(path.c_str(), row.flags, 0600, 0);
    EXPECT_EQ(h != nullptr, row.opens);
    if (h) {
      EXPECT_EQ(FileHandle::Close(h), 0);
    }
    EXPECT_EQ(Exists(path) ? ReadFile(path) : std::string("-"), row.after);
  }
}

TEST(FileIOBinaryTest, AppendHandlesWriteAtTheEnd) {
  TempDir dir;
  WriteFile(dir / "a", "start");
  FileHandle* h =
      FileHandle::Open((dir / "a").c_str(), OPEN_BINARY | OPEN_WRONLY | OPEN_APPEND, 0600, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FileHandle::Write(h, "+1", 2), 2);
  lseek(h->fd(), 0, SEEK_SET);
  EXPECT_EQ(FileHandle::Write(h, "+2", 2), 2);
  FileHandle::Close(h);
  EXPECT_EQ(ReadFile(dir / "a"), "start+1+2");
}

TEST(FileIOBinaryTest, RangeLocksConflictBetweenHandlesOfOneProcess) {
  TempDir dir;
  WriteFile(dir / "l", "x");
  FileHandle* a = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  FileHandle* b = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(FileHandle::Lock(a, 4), 0);
  EXPECT_EQ(FileHandle::Lock(b, 4), -1);
  EXPECT_EQ(FileHandle::Lock(b, 3), -1);
  // Closing another descriptor of the same file keeps the lock.
  FileHandle* c = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY, 0600, 0);
  FileHandle::Close(c);
  EXPECT_EQ(FileHandle::Lock(b, 3), -1);
  EXPECT_EQ(FileHandle::Lock(a, 0), 0);
  EXPECT_EQ(FileHandle::Lock(b, 3), 0);
  EXPECT_EQ(FileHandle::Lock(a, 3), 0) << "shared locks go together";
  EXPECT_EQ(FileHandle::Lock(a, 4), -1);
  EXPECT_EQ(FileHandle::Lock(a, 9), -1);
  FileHandle::Close(a);
  FileHandle::Close(b);
}

// --- Text-mode handles
// ------------------------------------------------------------------------------

// Reads the whole file through a text handle in pieces of chunk bytes.
std::string ReadText(const std::string& path, int chunk, int flags = OPEN_RDONLY) {
  FileHandle* h = FileHandle::Open(path.c_str(), flags, 0600, 0);
  EXPECT_NE(h, nullptr);
  if (!h) return "<no handle>";
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    int n = FileHandle::Read(h, buf.data(), chunk);
    if (n < 0) return "<read failed>";
    if (n == 0) break;
    EXPECT_LE(n, chunk);
    out.append(buf.data(), static_cast<size_t>(n));
  }
  FileHandle::Close(h);
  return out;
}

TEST(FileHandleText, ReadsTurnCrLfIntoLfAcrossEveryBoundary) {
  // The smallest buffer size keeps the buffer boundaries near: twice 4096 bytes.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  const int capacity = 2 * 4096;
  const std::string x(capacity - 1, 'x');
  struct Row {
    const char* name;
    std::string raw;
    std::string want;
  } rows[] = {
      {"CR LF", "a\r\nb\r\n", "a\nb\n"},
      {"lone LF", "a\nb", "a\nb"},
      {"lone CR", "a\rb", "a\rb"},
      {"CR CR LF", "a\r\r\nb", "a\r\nb"},
      {"CR at the very end", "end\r", "end\r"},
      {"Ctrl-Z at the end is data when reading", "a\r\n\x1a", "a\n\x1a"},
      {"CR LF split by the buffer's end", x + "\r\n" + "y", x + "\n" + "y"},
      {"CR ending one buffer, CR starting the next", x + "\r\r\n", x + "\r\n"},
      {"many pairs", std::string(20000, 'q') + "\r\n\r\n", std::string(20000, 'q') + "\n\n"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    WriteFile(dir / "t", row.raw);
    for (int chunk : {1, 2, 3, 7, 4096, capacity, 100000}) {
      SCOPED_TRACE(testing::Message() << row.name << ", reads of " << chunk);
      EXPECT_EQ(ReadText(dir / "t", chunk), row.want);
    }
    // A binary handle gives the bytes as they are.
    EXPECT_EQ(ReadText(dir / "t", 100000, OPEN_BINARY), row.raw);
  }
}

TEST(FileHandleText, ACrEndingTheCallersBufferIsJoinedWithTheNextLf) {
  TempDir dir;
  WriteFile(dir / "t", "ab\r\ncd");
  FileHandle* h = FileHandle::Open((dir / "t").c_str(), OPEN_RDONLY, 0600, 0);
  ASSERT_NE(h, nullptr);
  char buf[8];
  ASSERT_EQ(FileHandle::Read(h, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "ab\n");
  ASSERT_EQ(FileHandle::Read(h, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "cd");
  // A seek forgets what was read ahead.
  ASSERT_EQ(FileHandle::Seek(h, 1), 0);
  ASSERT_EQ(FileHandle::Read(h, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "b\ncd");
  FileHandle::Close(h);
}

TEST(FileHandleText, WritesPutACrBeforeEveryLf) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  const int capacity = 2 * 4096;
  struct Row {
    const char* name;
    std::string data;
    std::string stored;
  } rows[] = {
      {"a line feed inside", "a\nb", "a\r\nb"},
      {"a CR of the caller's stays", "a\r\n", "a\r\r\n"},
      {"LF filling the buffer exactly", std::string(capacity - 2, 'x') + "\nz",
       std::string(capacity - 2, 'x') + "\r\nz"},
      {"LF just past the buffer", std::string(capacity - 1, 'x') + "\n",
       std::string(capacity - 1, 'x') + "\r\n"},
      {"only line feeds", std::string(3 * capacity, '\n'),
       [&] {
         std::string s;
         for (int i = 0; i < 3 * capacity; ++i) s += "\r\n";
         return s;
       }()},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileHandle* h =
        FileHandle::Open((dir / "w").c_str(), OPEN_WRONLY | OPEN_CREAT | OPEN_TRUNC, 0600, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FileHandle::Write(h, row.data.data(), static_cast<int>(row.data.size())),
              static_cast<int>(row.data.size()))
        << "the count is of the caller's bytes";
    FileHandle::Close(h);
    EXPECT_EQ(ReadFile(dir / "w"), row.stored);
    EXPECT_EQ(ReadText(dir / "w", 5), row.data) << "and reads back as written";
  }
}

TEST(FileHandleText, AReadWriteOpenDropsATrailingCtrlZ) {
  TempDir dir;
  struct Row {
    const char* content;
    int flags;
    const char* after;
  } rows[] = {
      {"abc\x1a", OPEN_RDWR, "abc"},
      {"\x1a", OPEN_RDWR, ""},
      {"", OPEN_RDWR, ""},
      {"a\x1a"
       "b",
       OPEN_RDWR,
       "a\x1a"
       "b"},                                            // only at the very end
      {"abc\x1a", OPEN_RDWR | OPEN_BINARY, "abc\x1a"},  // binary handles leave it
      {"abc\x1a", OPEN_RDONLY, "abc\x1a"},              // and so do other text opens
      {"abc\x1a", OPEN_WRONLY, "abc\x1a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << '"' << row.content << "\" flags 0x" << std::hex << row.flags);
    WriteFile(dir / "z", row.content);
    FileHandle* h = FileHandle::Open((dir / "z").c_str(), row.flags, 0600, 0);
    ASSERT_NE(h, nullptr);
    if ((row.flags & 3) == OPEN_RDWR) {
      // The handle is back at the start.
      char c;
      EXPECT_EQ(FileHandle::Read(h, &c, 1), row.after[0] ? 1 : 0);
    }
    FileHandle::Close(h);
    EXPECT_EQ(ReadFile(dir / "z"), row.after);
  }
}

TEST(FileHandleOpen, CreationModeAndTemporaryFiles) {
  TempDir dir;
  const int mask = static_cast<int>(FileSys::CreationMask());
  FileHandle* h =
      FileHandle::Open((dir / "rw").c_str(), OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, 0600, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->perm(), 0600);
  FileHandle::Close(h);
  EXPECT_EQ(ModeBits(dir / "rw"), 0666 & ~mask);
  // Without owner write in the mode the new file is read-only, and the handle still writes.
  h = FileHandle::Open((dir / "ro").c_str(), OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, 0400, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FileHandle::Write(h, "x", 1), 1);
  FileHandle::Close(h);
  EXPECT_EQ(ModeBits(dir / "ro"), 0444 & ~mask);
  EXPECT_EQ(ReadFile(dir / "ro"), "x");
  // A temporary file has no name while its handle lives.
  h = FileHandle::Open((dir / "tmp").c_str(), OPEN_BINARY | OPEN_RDWR | OPEN_CREAT | OPEN_TEMPORARY,
                       0600, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(Exists(dir / "tmp"));
  EXPECT_EQ(FileHandle::Write(h, "data", 4), 4);
  FileHandle::Close(h);
  EXPECT_EQ(Tree(dir.path()), "ro,rw");
}

// --- Range locks
// ------------------------------------------------------------------------------------

// The client's self-test of locking: a writer and a reader handle of one file in one process.
TEST(FileHandleLock, TheSixStepSequenceBetweenTwoHandlesOfOneProcess) {
  TempDir dir;
  auto writer = Binary(dir / "db.check");
  auto reader = Binary(dir / "db.check");
  Error e;
  writer->Open(FOM_WRITE, &e);
  reader->Open(FOM_READ, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  FileHandle* w = writer->Handle();
  FileHandle* r = reader->Handle();
  EXPECT_EQ(FileHandle::Lock(w, 4), 0) << "the writer takes the exclusive lock";
  EXPECT_EQ(FileHandle::Lock(r, 3), -1) << "the reader's shared lock fails at once";
  EXPECT_EQ(FileHandle::Lock(w, 0), 0) << "the writer lets go";
  EXPECT_EQ(FileHandle::Lock(r, 3), 0) << "now the reader's shared lock is granted";
  EXPECT_EQ(FileHandle::Lock(w, 4), -1) << "and the writer's exclusive one fails at once";
  EXPECT_EQ(FileHandle::Lock(r, 0), 0) << "the reader lets go";
  writer->Close(&e);
  reader->Close(&e);
  writer->Unlink(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileHandleLock, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
  TempDir dir;
  WriteFile(dir / "l", "");
  FileHandle* a = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  FileHandle* b = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(FileHandle::Lock(a, 2), 0);
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = FileHandle::Lock(b, 1); });
  // The waiter cannot have its lock while a holds the exclusive one.
  EXPECT_EQ(FileHandle::Lock(b, 3), -1);
  EXPECT_EQ(FileHandle::Lock(a, 0), 0);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(FileHandle::Lock(a, 4), -1) << "b holds its shared lock now";
  FileHandle::Close(a);
  FileHandle::Close(b);
}

// --- The long-path form
// ------------------------------------------------------------------------------

TEST(FileIOLongPath, FormsOfAPathForASystemWithAShortLimit) {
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

// --- Deletes
// ----------------------------------------------------------------------------------------

TEST(FileIODelete, Unlink) {
  TempDir dir;
  WriteFile(dir / "ro", "x");
  chmod((dir / "ro").c_str(), 0444);
  mkdir((dir / "d").c_str(), 0755);
  WriteFile(dir / "d/inner", "x");
  symlink("d", (dir / "dlink").c_str());
  Error e;
  Binary(dir / "ro")->Unlink(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "ro"));
  Binary(dir / "dlink")->Unlink(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "dlink"));
  EXPECT_TRUE(Exists(dir / "d/inner")) << "only the link goes";

  Binary(dir / "d")->Unlink(&e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("unlink: " + (dir / "d") + ": ", 0), 0u)
      << e.FmtText().Text();
  EXPECT_TRUE(Exists(dir / "d"));
  // A report goes only into an Error that holds none yet.
  Binary(dir / "missing")->UnlinkOnce(&e);
  EXPECT_EQ(e.GetErrorCount(), 1);
  Error fresh;
  Binary(dir / "missing")->UnlinkOnce(&fresh);
  EXPECT_TRUE(fresh.Test());
  Binary("")->Unlink(&fresh);
  EXPECT_EQ(fresh.GetErrorCount(), 1);
  Binary(dir / "missing")->Unlink(nullptr);
}

TEST(FileIODelete, PermissionFailures) {
  file_test::QuickRetries quick;
  TempDir dir;
  mkdir((dir / "locked").c_str(), 0755);
  WriteFile(dir / "locked/f", "x");
  WriteFile(dir / "ro", "x");
  chmod((dir / "locked").c_str(), 0555);
  chmod((dir / "ro").c_str(), 0444);
  if (geteuid() == 0) {
    // Root passes every permission check; what the files have is what a user would be refused by.
    EXPECT_EQ(ModeBits(dir / "locked"), 0555);
    EXPECT_EQ(Binary(dir / "ro")->Stat() & STAT_WRITABLE, 0);
    chmod((dir / "locked").c_str(), 0755);
    GTEST_SKIP() << "running as root";
  }
  // A file in a directory the user may not write: the delete is retried, then reported.
  Error e;
  Binary(dir / "locked/f")->Unlink(&e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("unlink: " + (dir / "locked/f") + ": ", 0), 0u);
  EXPECT_TRUE(Exists(dir / "locked/f"));
  // A read-only file cannot be opened for writing; the failure counts as busy for lock loops.
  auto ro = Binary(dir / "ro");
  Error oe;
  ro->Open(FOM_WRITE, &oe);
  EXPECT_TRUE(oe.Test());
  EXPECT_TRUE(ro->OpenFailedBusy());
  chmod((dir / "locked").c_str(), 0755);
}

// --- Renames
// ----------------------------------------------------------------------------------------

TEST(FileIORename, ReplacesTheTargetAndSetsItsPermissions) {
  TempDir dir;
  WriteFile(dir / "src", "new");
  WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  auto src = Binary(dir / "src");
  src->perms_ = PERM_RO;
  src->SetDeleteOnClose();
  auto dst = Binary(dir / "dst");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_FALSE(Exists(dir / "src"));
  EXPECT_FALSE(dst->Stat() & STAT_WRITABLE);
  EXPECT_EQ(dst->perms_, PERM_RO);
  EXPECT_EQ(src->deleteOnClose_, 0);
}

// Fails every rename whose source is the chosen path as a rename across file systems fails, and
// passes the others to the system, while it lives.
class ScopedCrossDevice {
 public:
  explicit ScopedCrossDevice(const std::string& from) {
    from_ = from;
    old_ = FileIO::SetRenameCall(&Call);
  }
  ~ScopedCrossDevice() {
    FileIO::SetRenameCall(old_);
    from_.clear();
  }
  ScopedCrossDevice(const ScopedCrossDevice&) = delete;
  ScopedCrossDevice& operator=(const ScopedCrossDevice&) = delete;

  static int calls_;

 private:
  static int Call(const char* from, const char* to, unsigned int flags) {
    if (from_ == from) {
      ++calls_;
      errno = EXDEV;
      return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  static std::string from_;
  FileIO::RenameCall old_;
};
std::string ScopedCrossDevice::from_;
int ScopedCrossDevice::calls_ = 0;

// One rename of the table: the files before, the rename, and the whole tree after.
struct RenameRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> before;  // path -> content; "/" ends a dir
  const char* from;
  const char* to;
  int caseMode;
  bool crossDevice;  // the system says the two lie on different file systems
  bool fails;
  const char* after;    // Tree() of the directory afterwards
  const char* toHolds;  // content of the target afterwards (null: not a file)
  int toMode = 0;       // the target's mode bits before the rename (0: as made)
};

TEST(FileIORename, Table) {
  file_test::QuickRetries quick;
  const RenameRow rows[] = {
      {"plain", {{"a", "A"}}, "a", "b", 0, false, false, "b", "A"},
      {"onto an existing file", {{"a", "A"}, {"b", "B"}}, "a", "b", 0, false, false, "b", "A"},
      {"onto a read-only file",
       {{"a", "A"}, {"b", "ro"}},
       "a",
       "b",
       0,
       false,
       false,
       "b",
       "A",
       0444},
      {"onto itself", {{"a", "A"}}, "a", "a", 0, false, false, "a", "A"},
      {"across file systems", {{"a", "A"}}, "a", "b", 0, true, false, "b", "A"},
      {"across file systems onto an existing file",
       {{"a", "A"}, {"b", "B"}},
       "a",
       "b",
       0,
       true,
       false,
       "b",
       "A"},
      {"a link across file systems", {{"a", "@target"}}, "a", "b", 0, true, false, "b", nullptr},
      {"a file becomes a directory of its own name",
       {{"foo", "F"}},
       "foo",
       "foo/bar",
       0,
       false,
       false,
       "foo/(bar)",
       "F"},
      {"and back: the directory gives way to the file in it",
       {{"foo/", ""}, {"foo/bar", "F"}},
       "foo/bar",
       "foo",
       0,
       false,
       false,
       "foo",
       "F"},
      {"through a chain of single directories",
       {{"d/", ""}, {"d/e/", ""}, {"d/e/x", "X"}},
       "d/e/x",
       "d",
       0,
       false,
       false,
       "d",
       "X"},
      {"case only, mode 0", {{"a", "A"}}, "a", "A", 0, false, false, "A", "A"},
      {"case only, mode 1", {{"a", "A"}}, "a", "A", 1, false, false, "A", "A"},
      {"case only, mode 2", {{"a", "A"}}, "a", "A", 2, false, false, "A", "A"},
      {"case only onto an existing file, mode 0 replaces",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       0,
       false,
       false,
       "a",
       "upper"},
      {"case only onto an existing file, mode 1 must not replace",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       1,
       false,
       true,
       "A,a",
       "lower"},
      {"case only onto an existing executable, mode 1: it keeps its mode",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       1,
       false,
       true,
       "A,a",
       "lower",
       0751},
      {"case only onto an existing file, mode 2 replaces",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       2,
       false,
       false,
       "a",
       "upper"},
      {"a file never replaces a directory",
       {{"a", "A"}, {"d/", ""}, {"d/x", "X"}},
       "a",
       "d",
       0,
       false,
       true,
       "a,d/(x)",
       nullptr},
      {"a directory never replaces an empty directory",
       {{"d1/", ""}, {"d2/", ""}},
       "d1",
       "d2",
       0,
       false,
       true,
       "d1/(),d2/()",
       nullptr},
      {"a private directory in the way keeps its mode",
       {{"a", "A"}, {"d/", ""}, {"d/x", "X"}},
       "a",
       "d",
       0,
       false,
       true,
       "a,d/(x)",
       nullptr,
       0700},
  };
  for (const RenameRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedCaseMode mode(row.caseMode);
    TempDir dir;
    for (const auto& [path, content] : row.before) {
      std::string p = path;
      if (p.back() == '/')
        mkdir((dir / p.substr(0, p.size() - 1)).c_str(), 0755);
      else if (content[0] == '@')
        symlink(content + 1, (dir / p).c_str());
      else
        WriteFile(dir / p, content);
    }
    if (row.toMode) chmod((dir / row.to).c_str(), static_cast<mode_t>(row.toMode));
    const int toModeBefore = ModeBits(dir / row.to);
    // Links are moved by link objects, whose Chmod leaves the link alone.
    const bool link = row.before[0].second[0] == '@';
    auto src = Binary(dir / row.from, link ? TYPE_SYMLINK : TYPE_BINARY);
    src->perms_ = PERM_RW;
    src->SetDeleteOnClose();
    auto dst = Binary(dir / row.to, link ? TYPE_SYMLINK : TYPE_BINARY);
    Error e;
    ScopedCrossDevice::calls_ = 0;
    {
      std::unique_ptr<ScopedCrossDevice> fake;
      if (row.crossDevice) fake = std::make_unique<ScopedCrossDevice>(dir / row.from);
      src->Rename(dst.get(), &e);
    }
    if (row.crossDevice) {
      EXPECT_GT(ScopedCrossDevice::calls_, 0) << "the fake was never asked";
    }
    EXPECT_EQ(e.Test(), row.fails) << e.FmtText().Text();
    EXPECT_EQ(Tree(dir.path()), row.after);
    if (row.fails) {
      EXPECT_EQ(ModeBits(dir / row.to), toModeBefore) << "a failed rename leaves the target's mode";
    }
    if (row.toHolds) {
      EXPECT_EQ(ReadFile(dir / row.to), row.toHolds);
    }
    if (!row.fails && std::string(row.from) != row.to) {
      EXPECT_EQ(src->deleteOnClose_, 0) << "the moved file is no longer the source's to delete";
      if (row.toHolds) {
        EXPECT_TRUE(dst->Stat() & STAT_WRITABLE) << "the target gets PERM_RW";
      }
    }
    if (std::string(row.name) == "a link across file systems") {
      char target[64] = {};
      EXPECT_GT(readlink((dir / "b").c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "target");
    }
  }
}

TEST(FileIORename, AcrossFileSystemsKeepsTheContentModeAndTime) {
  TempDir dir;
  std::string big(300000, 'q');
  WriteFile(dir / "a", big);
  chmod((dir / "a").c_str(), 0750);
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  ScopedCrossDevice fake(dir / "a");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "b"), big);
  EXPECT_EQ(ModeBits(dir / "b"), 0750);
  EXPECT_EQ(Binary(dir / "b")->StatModeTime(), 1100000000);
  EXPECT_EQ(Tree(dir.path()), "b");
  // Never replacing: an existing target stays, and the copy made on the way is gone again.
  WriteFile(dir / "a", "new");
  WriteFile(dir / "c", "old");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "c").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Tree(dir.path()), "a,b,c");
  EXPECT_EQ(ReadFile(dir / "c"), "old");
}

TEST(FileIORename, AFailedRenameKeepsTheTargetItWouldHaveReplaced) {
  // The source vanished after its Chmod: the system rename fails and the target must still be
  // there (a delete-first rename would have lost it).
  file_test::QuickRetries quick;
  TempDir dir;
  WriteFile(dir / "dst", "precious");
  chmod((dir / "dst").c_str(), 0444);
  mkdir((dir / "d").c_str(), 0755);
  auto src = Binary(dir / "d/src");
  WriteFile(dir / "d/src", "new");
  struct Vanish {
    static int Call(const char* from, const char* to, unsigned int flags) {
      ::unlink(from);
      return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
    }
  };
  FileIO::RenameCall old = FileIO::SetRenameCall(&Vanish::Call);
  Error e;
  src->Rename(Binary(dir / "dst").get(), &e);
  FileIO::SetRenameCall(old);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(ReadFile(dir / "dst"), "precious");
  EXPECT_EQ(ModeBits(dir / "dst") & 0200, 0) << "the target keeps its read-only state";
}

// The client's way of replacing a file, and every way it can fail: afterwards the directory holds
// what it held before (plus the finished target on success), never a temporary file.
TEST(FileIORename, TemporaryFilesAreNeverLeftBehind) {
  file_test::QuickRetries quick;
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> run;
    const char* after;
  };
  // Writes a temporary file beside target through a delete-on-close object and renames it over
  // target; the object goes out of scope whatever happened.
  auto replace = [](const std::string& target, const std::string& content, Error* e) {
    std::unique_ptr<FileSys> tmp(FileSys::MakeForType(TYPE_BINARY));
    tmp->SetDeleteOnClose();
    tmp->SetTempNameBeside(target.c_str());
    tmp->Open(FOM_WRITE, e);
    if (e->Test()) return;
    tmp->Write(content.data(), static_cast<int>(content.size()), e);
    tmp->Close(e);
    if (e->Test()) return;
    std::unique_ptr<FileSys> dst(FileSys::MakeForType(TYPE_BINARY));
    dst->SetPath(StrPtr(target.c_str()));
    tmp->Rename(dst.get(), e);
  };
  const Row rows[] = {
      {"success",
       [&](const std::string& d) {
         Error e;
         replace(d + "/f", "new", &e);
         EXPECT_FALSE(e.Test());
         EXPECT_EQ(ReadFile(d + "/f"), "new");
       },
       "f"},
      {"the target's directory is missing",
       [&](const std::string& d) {
         Error e;
         replace(d + "/f", "new", &e);
         EXPECT_TRUE(e.Test());
       },
       "f"},  // run below with the target in a missing directory
      {"the rename keeps failing",
       [&](const std::string& d) {
         mkdir((d + "/busy").c_str(), 0755);
         WriteFile(d + "/busy/x", "x");
         Error e;
         replace(d + "/busy", "new", &e);
         EXPECT_TRUE(e.Test());
       },
       "busy/(x),f"},
      {"a file that must become a directory, whose directories cannot be made",
       [&](const std::string& d) {
         ScopedTunable lfn("filesys.windows.lfn", 0);
         WriteFile(d + "/foo", "F");
         auto src = Binary(d + "/foo");
         src->SetDeleteOnClose();
         std::string deep = d + "/foo/" + std::string(200, 'l') + "/" + std::string(100, 'm');
         Error e;
         src->Rename(Binary(deep).get(), &e);
         EXPECT_TRUE(e.CheckIds(MsgFiles::RenameMkdirFailed)) << e.FmtText().Text();
         EXPECT_EQ(src->path_.ToString(), d + "/foo") << "the file went back to its own name";
         src->ClearDeleteOnClose();
       },
       "f,foo"},
      {"a directory that cannot give way",
       [&](const std::string& d) {
         mkdir((d + "/dir").c_str(), 0755);
         WriteFile(d + "/dir/x", "X");
         auto src = Binary(d + "/dir/x");
         // The walk that removes the emptied directory stops right there.
         src->stopDir_.Set(StrPtr((d + "/dir").c_str()));
         Error e;
         src->Rename(Binary(d + "/dir").get(), &e);
         EXPECT_TRUE(e.Test());
         EXPECT_EQ(src->path_.ToString(), d + "/dir/x");
       },
       "dir/(x),f"},
      {"across file systems onto a directory",
       [&](const std::string& d) {
         mkdir((d + "/dir").c_str(), 0755);
         WriteFile(d + "/dir/x", "X");
         WriteFile(d + "/a", "A");
         ScopedCrossDevice fake(d + "/a");
         Error e;
         Binary(d + "/a")->Rename(Binary(d + "/dir").get(), &e);
         EXPECT_TRUE(e.Test());
       },
       "a,dir/(x),f"},
      {"a link whose rename fails",
       [&](const std::string& d) {
         std::unique_ptr<FileSys> link(FileSys::MakeForType(TYPE_SYMLINK));
         link->SetDeleteOnClose();
         link->SetTempNameBeside((d + "/l").c_str());
         Error e;
         link->Open(FOM_WRITE, &e);
         link->Write("target", 6, &e);
         link->Close(&e);
         ASSERT_FALSE(e.Test()) << e.FmtText().Text();
         link->Rename(Binary(d + "/missing/l").get(), &e);
         EXPECT_TRUE(e.Test());
       },
       "f"},
      {"an exclusive create of an existing file",
       [&](const std::string& d) {
         auto f = Binary(d + "/f", TYPE_BINARY | TYPE_M_EXCL);
         f->SetDeleteOnClose();
         Error e;
         f->Open(FOM_WRITE, &e);
         EXPECT_TRUE(e.Test());
         EXPECT_TRUE(f->OpenFailedBusy());
       },
       "f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    WriteFile(dir / "f", "old");
    if (std::string(row.name) == "the target's directory is missing")
      row.run(dir / "missing");
    else
      row.run(dir.path());
    EXPECT_EQ(Tree(dir.path()), row.after);
    EXPECT_EQ(ReadFile(dir / "f"), std::string(row.name) == "success" ? "new" : "old");
  }
}

// A directory in the way whose listing fails, as a directory the user may not read does.
class UnlistableDir : public FileIOBinary {
 public:
  StrArray* ScanDirectory(Error* e) override {
    errno = EACCES;
    e->SetOsError("opendir", path_.Text());
    return new StrArray();
  }
};

// Fails every rename to a temporary name (a name a nested rename moves a file aside to), and
// passes the others to the system, while it lives.
class ScopedTempRenamesFail {
 public:
  ScopedTempRenamesFail() { old_ = FileIO::SetRenameCall(&Call); }
  ~ScopedTempRenamesFail() { FileIO::SetRenameCall(old_); }
  ScopedTempRenamesFail(const ScopedTempRenamesFail&) = delete;
  ScopedTempRenamesFail& operator=(const ScopedTempRenamesFail&) = delete;

 private:
  static int Call(const char* from, const char* to, unsigned int flags) {
    if (file_test::HasTempName(to)) {
      errno = EACCES;
      return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  FileIO::RenameCall old_;
};

// Each step of a rename between nested paths that can fail, with its message. The file being
// renamed is a temporary file marked delete-on-close, as the client's are: it must stay where it
// was, and still be the object's to delete.
TEST(FileIORename, NestedRenameFailures) {
  file_test::QuickRetries quick;
  ScopedTunable lfn("filesys.windows.lfn", 0);
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before;  // path -> content; "/" ends a dir
    const char* from;
    const char* to;
    bool tempRenamesFail;
    bool unlistableTarget;
    bool longPath;  // below directories that make the source's path longer than 260 bytes
    const ErrorId* id;
    const char* message;  // the message's start; "@" stands for the directory of the row
    const char* after;
  };
  const Row rows[] = {
      {"the file cannot be moved aside to make way for a directory",
       {{"foo", "F"}},
       "foo",
       "foo/bar",
       true,
       false,
       false,
       &MsgFiles::RenameTempFailed,
       "Rename of @/foot",
       "foo"},
      {"the file cannot be moved out of the directory in its way",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       true,
       false,
       false,
       &MsgFiles::RenameTempFailed,
       "Rename of @/dt",
       "d/(x)"},
      {"the directory in the way cannot be listed",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       false,
       true,
       false,
       &MsgFiles::RenameDirSearchFailed,
       "Rename directory search for @/d failed.",
       "d/(x)"},
      {"the emptied directory cannot be removed",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       false,
       false,
       true,
       &MsgFiles::RenameRmdirFailed,
       "Rename directory removal for @/d/x failed.",
       "d/(x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string base = dir.path();
    if (row.longPath) {
      base += "/" + std::string(150, 'l');
      mkdir(base.c_str(), 0755);
      base += "/" + std::string(150, 'm');
      mkdir(base.c_str(), 0755);
    }
    for (const auto& [path, content] : row.before) {
      std::string p = path;
      if (p.back() == '/')
        mkdir((base + "/" + p.substr(0, p.size() - 1)).c_str(), 0755);
      else
        WriteFile(base + "/" + p, content);
    }
    const std::string from = base + "/" + row.from;
    ASSERT_EQ(from.size() > 260, row.longPath);
    auto src = Binary(from);
    src->SetDeleteOnClose();
    std::unique_ptr<FileIOBinary> dst;
    if (row.unlistableTarget)
      dst = std::make_unique<UnlistableDir>();
    else
      dst = std::make_unique<FileIOBinary>();
    dst->SetPath(StrPtr((base + "/" + row.to).c_str()));
    Error e;
    {
      std::unique_ptr<ScopedTempRenamesFail> fail;
      if (row.tempRenamesFail) fail = std::make_unique<ScopedTempRenamesFail>();
      src->Rename(dst.get(), &e);
    }
    ASSERT_TRUE(e.CheckIds(*row.id)) << e.FmtText().Text();
    std::string message = row.message;
    message.replace(message.find('@'), 1, base);
    EXPECT_NE(e.FmtText().ToString().find(message), std::string::npos) << e.FmtText().Text();
    EXPECT_EQ(Tree(base), row.after);
    EXPECT_EQ(src->path_.ToString(), from) << "the object still names the file";
    EXPECT_EQ(src->deleteOnClose_, 1);
    src.reset();
    EXPECT_FALSE(Exists(from)) << "and deletes it";
  }
}

TEST(FileIORename, ADirectoryWithOtherFilesStays) {
  file_test::QuickRetries quick;
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  WriteFile(dir / "d/x", "x");
  WriteFile(dir / "d/other", "o");
  auto src = Binary(dir / "d/x");
  auto dst = Binary(dir / "d");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_TRUE(e.CheckIds(MsgFiles::RenameDirNotEmpty));
  EXPECT_NE(e.FmtText().ToString().find("Rename failed, directory " + (dir / "d") + " not empty."),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir / "d/x"), "x");
  EXPECT_EQ(ReadFile(dir / "d/other"), "o");
}

TEST(FileIORename, AFailingRenameReportsTheAttemptsAndRestoresTheTarget) {
  file_test::QuickRetries quick;
  TempDir dir;
  WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  WriteFile(dir / "src", "new");
  auto src = Binary(dir / "src");
  // The target's directory does not exist: every attempt fails.
  auto dst = Binary(dir / "no/such/dir");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind(
                "rename: failed to rename " + (dir / "no/such/dir") + " after 10 attempts: ", 0),
            0u)
      << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "src"), "new");
}

TEST(FileIORename, RenamePathNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "a", "a");
  WriteFile(dir / "b", "b");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "c"), "a");
  EXPECT_EQ(ReadFile(dir / "b"), "b");
}

// --- Temporary names and directories
// ----------------------------------------------------------------

TEST(FileSysTempNames, FormatAndPlacement) {
  char name[FileSys::kTempNameSize];
  FileSys::FormatTempName(name);
  std::smatch m;
  std::string s = name;
  ASSERT_TRUE(std::regex_match(s, m, std::regex("t([0-9]+)t([0-9]+)t([0-9]+)\\.tmp"))) << s;
  EXPECT_EQ(m[1], std::to_string(getpid()));
  int first = std::stoi(m[3]);
  FileSys::FormatTempName(name);
  s = name;
  ASSERT_TRUE(std::regex_match(s, m, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
  int second = std::stoi(m[1]);
  int step = (second - first + 1000000) % 1000000;
  EXPECT_GE(step, 1);
  EXPECT_LE(step, 100);

  // The file layer steps the same per-thread counter as the settings and ticket writers: after
  // 150 of their names a counter of its own could not be past 100.
  std::thread([] {
    char buffer[FileSys::kTempNameSize];
    for (int i = 0; i < 150; ++i) FormatTempFileName(buffer, sizeof buffer);
    std::smatch n;
    std::string theirs = buffer;
    ASSERT_TRUE(std::regex_match(theirs, n, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
    int last = std::stoi(n[1]);
    FileSys::FormatTempName(buffer);
    std::string ours = buffer;
    ASSERT_TRUE(std::regex_match(ours, n, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
    EXPECT_GE(std::stoi(n[1]) - last, 1) << theirs << " then " << ours;
    EXPECT_LE(std::stoi(n[1]) - last, 100) << theirs << " then " << ours;
  }).join();

  TempDir dir;
  auto f = Binary("");
  f->SetTempNameBeside((dir / "a.txt").c_str());
  std::string path = f->path_.ToString();
  EXPECT_EQ(path.rfind(dir.path() + "/t", 0), 0u) << path;
  EXPECT_EQ(path.find('/', dir.path().size() + 1), std::string::npos);
  EXPECT_FALSE(Exists(path));
}

TEST(FileSysDirs, ScanDirectory) {
  TempDir dir;
  for (const char* n : {"b", "a", "C", "_x"}) WriteFile(dir / n, "");
  mkdir((dir / "sub").c_str(), 0755);
  Error e;
  std::unique_ptr<StrArray> names(Binary(dir.path())->ScanDirectory(&e));
  EXPECT_EQ(Names(names.get()), "C,_x,a,b,sub");
  std::unique_ptr<StrArray> none(Binary(dir / "missing")->ScanDirectory(&e));
  EXPECT_EQ(none->Size(), 0);
  EXPECT_FALSE(e.Test());
}

TEST(FileSysDirs, MakeParentDirs) {
  TempDir dir;
  auto f = Binary(dir / "x");
  Error e;
  f->MakeParentDirs(StrPtr((dir / "a/b/c.txt").c_str()), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists(dir / "a/b/c.txt"));
  f->MakeParentDirs(StrPtr((dir / "a/b/c.txt").c_str()), &e);
  EXPECT_FALSE(e.Test()) << "existing directories are no error";

  WriteFile(dir / "file", "");
  f->MakeParentDirs(StrPtr((dir / "file/sub/x").c_str()), &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("mkdir: " + (dir / "file/sub"), 0), 0u)
      << e.FmtText().Text();

  ScopedTunable lfn("filesys.windows.lfn", 0);
  Error le;
  std::string longPath = dir / std::string(300, 'l');
  f->MakeParentDirs(StrPtr(longPath.c_str()), &le);
  EXPECT_TRUE(le.CheckId(MsgFiles::PathTooLong));
}

TEST(FileSysDirs, RemoveTreeRemovesLinksButNotWhatTheyPointAt) {
  TempDir dir;
  mkdir((dir / "keep").c_str(), 0755);
  WriteFile(dir / "keep/precious", "p");
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/sub").c_str(), 0755);
  WriteFile(dir / "tree/sub/f", "f");
  WriteFile(dir / "tree/ro", "r");
  chmod((dir / "tree/ro").c_str(), 0444);
  symlink((dir / "keep").c_str(), (dir / "tree/link").c_str());
  symlink("nowhere", (dir / "tree/dangling").c_str());
  Error e;
  auto f = Binary(dir / "x");
  f->RemoveTree((dir / "tree").c_str(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadFile(dir / "keep/precious"), "p");

  // A link given as the tree: only the link goes.
  symlink((dir / "keep").c_str(), (dir / "toplink").c_str());
  f->RemoveTree((dir / "toplink").c_str(), &e);
  EXPECT_FALSE(Exists(dir / "toplink"));
  EXPECT_EQ(ReadFile(dir / "keep/precious"), "p");
  f->RemoveTree((dir / "missing").c_str(), &e);
  EXPECT_FALSE(e.Test());
}

// Runs the body with the process in directory d, and back where it was afterwards.
void InDirectory(const std::string& d, const std::function<void()>& body) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(d.c_str()), 0);
  body();
  ASSERT_EQ(chdir(old), 0);
}

TEST(FileSysDirs, RemoveTreeEmptiesReadOnlyDirectoriesButNeverRemovesTheWorkingDirectory) {
  TempDir dir;
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/ro").c_str(), 0755);
  WriteFile(dir / "tree/ro/f", "f");
  chmod((dir / "tree/ro").c_str(), 0555);
  mkdir((dir / "tree/here").c_str(), 0755);
  WriteFile(dir / "tree/here/g", "g");
  auto f = Binary(dir / "x");
  Error e;
  InDirectory(dir / "tree/here", [&] { f->RemoveTree((dir / "tree").c_str(), &e); });
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("rmdir: ", 0), 0u) << e.FmtText().Text();
  // The walk stopped at the working directory (its content went) and left the rest.
  EXPECT_EQ(Tree(dir.path()), "tree/(here/(),ro/(f))");
  Error again;
  f->RemoveTree((dir / "tree").c_str(), &again);
  EXPECT_FALSE(again.Test()) << again.FmtText().Text();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileSysDirs, RemoveEmptyParentsNeverGoesAboveTheStopDirectoryOrRemovesTheWorkingDirectory) {
  struct Row {
    const char* name;
    const char* stop;  // below the temporary directory; null: none
    const char* cwd;   // the working directory during the walk; null: unchanged
    const char* after;
  } rows[] = {
      {"stop directory with a trailing separator", "ws/", nullptr, "other/(),ws/()"},
      {"stop directory with two", "ws//", nullptr, "other/(),ws/()"},
      {"a path outside the stop directory", "other", nullptr, "other/(),ws/(d/(e/()))"},
      {"the stop directory below the path's parents", "ws/d/e/deeper", nullptr,
       "other/(),ws/(d/(e/()))"},
      {"the working directory without keepCwd", nullptr, "ws/d", "other/(),ws/(d/())"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "ws").c_str(), 0755);
    mkdir((dir / "ws/d").c_str(), 0755);
    mkdir((dir / "ws/d/e").c_str(), 0755);
    auto f = Binary(dir / "ws/d/e/f.txt");
    if (row.stop) f->stopDir_.Set(StrPtr((dir / row.stop).c_str()));
    Error e;
    auto walk = [&] { f->RemoveEmptyParents(StrPtr((dir / "ws/d/e/f.txt").c_str()), &e); };
    if (row.cwd)
      InDirectory(dir / row.cwd, walk);
    else
      walk();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(Tree(dir.path()), row.after);
  }
}

TEST(FileSysDirs, RemoveEmptyParents) {
  TempDir dir;
  const std::string ws = dir / "ws";
  mkdir(ws.c_str(), 0755);
  auto make = [&] {
    mkdir((ws + "/d").c_str(), 0755);
    mkdir((ws + "/d/e").c_str(), 0755);
  };
  {
    SCOPED_TRACE("stops at the stop directory");
    make();
    auto f = Binary(ws + "/d/e/f.txt");
    f->stopDir_.Set(StrPtr(ws.c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(ws + "/d"));
    EXPECT_TRUE(Exists(ws));
  }
  {
    SCOPED_TRACE(
        "a directory holding only .DS_Store counts as empty; one with a file stops the walk");
    make();
    WriteFile(ws + "/d/e/.DS_Store", "");
    WriteFile(ws + "/d/other", "");
    auto f = Binary(ws + "/d/e/f.txt");
    f->stopDir_.Set(StrPtr(ws.c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_FALSE(Exists(ws + "/d/e"));
    EXPECT_TRUE(Exists(ws + "/d/other"));
    unlink((ws + "/d/other").c_str());
    rmdir((ws + "/d").c_str());
  }
  {
    SCOPED_TRACE("keeps the current directory");
    make();
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir((ws + "/d").c_str()), 0);
    auto f = Binary(ws + "/d/e/f.txt");
    f->keepCwd_ = 1;
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_FALSE(Exists(ws + "/d/e"));
    EXPECT_TRUE(Exists(ws + "/d"));
    rmdir((ws + "/d").c_str());
  }
  {
    SCOPED_TRACE("a linked directory is never removed");
    mkdir((dir / "real").c_str(), 0755);
    symlink((dir / "real").c_str(), (ws + "/link").c_str());
    auto f = Binary(ws + "/link/f.txt");
    f->stopDir_.Set(StrPtr(dir.path().c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/link/f.txt").c_str()), &e);
    EXPECT_TRUE(Exists(ws + "/link"));
    EXPECT_TRUE(Exists(dir / "real"));
  }
}

}  // namespace
