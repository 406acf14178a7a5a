// Files with a resource fork: a written stream lands as the data file and the "%" header file and
// reads back as the same stream; a malformed or cut stream leaves both files as they were; the
// path-level operations act on both files.
#include "files/fileioapple.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "files/testing/apple_stream.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"

namespace {

using files::testing::Entry;
using files::testing::Exists;
using files::testing::kDouble;
using files::testing::kSingle;
using files::testing::ReadFile;
using files::testing::Stream;
using files::testing::WriteFile;

constexpr uint32_t kApple = TYPE_BINARY | TYPE_M_APPLE;

// Close applies perms_ to both files, so a known kind is set here before a test writes. Tests
// about permissions overwrite it afterwards.
std::unique_ptr<FileSys> Apple(const std::string& path, uint32_t type = kApple) {
  std::unique_ptr<FileSys> f = files::testing::Make(type, path);
  if (f) f->perms_ = PERM_RW;
  return f;
}

// Writes the stream through a FileIOApple in pieces; every call gets the same Error, as callers
// that stop at the first failure use it.
void WriteStream(FileSys* f, const std::string& stream, size_t piece, Error* e) {
  // Close runs even when Open or a Write has already failed, with e still holding that failure, so
  // the object always leaves its writing state the way a caller's would.
  f->Open(FOM_WRITE, e);
  // The last piece is whatever remains: 10 bytes in pieces of 4 go out as 4, 4 and 2. An empty
  // stream makes no Write call at all, just Open and Close.
  for (size_t at = 0; at < stream.size() && !e->Test(); at += piece) {
    const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    f->Write(stream.data() + at, static_cast<int>(n), e);
  }
  f->Close(e);
}

std::string ReadStream(FileSys* f, int piece, Error* e) {
  return files::testing::ReadThrough(f, piece, e);
}

// The temporary files right in the temporary directory, where spill files go (the tests' own
// directories lie there too, with the temporary files beside their data files).
size_t SpillFiles() {
  // The scan does not descend into subdirectories, which is what keeps a data fork's temporary
  // file out of the count. TMPDIR has to be set, and a directory that cannot be opened counts as
  // 0.
  size_t n = 0;
  if (DIR* d = opendir(std::getenv("TMPDIR"))) {
    while (dirent* ent = readdir(d))
      if (files::testing::HasTempName(ent->d_name)) ++n;
    closedir(d);
  }
  return n;
}

TEST(FileIOAppleTest, TheHeaderFileIsBesideTheDataFile) {
  struct Row {
    const char* path;
    const char* header;
  };
  // The "%" goes after the last slash, wherever that is: directly under the root for "/c", and at
  // the very front when the path has no slash.
  const Row rows[] = {
      {"dir/name.rsrc", "dir/%name.rsrc"},
      {"/a/b/c", "/a/b/%c"},
      {"/c", "/%c"},
      {"name", "%name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    FileIOApple f;
    f.SetPath(StrPtr(row.path));
    EXPECT_EQ(f.HeaderPath(), StrBuf(row.header));
    EXPECT_EQ(*f.Path(), StrBuf(row.path));
    Error e;
    // The same object is given a second path through the other setter, so a header path worked out
    // once and kept from the first SetPath would show up here.
    f.SetPathChecked(StrPtr("x/y"), &e);
    EXPECT_EQ(f.HeaderPath(), StrBuf("x/%y"));
  }
}

TEST(FileIOAppleTest, SplitsAStreamIntoTheTwoFilesAndJoinsThemBack) {
  files::testing::TempDir dir;
  const std::string fi = files::testing::FinderInfo();
  std::string rsrc(5000, '\0');
  // The pattern repeats every 253 bytes, which does not line up with power-of-two buffers: byte
  // 4096 holds 48, not 0, so a block stored or read at the wrong offset changes the content.
  for (size_t i = 0; i < rsrc.size(); ++i) rsrc[i] = static_cast<char>(i % 253);
  const std::string data = "the data fork\r\nwith a CR LF and a \0 byte";
  const std::string stream = Stream(kSingle, {{9, fi}, {2, rsrc}, {1, data}});
  // Single bytes cut every multi-byte header field across writes, while stream.size() delivers
  // header, descriptors and all entries in one call. The path is the same on each pass, so later
  // passes also replace an existing pair.
  for (size_t piece : {size_t{1}, size_t{11}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(testing::Message() << "written in pieces of " << piece);
    const std::string path = dir / "file.txt";
    std::unique_ptr<FileSys> f = Apple(path);
    Error e;
    WriteStream(f.get(), stream, piece, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(path), data);
    // The header file is itself a well-formed AppleDouble stream: the entries other than the data
    // fork, in the order they arrived.
    EXPECT_EQ(ReadFile(dir / "%file.txt"), Stream(kDouble, {{9, fi}, {2, rsrc}}));
    for (int readPiece : {1, 100, 65536}) {
      std::unique_ptr<FileSys> r = Apple(path);
      // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
      EXPECT_TRUE(ReadStream(r.get(), readPiece, &e) == stream)
          << "read in pieces of " << readPiece;
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    }
    // f was closed after its write, so the size has to come from the two files on disk and not
    // from anything the write left in memory.
    EXPECT_EQ(f->ContentSize(), static_cast<int64_t>(stream.size()));
    EXPECT_EQ(files::testing::Tree(dir.path()), "%file.txt,file.txt");
  }
}

TEST(FileIOAppleTest, EntriesComeBackWithTheDataForkLastAndFreshOffsets) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  std::unique_ptr<FileSys> f = Apple(path);
  Error e;
  WriteStream(f.get(), Stream(kSingle, {{1, "data"}, {2, "rsrc"}, {9, "fi"}}), 3, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // The data fork went in first and comes out last, because a read delivers the header file's
  // entries before it turns to the data file. The offsets in the descriptors therefore differ from
  // those written.
  EXPECT_EQ(ReadStream(f.get(), 64, &e), Stream(kSingle, {{2, "rsrc"}, {9, "fi"}, {1, "data"}}));
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
}

TEST(FileIOAppleTest, AnAppleDoubleStreamLeavesTheDataFileAlone) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "data already here");
  std::unique_ptr<FileSys> f = Apple(path);
  Error e;
  // With no data fork in the stream there is nothing for Close to rename over the data file, so
  // its old content must survive.
  WriteStream(f.get(), Stream(kDouble, {{2, "rsrc"}}), 7, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "data already here");
  // An AppleDouble stream went in, yet an AppleSingle one comes out: the read adds the existing
  // data file as the data fork.
  EXPECT_EQ(ReadStream(f.get(), 64, &e), Stream(kSingle, {{2, "rsrc"}, {1, "data already here"}}));
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
}

TEST(FileIOAppleTest, AHeaderFileWithADataForkNeedsNoDataFile) {
  files::testing::TempDir dir;
  const std::string stream = Stream(kSingle, {{2, "rsrc"}, {1, "data in the header"}});
  // The "%" file here carries a data fork of its own, and no file "f" exists. Both the read and
  // ContentSize must do without looking for one.
  WriteFile(dir / "%f", stream);
  std::unique_ptr<FileSys> f = Apple(dir / "f");
  Error e;
  EXPECT_EQ(ReadStream(f.get(), 64, &e), stream);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(f->ContentSize(), static_cast<int64_t>(stream.size()));
}

TEST(FileIOAppleTest, AMissingFileOfThePairFailsTheRead) {
  files::testing::TempDir dir;
  struct Row {
    const char* name;
    bool header, data;
    const ErrorId* error;
  };
  // With both files gone the header's message is expected, since the header file is read before
  // the data file is opened.
  const Row rows[] = {
      {"no header file", false, true, &MsgFiles::AppleReadHeaderFailed},
      {"no data file", true, false, &MsgFiles::AppleReadDataFailed},
      {"neither", false, false, &MsgFiles::AppleReadHeaderFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / "f";
    // Clears what the previous row left. On the first row there is nothing to remove, and the
    // failure is ignored.
    unlink(path.c_str());
    unlink((dir / "%f").c_str());
    if (row.data) WriteFile(path, "data");
    if (row.header) WriteFile(dir / "%f", Stream(kDouble, {{2, "rsrc"}}));
    std::unique_ptr<FileSys> f = Apple(path);
    Error e;
    f->Open(FOM_READ, &e);
    EXPECT_TRUE(files::testing::Says(e, *row.error)) << e.FmtText().Text();
    // The system's own reason stays beside it.
    EXPECT_NE(e.FmtText().ToString().find("No such file"), std::string::npos) << e.FmtText().Text();
    char buf[16];
    // A separate Error, because e already holds the open's failure: the -1 has to come from Read's
    // own check.
    Error re;
    EXPECT_EQ(f->Read(buf, sizeof buf, &re), -1) << "nothing may be read after a failed open";
    EXPECT_EQ(f->ContentSize(), -1);
  }
}

TEST(FileIOAppleTest, AMalformedStreamLeavesBothFilesAsTheyWere) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  const std::string oldHeader = Stream(kDouble, {{2, "old resource"}});
  for (const files::testing::Malformed& row : files::testing::MalformedStreams()) {
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << row.name << ", pieces of " << piece);
      // Both files are written afresh for each pass, so damage done by one malformed stream cannot
      // carry over into the next comparison.
      WriteFile(path, "old data");
      WriteFile(dir / "%f", oldHeader);
      std::unique_ptr<FileSys> f = Apple(path);
      Error e;
      WriteStream(f.get(), row.stream, piece, &e);
      EXPECT_TRUE(files::testing::Says(e, *row.error)) << e.FmtText().Text();
      // The object is destroyed before the files are compared, so the check also covers what its
      // destructor does with a stream that was collected but never stored.
      f.reset();
      EXPECT_EQ(ReadFile(path), "old data");
      EXPECT_EQ(ReadFile(dir / "%f"), oldHeader);
      // TempDir fails the test for any temporary file left in it.
      EXPECT_EQ(files::testing::Tree(dir.path()), "%f,f");
    }
  }
}

