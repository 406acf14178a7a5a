// Tests of the variants beside the binary file, on real files: the appended text file (writes at
// the end under the range lock, line ends, size, the copy-and-empty rename), the link file, the
// directory object's clean-up, the empty file and the resource file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/file_test_util.h"
#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgos.h"

namespace {

using file_test::Exists;
using file_test::ModeBits;
using file_test::ReadFile;
using file_test::TempDir;
using file_test::Tree;
using file_test::WriteFile;

// A type the factory has no variant for fails the test here, yet null still goes back to the
// caller, because a function that returns a value cannot use ASSERT. The tests dereference the
// result, so they must ask for types the factory makes.
std::unique_ptr<FileSys> Make(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  EXPECT_NE(f, nullptr) << "type 0x" << std::hex << type;
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Reads the file through f in pieces of chunk bytes.
std::string ReadThrough(FileSys* f, int chunk, Error* e) {
  f->Open(FOM_READ, e);
  std::string out;
  std::string buf(static_cast<size_t>(chunk), '\0');
  for (;;) {
    int n = f->Read(buf.data(), chunk, e);
    // Zero means the end of the file. A negative count or a set error also ends the loop, so a
    // failing read cannot repeat forever, and Close still runs after it on the same Error.
    if (n <= 0 || e->Test()) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  f->Close(e);
  return out;
}

// --- Append files
// -----------------------------------------------------------------------------------

TEST(FileIOAppendTest, WritesGoToTheEndAndCloseAppliesNothing) {
  TempDir dir;
  std::string path = dir / "log";
  WriteFile(path, "start\n");
  // A mode that the PERM_RO set below could not give: that kind means 0444, so a close that
  // applied it would show in the mode check at the end.
  chmod(path.c_str(), 0640);
  auto a = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  auto b = Make(TYPE_TEXT | TYPE_M_APPEND, path);
  ASSERT_NE(dynamic_cast<FileIOAppend*>(a.get()), nullptr);
  EXPECT_EQ(static_cast<FileIOAppend*>(a.get())->LineEnd(), LineEndLF);
  a->perms_ = PERM_RO;
  // A time far in the past, so that a close which applied modTime_ could not be mistaken for the
  // time of the real writes.
  a->modTime_ = 1000000000;
  Error e;
  a->Open(FOM_WRITE, &e);
  b->Open(FOM_RW, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // Two handles writing in turn: each write lands at the end, none overwrites another.
  a->Write("a1\n", 3, &e);
  b->Write("b1\n", 3, &e);
  // If this seek moved the next write, "b2\n" would overwrite the first half of "start\n". The
  // expected content shows that it lands at the end all the same.
  b->Seek(0, &e);
  a->Write("a2\n", 3, &e);
  b->Write("b2\n", 3, &e);
  // The 6 bytes of "start\n" and four writes of 3 bytes give 18. Both handles must see this size,
  // each counting the other's writes.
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
  // The line holds 5 characters but the position is 6, since ReadLine consumes the newline without
  // returning it.
  EXPECT_EQ(a->Tell(), 6);
  a->Close(&e);

  // Without a handle the operations report.
  Error we;
  // The file was closed just above. The error goes to a separate Error, and the rfind at position
  // 0 below tests that the message starts with the operation's name.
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
  // The test relies on Lock answering -1 when another handle holds the byte, not waiting for it:
  // both handles belong to this one thread, so a wait would never end.
  ASSERT_EQ(FileHandle::Lock(other, 4), 0);
  EXPECT_EQ(FileHandle::Lock(a->Handle(), 4), -1);
  // The lock has to be given back before the write, because the append handle takes the same range
  // lock for it.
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
  file_test::ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  std::string path = dir / "crlf";
  auto w = Make(TYPE_TEXT | TYPE_M_APPEND | TYPE_L_CRLF, path);
  ASSERT_EQ(static_cast<FileIOAppend*>(w.get())->LineEnd(), LineEndCRLF);
  Error e;
  w->Open(FOM_WRITE, &e);
  // The 8 bytes become 10 on disk, as each LF gains a CR.
  w->Write("one\ntwo\n", 8, &e);
  w->Close(&e);
  // An untranslated write keeps its bytes.
  w->Open(FOM_UWRITE, &e);
  w->Write("raw\n", 4, &e);
  w->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\nraw\n");
  // The file has 14 bytes, with a CR at offset 3 and its LF at offset 4. The small sizes make
  // reads stop around such a pair, while 100 takes everything at once. The lone LF after "raw" has
  // no CR to drop and passes through unchanged.
  for (int chunk : {1, 2, 3, 4, 100}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(ReadThrough(w.get(), chunk, &e), "one\ntwo\nraw\n");
  }
  // A read/write open drops a Ctrl-Z that ends the file before appending.
  WriteFile(path, "old\r\n\x1a");
  w->Open(FOM_RW, &e);
  // The new text takes the place of the 0x1a byte. Left in, that byte would sit in the middle of
  // the file, between the two lines.
  w->Write("new\n", 4, &e);
  w->Close(&e);
  EXPECT_EQ(ReadFile(path), "old\r\nnew\r\n");
}

TEST(FileIOAppendTest, ReadsTurnTheTypesLineEndsIntoLf) {
  TempDir dir;
  std::string path = dir / "f";
  // Eight bytes with each case once: a CR LF pair, a lone CR, a lone LF, and a CR as the last
  // byte. For TYPE_L_CR the pair gives two LFs, since its CR is turned and its LF stays; for
  // TYPE_L_LFANY it gives one. TYPE_L_CRLF changes the pair alone, so the later CRs survive.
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
    // A size of 2 splits the pair after "a\r", so the reader must carry its decision over to the
    // next call. The final CR must come out too, although no byte follows to settle what it is.
    for (int chunk : {1, 2, 3, 64}) {
      SCOPED_TRACE(testing::Message() << "line bits 0x" << std::hex << row.lineBits << std::dec
                                      << ", reads of " << chunk);
      // A new object for each size, so nothing buffered by one pass can help or disturb the next.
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
  // No write bit may be set for owner, group or others, whatever the read bits are.
  EXPECT_EQ(ModeBits(dir / "journal.1") & 0222, 0) << "the copy ends read-only";
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "") << "the append file stays, empty";
  // A failed copy leaves the file as it was.
  auto nowhere = Make(TYPE_BINARY, dir / "missing/journal.2");
  // The directory "missing" does not exist, so the target cannot be created. The file is filled
  // again first, because the successful rename emptied it and a wrongly emptied file would
  // otherwise go unnoticed.
  WriteFile(path, "kept\n");
  journal->Rename(nowhere.get(), &e);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(ReadFile(path), "kept\n");
  // The failed rename left no partial copy behind.
  EXPECT_EQ(Tree(dir.path()), "journal,journal.1");
}

// --- Links
// ------------------------------------------------------------------------------------------

TEST(FileIOSymlinkTest, WritingMakesTheLinkAndReadingGivesItsTextAndANewline) {
  TempDir dir;
  auto link = Make(TYPE_SYMLINK, dir / "l");
  ASSERT_NE(dynamic_cast<FileIOSymlink*>(link.get()), nullptr);
  Error e;
  link->Open(FOM_WRITE, &e);
  // The 13 bytes include text after the newline, which must not reach the link.
  link->Write("a/b\nmore text", 13, &e);
  link->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // readlink adds no terminating NUL. The zeroed array supplies it, so the 3 bytes can be compared
  // as a string.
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
  // Written without a newline, unlike what reading the link returns. Equal digests therefore show
  // that the link's digest leaves that newline out.
  plain->WriteAll(StrPtr("a/b"), &e);
  StrBuf plainDigest;
  plain->Digest(DIGEST_GITBLOB, &plainDigest, &e);
  EXPECT_EQ(digest, plainDigest);

  // The link's own operations leave what it points at alone.
  mkdir((dir / "a").c_str(), 0755);
  // The target is relative to the link's directory, so creating a/b here ends the dangling state,
  // and operations that followed the link would now have something to damage.
  WriteFile(dir / "a/b", "target's content");
  chmod((dir / "a/b").c_str(), 0644);
  link->Chmod(PERM_RO, &e);
  link->Truncate(&e);
  link->Truncate(3, &e);
  EXPECT_EQ(ReadFile(dir / "a/b"), "target's content");
  EXPECT_EQ(ModeBits(dir / "a/b"), 0644);
  EXPECT_EQ(link->Stat(), STAT_SYMLINK | STAT_EXISTS | STAT_WRITABLE);
  // A marker value: SizeInto on a link must leave the variable untouched, where the base default
  // would store -1.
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
  // The name is already taken by a regular file, which symlink refuses to replace. The file's
  // content is checked afterwards to show that it survived.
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
  // STAT_EMPTY is taken over from the actual result, so it may be set or not; the other bits must
  // match exactly.
  EXPECT_EQ(link->Stat(), STAT_SYMLINK | STAT_EXISTS | STAT_DIR | STAT_SPECIAL | STAT_WRITABLE |
                              STAT_EXEC | (link->Stat() & STAT_EMPTY));
  bool isDir = false;
  // The answer is 1 for a link, 0 for a name that exists but is no link, and -1 for a missing
  // name. The directory flag describes what the link leads to.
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
    // Closing does not delete; the mark takes effect when the object is destroyed at the end of
    // the block. Nothing named "t" exists, so Exists must be looking at the link itself.
    EXPECT_TRUE(Exists(dir / "tmp"));
  }
  EXPECT_FALSE(Exists(dir / "tmp"));
  {
    // One still open for writing is not made just to be deleted.
    auto link = Make(TYPE_SYMLINK, dir / "pending");
    link->SetDeleteOnClose();
    Error e;
    link->Open(FOM_WRITE, &e);
    // The block ends without a Close, so the destructor meets a link whose text has been written
    // but not yet committed.
    link->Write("t", 1, &e);
  }
  EXPECT_EQ(Tree(dir.path()), "");
}

// --- Directories, empty files, resource forks
// ----------------------------------------------------------------

TEST(FileIODirTest, CleanupRemovesTheTreeWhenMarked) {
  TempDir dir;
  mkdir((dir / "t").c_str(), 0755);
  // A read-only subdirectory beside a file: t is not empty, so a plain rmdir of it would fail and
  // the clean-up has to walk the tree.
  mkdir((dir / "t/sub").c_str(), 0555);
  WriteFile(dir / "t/f", "f");
  mkdir((dir / "keep").c_str(), 0755);
  {
    auto d = Make(TYPE_DIRECTORY, dir / "keep");
    ASSERT_NE(dynamic_cast<FileIODir*>(d.get()), nullptr);
    Error e;
    // Opening, writing and reading a directory object do nothing and report nothing, so code that
    // treats all variants alike needs no special case for it.
    d->Open(FOM_WRITE, &e);
    d->Write("x", 1, &e);
    char c;
    EXPECT_EQ(d->Read(&c, 1, &e), 0);
    EXPECT_EQ(d->Handle(), nullptr);
    EXPECT_EQ(d->FileSize(), 0);
    EXPECT_EQ(d->Tell(), 0);
    d->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(d->Stat() & STAT_DIR);
  }
  EXPECT_TRUE(Exists(dir / "keep")) << "not marked: kept";
  {
    auto d = Make(TYPE_DIRECTORY, dir / "t");
    // The mark alone is enough. The object is never opened, and its destructor removes the tree.
    d->SetDeleteOnClose();
  }
  EXPECT_EQ(Tree(dir.path()), "keep/()");
}

TEST(FileIOEmptyTest, NothingIsReadWrittenOrTouched) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  auto f = Make(TYPE_EMPTY, dir / "f");
  ASSERT_NE(dynamic_cast<FileIOEmpty*>(f.get()), nullptr);
  Error e;
  EXPECT_EQ(f->Stat(), STAT_EMPTY);
  EXPECT_EQ(f->StatModeTime(), 0);
  EXPECT_EQ(f->StatModeTimeHP(), PreciseTime(0, 0));
  // Starts at 0 so that the -1 proves SizeInto stored its answer for an unknown size.
  int64_t size = 0;
  f->SizeInto(&size);
  EXPECT_EQ(size, -1);
  // Holds text beforehand, which shows that ReadAll clears the buffer and does not merely add
  // nothing to it.
  StrBuf all("x");
  f->ReadAll(&all, &e);
  EXPECT_EQ(all, "");
  StrBuf md5;
  EXPECT_EQ(f->DigestMD5(&md5, &e), 0);
  // The MD5 of zero bytes, although the file on disk has content.
  EXPECT_EQ(md5, "D41D8CD98F00B204E9800998ECF8427E");
  f->WriteAll(StrPtr("new"), &e);
  f->Truncate(&e);
  f->Chmod(PERM_RO, &e);
  f->Unlink(&e);
  // The temporary target lives until the end of this statement, long enough for the call. No "g"
  // may appear in the tree afterwards.
  f->Rename(Make(TYPE_BINARY, dir / "g").get(), &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(ReadFile(dir / "f"), "content");
  EXPECT_EQ(ModeBits(dir / "f") & 0200, 0200);
  EXPECT_EQ(Tree(dir.path()), "f");
}

TEST(FileIOResourceTest, BehavesAsABinaryFile) {
  TempDir dir;
  auto f = Make(TYPE_RESOURCE, dir / "r");
  ASSERT_NE(dynamic_cast<FileIOResource*>(f.get()), nullptr);
  Error e;
  // A lone LF and a CR LF pair together would reveal a line-end translation in either direction.
  f->WriteAll(StrPtr("a\nb\r\n"), &e);
  StrBuf back;
  f->ReadAll(&back, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(back, "a\nb\r\n");
  EXPECT_EQ(ReadFile(dir / "r"), "a\nb\r\n");
}

}  // namespace
