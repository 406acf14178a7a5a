// Tests of binary files on real files in a private directory: opens, reads, writes, seeks, size
// hints, the standard streams, append handles, the resource type and writes cut short; the handles
// below them are tested in fileiobinary_handle_test.cc.
#include "files/fileiobinary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/forked_child.h"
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
using platform::testing::ChildResult;
using platform::testing::RunInChild;
using support::testing::ScopedTunable;

// --- Binary files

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

// The status of an open file comes from its descriptor: it agrees with the by-path calls, and
// still describes the file being read after the path has been given to another file.
TEST(FileIOBinaryTest, OpenStatusDescribesTheOpenedFile) {
  TempDir dir;
  const std::string path = dir / "s";
  WriteFile(path, std::string(5000, 'a'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto f = Binary(path);
  int64_t modTime = 7, size = 7;
  EXPECT_FALSE(f->OpenStatus(&modTime, &size)) << "not open";
  EXPECT_EQ(modTime, 7);
  EXPECT_EQ(size, 7);

  Error e;
  f->Open(FOM_READ, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  ASSERT_TRUE(f->OpenStatus(&modTime, &size));
  EXPECT_EQ(modTime, f->StatModeTime());
  EXPECT_EQ(size, f->FileSize());
  EXPECT_EQ(size, 5000);

  ASSERT_EQ(std::rename(path.c_str(), (dir / "moved").c_str()), 0);
  WriteFile(path, "bb");
  ASSERT_TRUE(f->OpenStatus(&modTime, &size));
  EXPECT_EQ(size, 5000);
  EXPECT_NE(modTime, f->StatModeTime());
  EXPECT_EQ(f->FileSize(), 2) << "the by-path size follows the path";
  f->Close(&e);
  EXPECT_FALSE(f->OpenStatus(&modTime, &size)) << "closed";

  auto stdinFile = Binary("-");
  stdinFile->Open(FOM_READ, &e);
  EXPECT_FALSE(stdinFile->OpenStatus(&modTime, &size)) << "a standard stream has no file status";
}

// Starting the write-out leaves none of the cached pages of the range asked for waiting to be
// written, and pages past it still waiting. Read with the system's page-cache status call, where
// the kernel has it (its number is not in this system's headers) and the file system keeps dirty
// pages at all.
TEST(FileIOBinaryTest, StartWriteBackLeavesNoPageOfItsRangeDirty) {
  struct Range {
    uint64_t off, len;  // len 0: to the end
  };
  struct CacheStat {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  };
  constexpr long kCacheStat = 451;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const struct Row {
    int64_t offset, length;      // asked for
    Range clean;                 // then without a dirty page
    std::vector<Range> outside;  // still with some
  } rows[] = {
      {0, 0, {0, 0}, {}},
      {0, 8 * kMiB, {0, 8 * kMiB}, {{8 * kMiB, 0}}},
      {4 * kMiB, 4 * kMiB, {4 * kMiB, 4 * kMiB}, {{0, 4 * kMiB}, {8 * kMiB, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    TempDir dir;
    auto f = Binary(dir / "w");
    Error e;
    f->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    const std::string block(kMiB, 'x');
    for (int i = 0; i < 16; ++i) f->Write(block.data(), static_cast<int>(block.size()), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    const int fd = f->Handle()->fd();
    Range all{0, 0};
    CacheStat was{};
    if (syscall(kCacheStat, fd, &all, &was, 0) != 0) GTEST_SKIP() << "no page-cache status call";
    if (was.dirty == 0) GTEST_SKIP() << "this file system keeps no dirty pages";
    f->StartWriteBack(row.offset, row.length);
    CacheStat now{};
    ASSERT_EQ(syscall(kCacheStat, fd, &row.clean, &now, 0), 0);
    EXPECT_EQ(now.dirty, 0u) << "of " << was.dirty;
    for (const Range& r : row.outside) {
      ASSERT_EQ(syscall(kCacheStat, fd, &r, &now, 0), 0);
      EXPECT_GT(now.dirty, 0u) << "from " << r.off << ": written out too";
    }
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(dir / "w"), std::string(size_t{16} << 20, 'x'));
  }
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

// A read/write open keeps what the file holds, so the room a hint makes stays after the close.
TEST(FileIOBinaryTest, SizeHintPreExtendsAReadWriteOpen) {
  TempDir dir;
  auto f = Binary(dir / "h");
  f->perms_ = PERM_RW;
  f->sizeHint_ = 5000;
  Error e;
  f->Open(FOM_RW, &e);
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
// byte is not the caller's: an attached digest sees only what the caller writes, and a write open
// (which emptied the file) ends at the close with what was written. A longer file keeps its bytes
// through a read/write open.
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
      {"a new file", FOM_WRITE, "-", 300, "ab", nullptr},
      {"an existing file, truncated first", FOM_WRITE, x10000, 300, "ab", nullptr},
      {"an untranslated write open empties the file too", FOM_UWRITE, x10000, 300, "ab", nullptr},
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

// A write open holds exactly what was written once it is closed, whatever the hint: a small hint
// makes no room at the open, a hint of a megabyte or more makes it and the close gives back what
// the content did not fill, before the time is set. A Truncate decides the length instead.
TEST(FileIOBinaryTest, AWriteOpenEndsWithWhatWasWrittenWhateverTheHint) {
  struct Row {
    const char* name;
    int64_t hint;
    std::string data;           // written through Write
    std::string throughHandle;  // then written straight to the descriptor
    int64_t cutTo;              // -1: no Truncate before the close
    int64_t sizeAtOpen;         // the file's length right after the open
    std::string after;
  };
  const std::string x5000(5000, 'x');
  const int64_t mb = 1 << 20;
  const Row rows[] = {
      {"shorter than the hint", 300, "ab", "", -1, 0, "ab"},
      {"exactly the hint", 5000, x5000, "", -1, 0, x5000},
      {"longer than the hint", 300, x5000, "", -1, 0, x5000},
      {"nothing written", 300, "", "", -1, 0, ""},
      {"cut before the close", 300, "abcd", "", 2, 0, "ab"},
      {"a cut past the content stays", 300, "ab", "", 10, 0, "ab" + std::string(8, '\0')},
      {"bytes past the hint through the descriptor are kept", 300, "ab", x5000, -1, 0,
       "ab" + x5000},
      {"a large hint makes room at the open", mb, "ab", "", -1, mb, "ab"},
      {"a large hint filled", mb, std::string(mb, 'y'), "", -1, mb, std::string(mb, 'y')},
      {"a large hint and a cut", mb, "abcd", "", 2, mb, "ab"},
  };
  TempDir dir;
  const std::string path = dir / "h";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(path.c_str());
    auto f = Binary(path);
    f->perms_ = PERM_RW;
    f->modTime_ = 1600000000;
    f->sizeHint_ = row.hint;
    Error e;
    f->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, row.sizeAtOpen);
    if (!row.data.empty()) f->Write(row.data.data(), static_cast<int>(row.data.size()), &e);
    if (!row.throughHandle.empty()) {
      ASSERT_EQ(FileHandle::Write(f->Handle(), row.throughHandle.data(),
                                  static_cast<int>(row.throughHandle.size())),
                static_cast<int>(row.throughHandle.size()));
    }
    if (row.cutTo >= 0) f->Truncate(row.cutTo, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(path), row.after);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000) << "the cut comes before the time";
  }
}

// A write open of a FIFO never waits for a reader, which no interrupt could end: without one it
// fails at once, with one it opens, and the handle then blocks as usual (a write that found the
// pipe full must wait, not fail). Run in a child, so old code that waits is ended by the deadline.
TEST(FileIOBinaryTest, AWriteOpenOfAFifoNeverWaits) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const ChildResult child = RunInChild(
      [&]() -> std::string {
        std::string seen;
        {
          auto f = Binary(fifo);
          Error e;
          f->Open(FOM_WRITE, &e);
          seen += "without a reader: " + std::string(e.Test() ? e.FmtText().Text() : "opened");
        }
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) return seen + "; no reader";
        auto f = Binary(fifo);
        Error e;
        f->Open(FOM_WRITE, &e);
        seen += "; with a reader: " + std::string(e.Test() ? e.FmtText().Text() : "opened");
        if (e.Test()) return seen;
        const int fl = fcntl(f->Handle()->fd(), F_GETFL);
        seen += (fl & O_NONBLOCK) ? ", nonblocking" : ", blocking";
        f->Write("xy", 2, &e);
        char buf[8] = {};
        const ssize_t n = read(reader, buf, sizeof buf);
        seen += ", read " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        f->Close(&e);
        close(reader);
        return seen;
      },
      [] {
        platform::testing::ChildOptions options;
        options.timeoutMs = 5000;
        return options;
      }());
  ASSERT_TRUE(child.ok) << child.report;
  EXPECT_EQ(child.report, "without a reader: open for write: " + fifo +
                              ": No such device or address; with a reader: opened, blocking, "
                              "read xy");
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

TEST(FileIOResourceTest, BehavesAsABinaryFile) {
  TempDir dir;
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_RESOURCE));
  ASSERT_NE(f, nullptr);
  f->SetPath(StrPtr((dir / "r").c_str()));
  ASSERT_NE(dynamic_cast<FileIOResource*>(f.get()), nullptr);
  Error e;
  f->WriteAll(StrPtr("a\nb\r\n"), &e);
  StrBuf back;
  f->ReadAll(&back, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(back, "a\nb\r\n");
  EXPECT_EQ(ReadFile(dir / "r"), "a\nb\r\n");
}

// --- Writes cut short

// A file whose first Chmod fails, as for a file another user owns, so ChmodOrCopy takes its copy
// route.
class FirstChmodFails : public FileIOBinary {
 public:
  void Chmod(int kind, Error* e) override {
    if (failed_) return FileIOBinary::Chmod(kind, e);
    failed_ = true;
    if (e) e->SetOsError("chmod", path_.Text(), EPERM);
  }

 private:
  bool failed_ = false;
};

// Under a file-size limit the system first takes part of a write and refuses the rest; the part it
// took must not pass for the whole. Each path that writes runs in a child with the limit set (and
// SIGXFSZ ignored, so the refusal is an error rather than the end of the process), and no path may
// put a cut-short copy in place of a file.
TEST(FileIOBinaryTest, AWriteCutShortByTheFileSizeLimitFailsAndReplacesNothing) {
  // The copies go in chunks of 4096 bytes, and the limit falls 5 bytes into their last chunk: the
  // write that crosses it is the one the system cuts short.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  constexpr size_t kLimit = 16 * 4096 + 5;
  const std::string big(3 * kLimit, 'n');
  const std::string old(kLimit + 10, 'o');
  TempDir dir;
  WriteFile(dir / "target", "old content\n");
  WriteFile(dir / "log", "old line\n");
  WriteFile(dir / "log2", "old line\r\n");
  WriteFile(dir / "journal", old);
  WriteFile(dir / "perms", old);

  struct Row {
    const char* name;
    std::function<void(const std::string& big, Error* e)> run;
    const char* want;  // the Error's text
  };
  const std::vector<Row> rows = {
      {"a replacement written beside its target",
       [](const std::string& data, Error* e) {
         FileIOBinary replacement;
         replacement.SetPath(StrPtr("target.new"));
         replacement.SetDeleteOnClose();
         replacement.WriteAll(StrPtr(data.data(), static_cast<uint32_t>(data.size())), e);
         if (e->Test()) return;
         FileIOBinary target;
         target.SetPath(StrPtr("target"));
         replacement.Rename(&target, e);
       },
       "write: target.new: File too large"},
      {"an append",
       [](const std::string& data, Error* e) {
         FileIOAppend log(LineEndLF);
         log.SetPath(StrPtr("log"));
         log.Open(FOM_WRITE, e);
         log.Write(data.data(), static_cast<int>(data.size()), e);
         Error ce;
         log.Close(&ce);
       },
       "write: log: File too large"},
      {"an append through a text handle",
       [](const std::string& data, Error* e) {
         FileIOAppend log(LineEndCRLF);
         log.SetPath(StrPtr("log2"));
         log.Open(FOM_WRITE, e);
         log.Write(data.data(), static_cast<int>(data.size()), e);
         Error ce;
         log.Close(&ce);
       },
       "write: log2: File too large"},
      {"the copy-and-empty rename of an append file",
       [](const std::string&, Error* e) {
         FileIOAppend journal(LineEndLF);
         journal.SetPath(StrPtr("journal"));
         FileIOBinary copy;
         copy.SetPath(StrPtr("journal.copy"));
         journal.Rename(&copy, e);
       },
       "write: journal.copy: File too large"},
      {"a chmod that falls back to a copy",
       [](const std::string&, Error* e) {
         FirstChmodFails perms;
         perms.type_ = TYPE_BINARY;
         perms.SetPath(StrPtr("perms"));
         perms.ChmodOrCopy(PERM_RO, e);
       },
       // The copy failed, so the Chmod's failure stands.
       "chmod: perms: Operation not permitted"},
  };
  const ChildResult child = RunInChild(
      [&] {
        const rlimit limit = {kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        signal(SIGXFSZ, SIG_IGN);
        std::string out;
        for (const Row& row : rows) {
          Error e;
          row.run(big, &e);
          out += std::string(row.name) + ": " + (e.Test() ? e.FmtText().ToString() : "no error");
          out += "\n";
        }
        return out;
      },
      {.dir = dir.path()});
  ASSERT_TRUE(child.ok) << child.report;
  std::string want;
  for (const Row& row : rows) want += std::string(row.name) + ": " + row.want + "\n";
  EXPECT_EQ(child.report, want);

  EXPECT_EQ(ReadFile(dir / "target").substr(0, 20), "old content\n");
  EXPECT_FALSE(Exists(dir / "target.new"));
  EXPECT_EQ(ReadFile(dir / "log").substr(0, 9), "old line\n");
  EXPECT_EQ(ReadFile(dir / "log2").substr(0, 10), "old line\r\n");
  // Compared whole but reported by size: the contents are long runs of one letter.
  const std::string journal = ReadFile(dir / "journal");
  EXPECT_TRUE(journal == old) << "the append file was emptied or cut: " << journal.size()
                              << " bytes";
  const std::string perms = ReadFile(dir / "perms");
  EXPECT_TRUE(perms == old) << "a cut-short copy replaced the file: " << perms.size() << " bytes";
}

}  // namespace