TEST(FileIOAppleTest, AMalformedStreamCreatesNothing) {
  files::testing::TempDir dir;
  for (const files::testing::Malformed& row : files::testing::MalformedStreams()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<FileSys> f = Apple(dir / "new");
    Error e;
    // Each call with its own Error, as a caller that never looks would make them: Close must still
    // refuse.
    Error openError;
    f->Open(FOM_WRITE, &openError);
    Error writeError;
    f->Write(row.stream.data(), static_cast<int>(row.stream.size()), &writeError);
    f->Close(&e);
    // e was passed to Close alone. Close must give the specific reason again even when Write has
    // already reported it to an Error the caller ignored.
    EXPECT_TRUE(files::testing::Says(e, *row.error)) << e.FmtText().Text();
    f.reset();
    EXPECT_EQ(files::testing::Tree(dir.path()), "");
  }
}

TEST(FileIOAppleTest, ALargeResourceForkIsHeldInATemporaryFileUntilClose) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  std::string rsrc(250000, '\0');
  // The second term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0 and byte
  // 512 is 1. Spilled blocks that come back swapped or repeated would not compare equal.
  for (size_t i = 0; i < rsrc.size(); ++i) rsrc[i] = static_cast<char>((i * 31) ^ (i >> 9));
  const std::string stream = Stream(kSingle, {{2, rsrc}, {1, "data"}});
  std::unique_ptr<FileSys> f = Apple(path);
  Error e;
  f->Open(FOM_WRITE, &e);
  for (size_t at = 0; at < stream.size(); at += 8192) {
    const size_t n = stream.size() - at < 8192 ? stream.size() - at : 8192;
    f->Write(stream.data() + at, static_cast<int>(n), &e);
  }
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // The data fork has its own temporary file, but that one is beside "f" in the test's directory.
  // The one counted here holds the resource fork, which is too large to stay in memory.
  EXPECT_EQ(SpillFiles(), 1u);
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(SpillFiles(), 0u);
  // Reading collects the resource fork the same way, and lets it go at close.
  f->Open(FOM_READ, &e);
  // Open alone is enough to fill the spill file, as it reads the header file whole before the
  // first Read.
  EXPECT_EQ(SpillFiles(), 1u);
  std::string out;
  char buf[3000];
  // The loop ends on 0 and on -1 alike; the check of e after Close tells the end of the stream
  // from a failure.
  for (int n; (n = f->Read(buf, sizeof buf, &e)) > 0;) out.append(buf, n);
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_TRUE(out == stream);
  EXPECT_EQ(SpillFiles(), 0u);
}

