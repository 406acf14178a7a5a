// Tests of the whole-file operations over real files: lines, digests, whole reads and writes,
// comparisons, copies and the chmod that falls back to a copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "files/digest.h"
#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using files::testing::Exists;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::WriteFile;
using platform::testing::ScopedEnv;
using support::testing::ScopedTunable;

// Returns null when MakeForType gives no object for the type; otherwise the caller owns an object
// that has its path set but isn't open.
std::unique_ptr<FileSys> MakeFile(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }
// --- Whole-file operations

TEST(FileSysWholeTest, ReadLineSplitsAtNewlines) {
  // ReadLine stops a line at BufferSize() characters, so the 4096 pieces expected below hold only
  // while this tunable is in place.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  struct Row {
    std::string content;
    // The result is 1 when a newline ended the line, -1 when the end of the file or the length
    // limit did, and 0 when there was nothing left to read.
    std::vector<std::pair<std::string, int>> lines;  // text and result, ending with ("", 0)
  };
  // 8202 characters need three calls: 4096 and 4096, both cut by the limit with -1, then 10
  // characters and the newline with 1.
  const std::string longLine = Repeat('L', 4096 * 2 + 10);
  // In the last row the limit stops the first call before it reads the newline, so the next call
  // reads only that newline and returns an empty line with 1. The newline is never kept in the
  // text, while a '\r' before it is.
  const Row rows[] = {
      {"abc", {{"abc", -1}, {"", 0}}},
      {"\n", {{"", 1}, {"", 0}}},
      {"", {{"", 0}}},
      {"a\nb\n", {{"a", 1}, {"b", 1}, {"", 0}}},
      {"a\r\nb", {{"a\r", 1}, {"b", -1}, {"", 0}}},
      {"x\n\ny", {{"x", 1}, {"", 1}, {"y", -1}, {"", 0}}},
      {std::string("n\0ul\n", 5), {{std::string("n\0ul", 4), 1}, {"", 0}}},
      {longLine + "\n",
       {{Repeat('L', 4096), -1}, {Repeat('L', 4096), -1}, {Repeat('L', 10), 1}, {"", 0}}},
      {Repeat('M', 4096) + "\n", {{Repeat('M', 4096), -1}, {"", 1}, {"", 0}}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content.substr(0, 20));
    WriteFile(dir / "lines", row.content);
    std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, dir / "lines");
    Error e;
    f->Open(FOM_READ, &e);
    for (const auto& [text, result] : row.lines) {
      StrBuf line;
      EXPECT_EQ(f->ReadLine(&line, &e), result);
      EXPECT_EQ(line.ToString(), text);
      // The terminator is put after the text even when nothing was read, and Length() doesn't
      // count it. The row with a NUL inside has length 4, so the text can't be measured by its
      // first NUL.
      EXPECT_EQ(line.Text()[line.Length()], '\0');
    }
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  }
}

