// Tests of file handles below the file objects: text-mode reads and writes, creation modes and
// temporary files, and range locks between handles of one process. The binary file objects' own
// tests are in fileiobinary_test.cc.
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

// --- Text-mode handles

// Reads the whole file through a text handle in pieces of chunk bytes.
std::string ReadText(const std::string& path, int chunk, int flags = OPEN_RDONLY) {
  // Text mode is chosen by leaving OPEN_BINARY out of flags. Passing OPEN_BINARY alone is still a
  // read-only open, because OPEN_RDONLY is 0.
  FileHandle* h = FileHandle::Open(path.c_str(), flags, 0600, 0);
  EXPECT_NE(h, nullptr);
  // EXPECT_NE records the failure but lets the function go on, so the null handle has to be turned
  // away here. The marker text equals no row's expected content, so the caller's comparison fails
  // as well.
  if (!h) return "<no handle>";
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    int n = FileHandle::Read(h, buf.data(), chunk);
    if (n < 0) return "<read failed>";
    // Only a count of 0 ends the loop. A short count is taken as data and followed by another
    // read, which also suits binary handles, where one call may give less than was asked.
    if (n == 0) break;
    EXPECT_LE(n, chunk);
    out.append(buf.data(), static_cast<size_t>(n));
  }
  FileHandle::Close(h);
  return out;
}

// Each row is stored raw and then read back whole with several read sizes, so the same CR falls at
// different places in the caller's buffer while its place in the handle's own buffer stays put.
TEST(FileHandleTextTest, ReadsTurnCrLfIntoLfAcrossEveryBoundary) {
  // The smallest buffer size keeps the buffer boundaries near: twice 4096 bytes.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  const int capacity = 2 * 4096;
  // One byte short of the buffer: with 8191 letters in front, a following CR is byte 8192, the
  // last of the first fill, and the byte after it arrives only with the next fill.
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
    // Reads of 1 make every CR the last byte of the caller's buffer. Reads of 8192 put the CR
    // after x at the end of both buffers at once. 100000 is more than any row holds, so one call
    // must refill the handle's buffer by itself: the longest row, 20004 bytes, needs three fills.
    for (int chunk : {1, 2, 3, 7, 4096, capacity, 100000}) {
      SCOPED_TRACE(testing::Message() << row.name << ", reads of " << chunk);
      EXPECT_EQ(ReadText(dir / "t", chunk), row.want);
    }
    // A binary handle gives the bytes as they are.
    EXPECT_EQ(ReadText(dir / "t", 100000, OPEN_BINARY), row.raw);
  }
}

TEST(FileHandleTextTest, ACrEndingTheCallersBufferIsJoinedWithTheNextLf) {
  TempDir dir;
  WriteFile(dir / "t", "ab\r\ncd");
  FileHandle* h = FileHandle::Open((dir / "t").c_str(), OPEN_RDONLY, 0600, 0);
  ASSERT_NE(h, nullptr);
  char buf[8];
  // The third byte taken is the CR, so the handle must look one byte further before it can answer.
  // It uses up four stored bytes to return three, and the next read starts at "cd".
  ASSERT_EQ(FileHandle::Read(h, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "ab\n");
  ASSERT_EQ(FileHandle::Read(h, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "cd");
  // A seek forgets what was read ahead.
  ASSERT_EQ(FileHandle::Seek(h, 1), 0);
  // Seek counts stored bytes, not translated ones: offset 1 leaves the five bytes "b\r\ncd", which
  // come back as four.
  ASSERT_EQ(FileHandle::Read(h, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "b\ncd");
  FileHandle::Close(h);
}

TEST(FileHandleTextTest, WritesPutACrBeforeEveryLf) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  // Must stay twice the tunable set above, or the long rows miss the buffer's edge. With 8190
  // letters the added CR and the LF fill the 8192 bytes exactly and "z" starts a new buffer; with
  // 8191 the CR is the last byte that fits and its LF goes into the next.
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
         // Every byte doubles here: 24576 line feeds are stored as 49152 bytes, six full buffers.
         std::string s;
         for (int i = 0; i < 3 * capacity; ++i) s += "\r\n";
         return s;
       }()},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one file name, so OPEN_TRUNC is needed to keep a longer earlier row from
    // leaving its tail behind a shorter one.
    FileHandle* h =
        FileHandle::Open((dir / "w").c_str(), OPEN_WRONLY | OPEN_CREAT | OPEN_TRUNC, 0600, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FileHandle::Write(h, row.data.data(), static_cast<int>(row.data.size())),
              static_cast<int>(row.data.size()))
        << "the count is of the caller's bytes";
    FileHandle::Close(h);
    EXPECT_EQ(ReadFile(dir / "w"), row.stored);
    // The round trip holds even for the caller's own CR: "a\r\n" is stored as "a\r\r\n", and
    // reading joins only the second CR with the LF.
    EXPECT_EQ(ReadText(dir / "w", 5), row.data) << "and reads back as written";
  }
}