TEST(FileIOAppleTest, ADataFileTooLongForTheFormatIsRefusedBeforeItIsRead) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  WriteFile(dir / "%f", Stream(kDouble, {{2, "rsrc"}}));
  WriteFile(path, "");
  // Sparse: 4 GiB of nothing costs no disk, and is never copied.
  ASSERT_EQ(truncate(path.c_str(), 0x100000000LL), 0);
  std::unique_ptr<FileSys> f = Apple(path);
  Error e;
  f->Open(FOM_READ, &e);
  // The format stores an entry's length in 32 bits, so 0xFFFFFFFF is the longest that fits and
  // this file is one byte over. The refusal comes from Open, before any Read.
  EXPECT_TRUE(files::testing::Says(e, MsgFiles::AppleEntryTooLarge)) << e.FmtText().Text();
  EXPECT_EQ(SpillFiles(), 0u);
}

TEST(FileIOAppleTest, CloseAppliesPermissionsAndTimeToBothFiles) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  struct Row {
    uint32_t type;
    int perms;
    int dataMode, headerMode;  // before the creation mask
  };
  // TYPE_M_EXEC reaches the data file alone: in the last row the same PERM_RO gives 0555 there and
  // 0444 on the header file.
  const Row rows[] = {
      {kApple, PERM_RW, 0666, 0666},
      {kApple, PERM_RO, 0444, 0444},
      {kApple | TYPE_M_EXEC, PERM_RO, 0555, 0444},
  };
  // The expected modes are what remains after the mask: with a mask of 022, 0666 becomes 0644 and
  // 0444 stays as it is.
  const int mask = static_cast<int>(FileSys::CreationMask());
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << row.dataMode);
    // The rows share one path, so the third row replaces files the second left read-only. That
    // works because a rename needs write permission on the directory, not on the file it replaces.
    std::unique_ptr<FileSys> f = Apple(path, row.type);
    f->perms_ = row.perms;
    // The time has to be nonzero, since 0 means that no time is to be set.
    f->modTime_ = 1000000000;
    Error e;
    WriteStream(f.get(), Stream(kSingle, {{2, "r"}, {1, "d"}}), 100, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(files::testing::ModeBits(path), row.dataMode & ~mask);
    EXPECT_EQ(files::testing::ModeBits(dir / "%f"), row.headerMode & ~mask);
    struct stat st;
    ASSERT_EQ(stat((dir / "%f").c_str(), &st), 0);
    // The raw times are compared just with each other. The value that was set is checked through
    // StatModeTime, as these classes may convert between system time and their own.
    const int64_t headerTime = st.st_mtime;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, headerTime);
    EXPECT_EQ(f->StatModeTime(), 1000000000);
    f->Chmod(PERM_RW, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(files::testing::ModeBits(dir / "%f"), 0666 & ~mask);
  }
}

