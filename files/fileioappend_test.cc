// Tests of the appended text file on real files: writes at the end under the range lock, line
// ends, size, and the copy-and-empty that stands for its rename.
#include "files/fileioappend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgos.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::Exists;
using files::testing::Make;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::ReadThrough;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;

// --- Append files

TEST(FileIOAppendTest, WritesGoToTheEndAndCloseAppliesNothing) {
  TempDir dir;
  std::string path = dir / "log";
  WriteFile(path, "start\n");
  chmod(path.c_str(), 0640);
  auto a = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  auto b = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  ASSERT_NE(dynamic_cast<FileIOAppend*>(a.get()), nullptr);
  EXPECT_EQ(static_cast<FileIOAppend*>(a.get())->LineEnd(), LineEndLF);
  a->perms_ = PERM_RO;
  a->modTime_ = 1000000000;
  Error e;
  a->Open(FOM_WRITE, &e);
  b->Open(FOM_RW, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // Two handles writing in turn: each write lands at the end, none overwrites another.
  a->Write("a1\n", 3, &e);
  b->Write("b1\n", 3, &e);
  b->Seek(0, &e);
  a->Write("a2\n", 3, &e);
  b->Write("b2\n", 3, &e);
  EXPECT_EQ(a->FileSize(), 18);
  EXPECT_EQ(a->SizeForAppend(), 18);
  int64_t size = 0;
  b->SizeInto(&size);
  EXPECT_EQ(size, 18);
  a->Close(&e);
  b->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "start\na1\nb1\na2\nb2\n");
  EXPECT_EQ(ModeBits(path), 0640) << "no permission kind at close";
  EXPECT_NE(a->StatModeTime(), 1000000000) << "and no time";
  EXPECT_EQ(a->FileSize(), -1) << "the size of a closed append file is not known";

  // Reading an LF file gives the bytes; ReadLine works over it.
  a->Open(FOM_READ, &e);
  StrBuf line;
  EXPECT_EQ(a->ReadLine(&line, &e), 1);
  EXPECT_EQ(line, "start");
  EXPECT_EQ(a->Tell(), 6);
  a->Close(&e);

  // Without a handle the operations report.
  Error we;
  a->Write("x", 1, &we);
  EXPECT_TRUE(we.CheckId(MsgOs::OsError));
  EXPECT_EQ(we.FmtText().ToString().rfind("Write: ", 0), 0u);
}

TEST(FileIOAppendTest, AWriteTakesTheRangeLockAndLetsItGo) {
  TempDir dir;
  std::string path = dir / "log";
  auto a = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  Error e;
  a->Open(FOM_WRITE, &e);
  ASSERT_FALSE(e.Test());
  // While another handle holds the lock byte the append handle cannot have it.
  FileHandle* other = FileHandle::Open(path.c_str(), OPEN_BINARY | OPEN_RDWR, 0600, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(FileHandle::Lock(other, 4), 0);
  EXPECT_EQ(FileHandle::Lock(a->Handle(), 4), -1);
  ASSERT_EQ(FileHandle::Lock(other, 0), 0);
  a->Write("line\n", 5, &e);
  EXPECT_EQ(a->FileSize(), 5);
  // After the write and the size the append file holds no lock: the other handle gets it at once.
  EXPECT_EQ(FileHandle::Lock(other, 4), 0);
  FileHandle::Lock(other, 0);
  FileHandle::Close(other);
  a->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
}

TEST(FileIOAppendTest, CrLfFilesWriteCrLfAndReadLf) {
  support::testing::ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  std::string path = dir / "crlf";
  auto w = Make(TYPE_TEXT | TYPE_M_APPEND | TYPE_L_CRLF, path);
  ASSERT_EQ(static_cast<FileIOAppend*>(w.get())->LineEnd(), LineEndCRLF);
  Error e;
  w->Open(FOM_WRITE, &e);
  w->Write("one\ntwo\n", 8, &e);
  w->Close(&e);
  // An untranslated write keeps its bytes.
  w->Open(FOM_UWRITE, &e);
  w->Write("raw\n", 4, &e);
  w->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\nraw\n");
  for (int chunk : {1, 2, 3, 4, 100}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(ReadThrough(w.get(), chunk, &e), "one\ntwo\nraw\n");
  }
  // A read/write open drops a Ctrl-Z that ends the file before appending.
  WriteFile(path, "old\r\n\x1a");
  w->Open(FOM_RW, &e);
  w->Write("new\n", 4, &e);
  w->Close(&e);
  EXPECT_EQ(ReadFile(path), "old\r\nnew\r\n");
}

TEST(FileIOAppendTest, ReadsTurnTheTypesLineEndsIntoLf) {
  TempDir dir;
  std::string path = dir / "f";
  const std::string raw = "a\r\nb\rc\n\r";
  struct Row {
    uint32_t lineBits;
    const char* want;
  } rows[] = {
      {TYPE_L_LF, "a\r\nb\rc\n\r"},
      {TYPE_L_CR, "a\n\nb\nc\n\n"},
      {TYPE_L_CRLF, "a\nb\rc\n\r"},
      {TYPE_L_LFANY, "a\nb\nc\n\n"},
  };
  WriteFile(path, raw);
  for (const Row& row : rows) {
    for (int chunk : {1, 2, 3, 64}) {
      SCOPED_TRACE(testing::Message() << "line bits 0x" << std::hex << row.lineBits << std::dec
                                      << ", reads of " << chunk);
      auto f = Make(TYPE_TEXT | TYPE_M_APPEND | row.lineBits, path);
      Error e;
      EXPECT_EQ(ReadThrough(f.get(), chunk, &e), row.want);
      EXPECT_FALSE(e.Test());
    }
  }
}

TEST(FileIOAppendTest, RenameCopiesTheContentAndEmptiesTheFile) {
  TempDir dir;
  std::string path = dir / "journal";
  WriteFile(path, "entry 1\nentry 2\n");
  auto journal = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  auto target = Make(TYPE_BINARY, dir / "journal.1");
  Error e;
  journal->Rename(target.get(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "journal.1"), "entry 1\nentry 2\n");
  EXPECT_EQ(ModeBits(dir / "journal.1") & 0222, 0) << "the copy ends read-only";
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "") << "the append file stays, empty";
  // A failed copy leaves the file as it was.
  auto nowhere = Make(TYPE_BINARY, dir / "missing/journal.2");
  WriteFile(path, "kept\n");
  journal->Rename(nowhere.get(), &e);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(ReadFile(path), "kept\n");
  EXPECT_EQ(Tree(dir.path()), "journal,journal.1");
}

}  // namespace

// Reads go through the text file's buffer: a CR LF cut by the buffer's end is still one line end.
TEST(FileIOAppendTest, ReadsLinesThroughTheTextBuffer) {
  TempDir dir;
  std::string path = dir / "log";
  files::testing::WriteFile(path, "abc\r\nd\r\n");
  auto a = Make(TYPE_TEXT | TYPE_M_APPEND | TYPE_L_CRLF, path);
  a->SetBufferSize(4);
  Error e;
  a->Open(FOM_READ, &e);
  StrBuf line;
  EXPECT_EQ(a->ReadLine(&line, &e), 1);
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(a->ReadLine(&line, &e), 1);
  EXPECT_EQ(line, "d");
  EXPECT_EQ(a->ReadLine(&line, &e), 0);
  a->Seek(0, &e);
  char buf[16];
  EXPECT_EQ(a->Read(buf, sizeof buf, &e), 6);
  EXPECT_EQ(std::string(buf, 6), "abc\nd\n");
  a->Close(&e);
  EXPECT_FALSE(e.Test());
}