TEST(FileHandleTextTest, AReadWriteOpenDropsATrailingCtrlZ) {
  TempDir dir;
  // One literal below is split before its "b" because b is a hexadecimal digit: written together,
  // \x1ab would be read as a single escape.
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
      // Finding the last byte means moving away from the start, so this read shows the position
      // was put back: "abc" must give a byte. Where nothing is left after the drop, the read must
      // report the end.
      EXPECT_EQ(FileHandle::Read(h, &c, 1), row.after[0] ? 1 : 0);
    }
    FileHandle::Close(h);
    EXPECT_EQ(ReadFile(dir / "z"), row.after);
  }
}

TEST(FileHandleOpenTest, CreationModeAndTemporaryFiles) {
  TempDir dir;
  // The expected permissions are worked out from the mask in force, so the test passes under any
  // usual one: with 022, 0666 becomes 0644 and 0444 stays 0444.
  const int mask = static_cast<int>(FileSys::CreationMask());
  FileHandle* h =
      FileHandle::Open((dir / "rw").c_str(), OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, 0600, 0);
  ASSERT_NE(h, nullptr);
  // perm() gives back the mode that was asked for, which differs from what the file on disk gets.
  EXPECT_EQ(h->perm(), 0600);
  FileHandle::Close(h);
  EXPECT_EQ(ModeBits(dir / "rw"), 0666 & ~mask);
  // Without owner write in the mode the new file is read-only, and the handle still writes.
  h = FileHandle::Open((dir / "ro").c_str(), OPEN_BINARY | OPEN_WRONLY | OPEN_CREAT, 0400, 0);
  ASSERT_NE(h, nullptr);
  // Write access was settled when the descriptor was opened, so the file's read-only permissions
  // do not stop this write.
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
  // "tmp" is absent after its handle is closed too: the written data went with the descriptor.
  EXPECT_EQ(Tree(dir.path()), "ro,rw");
}

// --- Range locks

// The client's self-test of locking: a writer and a reader handle of one file in one process.
TEST(FileHandleLockTest, TheSixStepSequenceBetweenTwoHandlesOfOneProcess) {
  TempDir dir;
  auto writer = Binary(dir / "db.check");
  auto reader = Binary(dir / "db.check");
  Error e;
  // The writer must open first, since its open creates the file that the reader's open expects to
  // find.
  writer->Open(FOM_WRITE, &e);
  reader->Open(FOM_READ, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // These pointers are borrowed from the file objects, whose Close deletes the records behind
  // them, so they must not be used after that.
  FileHandle* w = writer->Handle();
  FileHandle* r = reader->Handle();
  // Only the kinds that fail at once are used. With both handles on one thread, a waiting kind
  // would block for good, as nobody would be left to release the other lock.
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

TEST(FileHandleLockTest, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
  TempDir dir;
  // An empty file is enough, because a range lock may cover a byte beyond the end of the file.
  WriteFile(dir / "l", "");
  FileHandle* a = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  FileHandle* b = FileHandle::Open((dir / "l").c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(FileHandle::Lock(a, 2), 0);
  // Lock returns 0 or -1, so -2 marks a result that was never stored.
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = FileHandle::Lock(b, 1); });
  // The waiter cannot have its lock while a holds the exclusive one.
  EXPECT_EQ(FileHandle::Lock(b, 3), -1);
  // The release has to come before the join, or the waiter would never finish. It gets 0 whether
  // it was already blocked or asks only now, so the test needs no sleep.
  EXPECT_EQ(FileHandle::Lock(a, 0), 0);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  // The lock belongs to b's open file description, not to the thread that took it, so it outlives
  // the waiter.
  EXPECT_EQ(FileHandle::Lock(a, 4), -1) << "b holds its shared lock now";
  FileHandle::Close(a);
  FileHandle::Close(b);
}

}  // namespace