TEST(FileSysWholeTest, Digests) {
  struct Row {
    std::string content;
    uint32_t type;
    int kind;
    const char* digest;
  };
  // The two link rows differ because DIGEST_GITBLOB drops the final newline and hashes "a/b"
  // behind a size of 3, while DIGEST_GITBLOB_STAT takes the size from FileSize() and hashes all 4
  // bytes, as for the binary file. Kinds 5 and 0 reach the default case of the switch, which
  // leaves the output alone.
  const Row rows[] = {
      {"", TYPE_BINARY, DIGEST_MD5, "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", TYPE_BINARY, DIGEST_MD5, "900150983CD24FB0D6963F7D28E17F72"},
      {"", TYPE_BINARY, DIGEST_GITBLOB,
       "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},  // the empty blob
      {"a/b\n", TYPE_BINARY, DIGEST_GITBLOB, "0ee729686ab2a0074639c5f64930648571e7c4b2"},
      {"a/b\n", TYPE_BINARY, DIGEST_GITBLOB_STAT, "0ee729686ab2a0074639c5f64930648571e7c4b2"},
      // A link's content is its target and "\n"; the link's object leaves the newline out.
      {"a/b\n", TYPE_SYMLINK, DIGEST_GITBLOB, "db89c972fc57862eae378f45b74aca228037d415"},
      {"a/b\n", TYPE_SYMLINK, DIGEST_GITBLOB_STAT, "0ee729686ab2a0074639c5f64930648571e7c4b2"},
      {"", TYPE_BINARY, DIGEST_SHA256,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", TYPE_BINARY, DIGEST_SHA256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", TYPE_BINARY, 5, "unchanged"},
      {"abc", TYPE_BINARY, 0, "unchanged"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "kind " << row.kind << " type " << row.type << " '" << row.content << "'");
    WriteFile(dir / "d", row.content);
    // The link variant is not built yet; a binary file typed as a link exercises the link rule.
    FileIOBinary f;
    // Digest picks its link route by type_ alone, while Open and Read remain those of
    // FileIOBinary, so the bytes still come from an ordinary file.
    f.type_ = row.type;
    f.SetPath(StrPtr((dir / "d").c_str()));
    // The preset text shows whether Digest wrote to the output at all; an empty buffer couldn't
    // tell that from a digest that came out empty.
    StrBuf out("unchanged");
    Error e;
    f.Digest(row.kind, &out, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(out.ToString(), row.digest);
  }
}

TEST(FileSysWholeTest, DigestOverManyChunksMatchesOneUpdate) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  std::string content;
  // With i * 7 alone the bytes would repeat every 256, as 256 * 7 is a multiple of 256. Adding i /
  // 251 shifts the pattern by one every 251 bytes, so pieces taken twice or out of order are far
  // likelier to change the digest.
  for (int i = 0; i < 30000; ++i) content += static_cast<char>(i * 7 + i / 251);
  WriteFile(dir / "big", content);
  FileIOBinary f;
  f.SetPath(StrPtr((dir / "big").c_str()));
  Error e;
  StrBuf md5, blob, sha;
  EXPECT_EQ(f.DigestMD5(&md5, &e), static_cast<int64_t>(content.size()));
  // The same object serves for each digest in turn, because every call opens the file and closes
  // it again. The shared Error is checked once after the last.
  f.Digest(DIGEST_GITBLOB, &blob, &e);
  f.Digest(DIGEST_SHA256, &sha, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  MD5 m;
  m.Update(StrPtr(content.data(), static_cast<uint32_t>(content.size())));
  StrBuf want;
  m.Final(&want);
  EXPECT_EQ(md5, want);
  SHA1 s1;
  // The NUL belongs to the hashed header, making "blob 30000" 11 bytes long. It is added as a
  // one-character string because a "\0" literal would be taken as an empty C string.
  std::string header = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  s1.Update(StrPtr(header.data(), static_cast<uint32_t>(header.size())));
  s1.Update(StrPtr(content.data(), static_cast<uint32_t>(content.size())));
  SHA1Digest d1{};
  s1.Final(&d1);
  SHA1::ToHex(d1, &want);
  EXPECT_EQ(blob, want);
  SHA256 s2;
  s2.Update(StrPtr(content.data(), static_cast<uint32_t>(content.size())));
  SHA256Digest d2{};
  s2.Final(&d2);
  SHA256::ToHex(d2, &want);
  EXPECT_EQ(sha, want);
}

// The blob digest's header carries the size of the content as the file object reads it, which a
// translating or compressing variant makes differ from the size on disk; a binary file is read in
// one pass, and both must name the same object as the content hashed from memory.
TEST(FileSysWholeTest, BlobDigestHeaderCountsTheContentAsRead) {
  struct Row {
    const char* name;
    uint32_t type;
    std::string content;  // as the object writes and reads it
  };
  std::string large;
  // Three full pieces and 17 bytes more make the digest loop go round several times and end on a
  // short piece.
  for (int i = 0; i < 3 * FileSys::kDigestPieceSize + 17; ++i) large += static_cast<char>(i % 251);
  // A binary row delivers as many bytes as fstat reports, so its first pass settles the digest,
  // and the empty file does so with 0 equal to 0. The CR LF row reads as 14 bytes but takes 17 on
  // disk, so the header made from the disk size is dropped and HashBlobContent makes a second pass
  // with 14.
  const Row rows[] = {
      {"binary", TYPE_BINARY, "a\r\nb\n"},
      {"binary, several pieces", TYPE_BINARY, large},
      {"text with CR LF line ends on disk", TYPE_TEXT | TYPE_L_CRLF, "one\ntwo\nthree\n"},
      {"stored compressed", TYPE_BINARY | TYPE_C_GZIP, large},
      {"empty", TYPE_BINARY, ""},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<FileSys> f = MakeFile(row.type, dir / "blob");
    // All rows write to the same path, so the file has to stay writable for the next one.
    f->perms_ = PERM_RW;
    Error e;
    f->WriteAll(StrPtr(row.content.data(), static_cast<uint32_t>(row.content.size())), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    StrBuf got;
    f->Digest(DIGEST_GITBLOB, &got, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    SHA1 sha;
    const std::string header = "blob " + std::to_string(row.content.size()) + std::string(1, '\0');
    sha.Update(StrPtr(header.data(), static_cast<uint32_t>(header.size())));
    sha.Update(StrPtr(row.content.data(), static_cast<uint32_t>(row.content.size())));
    SHA1Digest d{};
    sha.Final(&d);
    StrBuf want;
    SHA1::ToHex(d, &want);
    EXPECT_EQ(got, want);
  }
}

// With a null output DigestMD5 creates no MD5 object and only adds up the bytes read, which makes
// it a way to measure the content. For a missing file the failed Open returns before the output is
// touched.
TEST(FileSysWholeTest, DigestMD5WithoutOutputMeasuresAndDigestsOfMissingFilesStayUnchanged) {
  TempDir dir;
  WriteFile(dir / "five", "12345");
  FileIOBinary f;
  f.SetPath(StrPtr((dir / "five").c_str()));
  Error e;
  EXPECT_EQ(f.DigestMD5(nullptr, &e), 5);
  EXPECT_FALSE(e.Test());

  f.SetPath(StrPtr((dir / "missing").c_str()));
  for (int kind : {DIGEST_MD5, DIGEST_GITBLOB, DIGEST_SHA256}) {
    SCOPED_TRACE(kind);
    StrBuf out("unchanged");
    // A new Error for each kind, since one left set by the previous kind would satisfy the check
    // below by itself.
    Error me;
    f.Digest(kind, &out, &me);
    EXPECT_TRUE(me.CheckId(MsgOs::OsError));
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(FileSysWholeTest, ReadAllAndWriteAllRoundTrip) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  // The sizes lie around one 4096-byte buffer. 4095 is a single short read, 4096 a full read
  // followed by one that brings nothing, 4097 a full read and one byte, and 20000 is four full
  // reads and 3616 bytes.
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 20000u}) {
    SCOPED_TRACE(size);
    std::string content;
    for (size_t i = 0; i < size; ++i) content += static_cast<char>(i % 256);
    std::unique_ptr<FileSys> w = MakeFile(TYPE_BINARY, dir / "rw");
    w->perms_ = PERM_RW;  // rewritten by the next row
    Error e;
    w->WriteAll(StrPtr(content.data(), static_cast<uint32_t>(content.size())), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(dir / "rw"), content);
    // The old text has to disappear: ReadAll clears the buffer once the file is open, then appends
    // each piece.
    StrBuf out("old");
    std::unique_ptr<FileSys> r = MakeFile(TYPE_BINARY, dir / "rw");
    r->ReadAll(&out, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(out.ToString(), content);
    EXPECT_EQ(out.Text()[out.Length()], '\0');
  }
  StrBuf out("kept");
  std::unique_ptr<FileSys> r = MakeFile(TYPE_BINARY, dir / "missing");
  Error e;
  // Here Open fails before ReadAll reaches its Clear, so the caller's text survives. A read error
  // later on would not spare it.
  r->ReadAll(&out, &e);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(out, "kept");
}

TEST(FileSysWholeTest, ReadAllClosesTheFileAfterAReadError) {
  // A directory opens for reading here, and its read fails.
  TempDir dir;
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, dir.path());
  StrBuf out;
  Error e;
  f->ReadAll(&out, &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own wording after it open.
  EXPECT_EQ(e.FmtText().ToString().rfind("read: " + dir.path() + ": ", 0), 0u)
      << e.FmtText().Text();
  // ReadAll closes the file after a failed read too, giving Close a separate Error so that the
  // read error is the one reported.
  EXPECT_EQ(f->Handle(), nullptr);
  EXPECT_EQ(out, "");
}

TEST(FileSysWholeTest, ContentDiffers) {
  // ContentDiffers compares piece by piece in BufferSize() steps. At 4096 the rows built from
  // chunk need more than one round, and the last one is decided when the second reads return 0 and
  // 4 bytes.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  const std::string chunk = Repeat('c', 4096);
  struct Row {
    std::string a, b;
    int differs;
  } rows[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"abc", "abd", 1},
      {"abc", "abcd", 1},
      {"abcd", "abc", 1},
      {"", "x", 1},
      {chunk + chunk + "tail", chunk + chunk + "tail", 0},
      {chunk + "x" + chunk, chunk + "y" + chunk, 1},  // differs only in the second chunk
      {chunk, chunk + "more", 1},                     // the longer one has a second chunk
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a.substr(0, 8) + " / " + row.b.substr(0, 8));
    WriteFile(dir / "a", row.a);
    WriteFile(dir / "b", row.b);
    std::unique_ptr<FileSys> a = MakeFile(TYPE_BINARY, dir / "a");
    std::unique_ptr<FileSys> b = MakeFile(TYPE_BINARY, dir / "b");
    Error e;
    EXPECT_EQ(a->ContentDiffers(b.get(), &e), row.differs);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    // Both files must be closed even when the comparison stopped early at a difference.
    EXPECT_EQ(a->Handle(), nullptr);
    EXPECT_EQ(b->Handle(), nullptr);
  }
  std::unique_ptr<FileSys> a = MakeFile(TYPE_BINARY, dir / "a");
  std::unique_ptr<FileSys> missing = MakeFile(TYPE_BINARY, dir / "missing");
  Error e;
  // A failure also returns 0, the value for equal contents, so a caller has to look at the Error
  // before trusting the result.
  EXPECT_EQ(a->ContentDiffers(missing.get(), &e), 0);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(a->Handle(), nullptr) << "the first file is closed again";
}

TEST(FileSysWholeTest, CopyContentToAppliesThePermissionKind) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  std::string content = Repeat('q', 10000);
  WriteFile(dir / "src", content);
  for (int kind : {PERM_RO, PERM_RW}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<FileSys> src = MakeFile(TYPE_BINARY, dir / "src");
    std::unique_ptr<FileSys> dst = MakeFile(TYPE_BINARY, dir / "dst");
    // The first round leaves the target read-only, which could keep the second from opening it for
    // writing. In the first round the target doesn't exist yet, and the failure of this call is
    // ignored.
    chmod((dir / "dst").c_str(), 0644);
    Error e;
    src->CopyContentTo(dst.get(), kind, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(dir / "dst"), content);
    // CopyContentTo ends with a Chmod of the target after closing it, so the kind applies to a
    // target that already existed as well as to a new one.
    EXPECT_EQ((dst->Stat() & STAT_WRITABLE) != 0, kind == PERM_RW);
  }
}

TEST(FileSysWholeTest, CopyRangeCopiesBetweenOffsets) {
  ScopedTunable bufsize("filesys.bufsize", 4096);
  TempDir dir;
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  WriteFile(dir / "src", content);
  WriteFile(dir / "dst", Repeat('.', 20));
  std::unique_ptr<FileSys> src = MakeFile(TYPE_BINARY, dir / "src");
  std::unique_ptr<FileSys> dst = MakeFile(TYPE_BINARY, dir / "dst");
  Error e;
  // CopyRange neither opens nor closes anything: both files must be open already, and it seeks in
  // each before copying.
  src->Open(FOM_READ, &e);
  dst->Open(FOM_RW, &e);
  // Source bytes 100 to 9099 land at 10 to 9009 of the target. The first ten dots stay, the other
  // ten are overwritten, and the file grows to 9010 bytes.
  src->CopyRange(100, 9000, dst.get(), 10, &e);
  src->CopyRange(0, 0, dst.get(), 0, &e);  // nothing
  src->Close(&e);
  dst->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "dst"), Repeat('.', 10) + content.substr(100, 9000));

  // A length past the end stops at the end of the source.
  WriteFile(dir / "dst", "");
  src->Open(FOM_READ, &e);
  dst->Open(FOM_RW, &e);
  // Only 10 of the 500 bytes exist, as the source is 10000 long. The next Read returns 0 and
  // CopyRange returns without setting an error, so a caller isn't told that the range came up
  // short.
  src->CopyRange(9990, 500, dst.get(), 0, &e);
  src->Close(&e);
  dst->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "dst"), content.substr(9990));
}