TEST(FileIOAppleTest, StatusJoinsTheTwoFilesAndTimesAreTheLater) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  std::unique_ptr<FileSys> f = Apple(path);
  EXPECT_EQ(f->Stat() & STAT_EXISTS, 0);
  // Even without entries the stream has its fixed header, so this file is not empty. The
  // STAT_EMPTY seen further down can therefore come from the data file alone.
  WriteFile(dir / "%f", Stream(kDouble, {}));
  EXPECT_NE(f->Stat() & STAT_EXISTS, 0) << "the header file alone exists";
  WriteFile(path, "");
  chmod(path.c_str(), 0755);
  chmod((dir / "%f").c_str(), 0644);
  const int bits = f->Stat();
  EXPECT_NE(bits & STAT_EXEC, 0) << "from the data file";
  EXPECT_NE(bits & STAT_EMPTY, 0) << "from the data file";

  Error e;
  // The cast is unchecked and relies on kApple producing an object derived from FileIO, as
  // FileIOApple is.
  static_cast<FileIO*>(f.get())->SetModTime(2000000000, &e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(f->StatModeTime(), 2000000000);
  // A plain object on the header file moves that one time 100 seconds ahead, leaving the data file
  // at 2000000000, so the joined time must follow the header.
  std::unique_ptr<FileSys> header = files::testing::Binary(dir / "%f");
  header->ChmodTimeHP(PreciseTime(2000000100, 0), &e);
  EXPECT_EQ(f->StatModeTime(), 2000000100) << "the header file is the later one";
  EXPECT_EQ(f->StatModeTimeHP().Seconds(), 2000000100);
  // The new time is earlier than both current ones. Had either file kept its old time, the later
  // of the two would still win and the next check would fail.
  f->ChmodTimeHP(PreciseTime(1500000000, 0), &e);
  EXPECT_EQ(f->StatModeTime(), 1500000000);

  EXPECT_EQ(f->FileSize(), 0);
  EXPECT_EQ(f->Tell(), 0);
  EXPECT_EQ(f->Handle(), nullptr);
  EXPECT_TRUE(f->Usable(FOM_READ));
}