// However the bytes are moved (the kernel's copy between plain files, or Read and Write), the
// target keeps them at its close, even when its open made room ahead that the close gives back; a
// later Write goes on after the range; and an attached digest sees every byte copied.
TEST(FileSysWholeTest, CopyRangeKeepsPositionsRoomAndDigests) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 3000000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  WriteFile(dir / "src", content);
  struct Row {
    const char* name;
    uint32_t targetType;
    int64_t hint;
    bool digest;
    bool writeAfter;  // a Write after the range (else the range ends the file)
  };
  // A hint of 8 << 20 is 8388608 bytes, far more than the roughly two million written, so any room
  // not given back at the close would show up as extra bytes in the comparison. The row without a
  // later Write checks this when the range itself ends the file.
  const Row rows[] = {
      {"binary to binary", TYPE_BINARY, 0, false, true},
      {"binary into room made ahead", TYPE_BINARY, 8 << 20, false, true},
      {"binary into room made ahead, ending the file", TYPE_BINARY, 8 << 20, false, false},
      {"binary with a digest", TYPE_BINARY, 8 << 20, true, true},
      {"binary to text", TYPE_TEXT, 0, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<FileSys> src = MakeFile(TYPE_BINARY, dir / "src");
    std::unique_ptr<FileSys> dst = MakeFile(r.targetType, dir / "dst");
    // The hint has to be set before Open, which is where the room is made.
    dst->sizeHint_ = r.hint;
    MD5 md5;
    if (r.digest) dst->AttachDigest(&md5);
    Error e;
    src->Open(FOM_READ, &e);
    dst->Open(FOM_WRITE, &e);
    dst->Write("<", 1, &e);
    src->CopyRange(1000, 2000000, dst.get(), 1, &e);
    // This Write names no offset. It lands at 2000001, right behind the range, only if CopyRange
    // left the target's position there.
    if (r.writeAfter) dst->Write(">", 1, &e);
    src->Close(&e);
    dst->Close(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    const std::string want = "<" + content.substr(1000, 2000000) + (r.writeAfter ? ">" : "");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of two million
    // characters.
    EXPECT_TRUE(ReadFile(dir / "dst") == want);
    if (r.digest) {
      StrBuf got, expected;
      // The digest must cover the single-character writes as well as the range, so it is compared
      // with one taken over the whole expected file.
      md5.Final(&got);
      MD5 check;
      check.UpdateBytes(want.data(), want.size());
      check.Final(&expected);
      EXPECT_EQ(got.ToString(), expected.ToString());
    }
  }
}

// A binary file whose first Chmod fails (as it may for a file another user owns), to reach the copy
// route; later ones (the rename of the copy over it sets its permissions) work.
class FailingChmodFile : public FileIOBinary {
 public:
  // Fails as long as failsLeft_ is above zero, counting down each time, and then passes on to the
  // real Chmod. The error is set only if the caller gave somewhere to put it.
  void Chmod(int kind, Error* e) override {
    if (failsLeft_ > 0) {
      --failsLeft_;
      if (e) e->SetOsError("chmod", path_.Text(), EPERM);
      return;
    }
    FileIOBinary::Chmod(kind, e);
  }
  int failsLeft_ = 1;
};

TEST(FileSysWholeTest, ChmodOrCopy) {
  TempDir dir;
  std::string path = dir / "f";
  {
    SCOPED_TRACE("a working Chmod");
    WriteFile(path, "content");
    std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, path);
    Error e;
    f->ChmodOrCopy(PERM_RO, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(f->Stat() & STAT_WRITABLE);
  }
  {
    SCOPED_TRACE("Chmod fails, the copy works");
    chmod(path.c_str(), 0644);
    FailingChmodFile f;
    // ChmodOrCopy hands type_ to MakeForType to create the copy, so the copy is not a
    // FailingChmodFile and its own Chmod isn't made to fail.
    f.type_ = TYPE_BINARY;
    f.SetPath(StrPtr(path.c_str()));
    Error e;
    f.ChmodOrCopy(PERM_RO, &e);
    // The first Chmod did set an error; ChmodOrCopy clears it only after the copy has been
    // written, given its permissions and renamed over the file.
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(ReadFile(path), "content");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0u);
    // Only the file itself is left: the copy took its place.
    std::unique_ptr<FileSys> d = MakeFile(TYPE_BINARY, dir.path());
    std::unique_ptr<StrArray> names(d->ScanDirectory(&e));
    ASSERT_EQ(names->Size(), 1);
    EXPECT_EQ(*names->At(0), "f");
  }
  {
    SCOPED_TRACE("both fail");
    FailingChmodFile f;
    // Enough failures to outlast every Chmod in the call. The copy route fails by itself too,
    // because the missing file can't be opened for reading.
    f.failsLeft_ = 100;
    f.type_ = TYPE_BINARY;
    f.SetPath(StrPtr((dir / "missing").c_str()));
    Error e;
    f.ChmodOrCopy(PERM_RO, &e);
    ASSERT_TRUE(e.Test());
    // Errors of the copy route go to a separate Error that is dropped, so the caller sees just the
    // one from the original Chmod.
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_NE(e.FmtText().ToString().find("chmod: "), std::string::npos) << e.FmtText().Text();
  }
}

TEST(FileSysWholeTest, PathExists) {
  TempDir dir;
  WriteFile(dir / "here", "");
  EXPECT_TRUE(FileSys::PathExists((dir / "here").c_str()));
  // A directory counts as existing just as a file does, and a null path is answered with false.
  EXPECT_TRUE(FileSys::PathExists(dir.path().c_str()));
  EXPECT_FALSE(FileSys::PathExists((dir / "absent").c_str()));
  EXPECT_FALSE(FileSys::PathExists(nullptr));
}

}  // namespace