TEST(FileIOAppleTest, TruncateAndUnlinkActOnBothFiles) {
  files::testing::TempDir dir;
  const std::string path = dir / "f";
  std::unique_ptr<FileSys> f = Apple(path);
  Error e;
  WriteStream(f.get(), Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 64, &e);
  // An offset means nothing for a pair of files; a cut passed on to the data file would leave
  // "da".
  f->Truncate(2, &e);
  EXPECT_EQ(ReadFile(path), "data") << "truncation to an offset does nothing";
  f->Truncate(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ReadFile(dir / "%f"), "");
  f->Unlink(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(files::testing::Tree(dir.path()), "");

  WriteStream(f.get(), Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 64, &e);
  f->UnlinkOnce(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(files::testing::Tree(dir.path()), "");

  // Marked delete-on-close, the pair goes with the object.
  WriteStream(f.get(), Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 64, &e);
  f->SetDeleteOnClose();
  f.reset();
  EXPECT_EQ(files::testing::Tree(dir.path()), "");
}

TEST(FileIOAppleTest, RenameMovesThePairOntoTheTargetsPair) {
  files::testing::TempDir dir;
  const std::string stream =
      Stream(kSingle, {{9, files::testing::FinderInfo()}, {2, "r"}, {1, "d"}});
  struct Row {
    const char* name;
    uint32_t targetType;
  };
  const Row rows[] = {
      {"onto a file with a resource fork", kApple},
      {"onto a plain file object", TYPE_BINARY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both target files exist beforehand, so the rename has to replace a pair and not merely
    // create one.
    WriteFile(dir / "target", "old");
    WriteFile(dir / "%target", "old header");
    std::unique_ptr<FileSys> f = Apple(dir / "source");
    Error e;
    WriteStream(f.get(), stream, 64, &e);
    // A successful rename must take this mark off again, so that destroying f below does not
    // delete anything.
    f->SetDeleteOnClose();
    // Set after the stream was closed, so the files are still writable at this point and it is
    // Rename that must apply the read-only kind.
    f->perms_ = PERM_RO;
    // The plain target knows nothing of a header file. Its "%target" has to be derived from the
    // target's path.
    std::unique_ptr<FileSys> target = files::testing::Make(row.targetType, dir / "target");
    f->Rename(target.get(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(f->deleteOnClose_, 0);
    f.reset();
    EXPECT_EQ(files::testing::Tree(dir.path()), "%target,target");
    EXPECT_EQ(ReadFile(dir / "target"), "d");
    std::unique_ptr<FileSys> back = Apple(dir / "target");
    EXPECT_TRUE(ReadStream(back.get(), 100, &e) == stream);
    EXPECT_EQ(files::testing::ModeBits(dir / "%target") & 0222, 0) << "the perms go with the pair";
    back->Unlink(&e);
  }
}

TEST(FileIOAppleTest, ARenameThatCannotMoveTheDataFileKeepsThePairTogether) {
  files::testing::TempDir dir;
  files::testing::QuickRetries quick;
  std::unique_ptr<FileSys> f = Apple(dir / "source");
  Error e;
  WriteStream(f.get(), Stream(kSingle, {{2, "r"}, {1, "d"}}), 64, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // A directory in the data file's way: the header file could move, the data file cannot.
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0755), 0);
  // The file inside keeps the directory from being removed as if it were empty, so the obstacle
  // lasts through the rename.
  WriteFile(dir / "target/inside", "x");
  std::unique_ptr<FileSys> target = Apple(dir / "target");
  f->Rename(target.get(), &e);
  EXPECT_TRUE(e.Test());
  // The header file is renamed first, so finding it under its old name shows that it was moved
  // back once the data file failed.
  EXPECT_EQ(ReadFile(dir / "%source"), Stream(kDouble, {{2, "r"}}));
  EXPECT_EQ(ReadFile(dir / "source"), "d");
  EXPECT_FALSE(Exists(dir / "%target"));
}

TEST(FileIOAppleTest, ReadAndWriteNeedTheMatchingOpen) {
  files::testing::TempDir dir;
  std::unique_ptr<FileSys> f = Apple(dir / "f");
  Error e;
  f->Write("x", 1, &e);
  EXPECT_TRUE(e.Test());
  char buf[4];
  // Write has already set e, so Read gets a fresh Error to prove that it reports a failure of its
  // own.
  Error re;
  EXPECT_EQ(f->Read(buf, 4, &re), -1);
  EXPECT_TRUE(re.Test());
  EXPECT_EQ(files::testing::Tree(dir.path()), "");
}

}  // namespace
