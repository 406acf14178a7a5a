// Compressed files: what FileIOCompress writes is gzip that gzip reads, what gzip writes reads
// back, damaged and cut streams fail loudly, and the gunzip direction stores plain bytes.
#include "files/fileiocompress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::ReadFile;

// Random bytes hardly compress, so the gzip form stays about as long as the data and fills many
// output blocks. The same seed gives the same bytes on each run.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// The number in each line comes from the length so far, so the text repeats enough to compress
// well but is not one constant line.
std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() % 977) + " of some text\n";
  // The last line usually runs past n; cutting it gives exactly n bytes.
  s.resize(n);
  return s;
}

// Goes through stdio rather than FileSys, so prepared inputs do not depend on the code under test.
// The assertions return from this helper only, which is why it is void; the calling test goes on
// after a failure.
void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Runs a shell command over a file and gives its standard output.
std::string Shell(const std::string& command) {
  // Callers judge a command by its output alone: the exit status is dropped, and a pipe that
  // cannot be opened gives an empty string.
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

std::unique_ptr<FileSys> Make(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  f->SetPath(StrPtr(path.c_str()));
  f->perms_ = PERM_RW;
  return f;
}

// piece must be above 0, or the loop would not advance. Empty data makes no Write call at all;
// Open and Close alone then produce the file.
void WriteThrough(uint32_t type, const std::string& path, const std::string& data, size_t piece,
                  Error* e) {
  std::unique_ptr<FileSys> f = Make(type, path);
  f->Open(FOM_WRITE, e);
  if (e->Test()) return;
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = data.size() - at < piece ? data.size() - at : piece;
    f->Write(data.data() + at, static_cast<int>(n), e);
    if (e->Test()) break;
  }
  // Runs after a failed Write too, and reports into the same e, since some errors show only here:
  // a gzip stream that never ended is detected in Close.
  f->Close(e);
}

// Returns whatever was delivered before the end or an error, so callers must check e before they
// take the result as whole.
std::string ReadThrough(uint32_t type, const std::string& path, int piece, Error* e) {
  std::unique_ptr<FileSys> f = Make(type, path);
  f->Open(FOM_READ, e);
  std::string out;
  if (e->Test()) return out;
  std::string buf(piece, '\0');
  for (;;) {
    const int n = f->Read(buf.data(), piece, e);
    if (n <= 0) break;
    out.append(buf.data(), n);
  }
  // A separate Error keeps the outcome of closing apart from the read error that the tests
  // examine.
  Error closeError;
  f->Close(&closeError);
  return out;
}

// Both are binary types, so no line-end translation mixes with the compression under test.
constexpr uint32_t kGzip = TYPE_BINARY | TYPE_C_GZIP;
constexpr uint32_t kGunzip = TYPE_BINARY | TYPE_C_GUNZIP;

TEST(FileIOCompressTest, WhatItWritesGzipReadsAndItReadsBack) {
  files::testing::TempDir dir;
  struct Row {
    const char* what;
    std::string data;
    size_t piece;
  };
  // The empty row still has to give a valid gzip file, which Close writes by ending a stream that
  // got no input. The random row takes 387 writes, 386 of 777 bytes and a last one of 78.
  const Row rows[] = {
      {"nothing", "", 1},
      {"one byte", "x", 1},
      {"random, small writes", Random(300000, 1), 777},
      {"compressible, one write", Compressible(3 << 20), 3 << 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir / "out.gz";
    Error e;
    WriteThrough(kGzip, path, r.data, r.piece, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    EXPECT_EQ(Shell("gzip -dc '" + path + "'"), r.data);
    for (int piece : {1, 4096, 1 << 20}) {
      // Reading the large rows one byte at a time would take hundreds of thousands of calls, so
      // single-byte reads are kept to the tiny rows.
      if (piece == 1 && r.data.size() > 100000) continue;
      EXPECT_EQ(ReadThrough(kGzip, path, piece, &e), r.data) << piece;
      ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    }
    std::unique_ptr<FileSys> f = Make(kGzip, path);
    f->Open(FOM_READ, &e);
    // Asked twice on purpose: the first call decompresses the whole file through a second object,
    // the next returns the remembered count. Both must agree with the data.
    EXPECT_EQ(f->ContentSize(), static_cast<int64_t>(r.data.size()));
    EXPECT_EQ(f->ContentSize(), static_cast<int64_t>(r.data.size()));
    f->Close(&e);
  }
}

// Header fields gzip may carry (extra field, name, comment, header CRC) are stepped over; several
// members read as one stream, as gzip reads them.
TEST(FileIOCompressTest, ReadsGzipWithOptionalFieldsAndSeveralMembers) {
  files::testing::TempDir dir;
  const std::string data = Compressible(200000);
  const std::string plain = dir / "plain";
  WriteBytes(plain, data);
  // With -n gzip stores neither name nor time, so the header is the bare 10 bytes that the
  // splicing below relies on.
  const std::string bare = Shell("gzip -n -c '" + plain + "'");
  // 10 bytes of header and 8 of trailer make 18, so anything longer also holds deflate data.
  ASSERT_GT(bare.size(), 18u);

  std::string fancy = bare.substr(0, 10);
  // Byte 3 holds the header flags: 4 announces the extra field, 8 the name, 16 the comment and 2
  // the header CRC. The fields must follow in that order.
  fancy[3] = 4 | 8 | 16 | 2;
  // The extra field starts with its length, low byte first: C8 00 is 200, matching the 200
  // letters. The explicit count of 2 keeps the zero byte, at which a plain C string would stop.
  fancy += std::string("\xc8\x00", 2) + std::string(200, 'e');
  // Name and comment each end with a zero byte. The last two bytes are not computed from the
  // header, so this read succeeds only because the header CRC is stepped over unchecked.
  fancy += std::string("name.txt") + '\0' + "a comment" + '\0' + "\x12\x34";
  // Deflate data and trailer follow unchanged; the trailer covers only the plain data, so the
  // longer header does not upset it.
  fancy += bare.substr(10);
  const std::string path = dir / "fancy.gz";
  WriteBytes(path, fancy);
  Error e;
  EXPECT_EQ(ReadThrough(kGzip, path, 1000, &e), data);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();

  WriteBytes(path, bare + bare);
  EXPECT_EQ(ReadThrough(kGzip, path, 65536, &e), data + data);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
}

TEST(FileIOCompressTest, DamagedOrCutStreamsFailWithTheirMessage) {
  files::testing::TempDir dir;
  const std::string data = Random(100000, 5);
  const std::string plain = dir / "plain";
  WriteBytes(plain, data);
  const std::string good = Shell("gzip -n -c '" + plain + "'");
  struct Row {
    const char* what;
    std::string bytes;
    const ErrorId* id;
  };
  std::string badCrc = good;
  // The trailer is the last 8 bytes: 4 of checksum, then 4 of length. This flips a bit in the
  // first checksum byte, and the change below one in the last length byte.
  badCrc[good.size() - 8] ^= 1;
  std::string badLength = good;
  badLength[good.size() - 1] ^= 1;
  std::string badMagic = good;
  badMagic[1] = 'x';
  // Cut streams must be told apart from damaged ones. The bytes after a whole member are read as
  // the header of a further one, so they fail on the magic, not the trailer; at 11 bytes they are
  // long enough for a 10-byte header.
  const Row rows[] = {
      {"not gzip", badMagic, &MsgFiles::GzipMagicWrong},
      {"cut in the deflate data", good.substr(0, good.size() / 2), &MsgFiles::UnexpectedEof},
      {"cut in the trailer", good.substr(0, good.size() - 3), &MsgFiles::UnexpectedEof},
      {"cut in the header", good.substr(0, 5), &MsgFiles::UnexpectedEof},
      {"empty file", "", &MsgFiles::UnexpectedEof},
      {"bad checksum", badCrc, &MsgFiles::GzipTrailerWrong},
      {"bad length", badLength, &MsgFiles::GzipTrailerWrong},
      {"bytes after the member", good + "garbage!!!!", &MsgFiles::GzipMagicWrong},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir / "bad.gz";
    WriteBytes(path, r.bytes);
    Error e;
    ReadThrough(kGzip, path, 65536, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(*r.id)) << e.FmtText().ToString();

    // The same bytes given to the gunzip direction must not leave a file that looks whole.
    Error w;
    WriteThrough(kGunzip, dir / "stored", r.bytes, 4096, &w);
    // With no bytes there is no Write call, and Close complains of an unfinished stream only if
    // something was written. An empty input therefore stores an empty file without an error.
    if (std::string(r.what) != "empty file") {
      EXPECT_TRUE(w.Test()) << "writing " << r.what << " succeeded";
    }
  }
}

TEST(FileIOCompressTest, TheGunzipDirectionDeliversAndStoresGzip) {
  files::testing::TempDir dir;
  const std::string data = Compressible(500000) + Random(70000, 9);
  const std::string plain = dir / "plain";
  WriteBytes(plain, data);

  // Reading a plain file in the gunzip direction gives a gzip stream of it.
  Error e;
  const std::string gz = ReadThrough(kGunzip, plain, 5000, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  const std::string gzPath = dir / "made.gz";
  WriteBytes(gzPath, gz);
  EXPECT_EQ(Shell("gzip -dc '" + gzPath + "'"), data);
  std::unique_ptr<FileSys> f = Make(kGunzip, plain);
  // This object was never opened, so the direction comes from its type word, and the size is that
  // of the gzip stream a read would deliver, not of the plain file. The count need not read in
  // pieces of 5000, so the stream's length must not depend on the read length.
  EXPECT_EQ(f->ContentSize(), static_cast<int64_t>(gz.size()));

  // Writing gzip data in that direction stores the plain bytes.
  const std::string stored = dir / "stored";
  WriteThrough(kGunzip, stored, Shell("gzip -n -c '" + plain + "'"), 1234, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_EQ(ReadFile(stored), data);
}

// The file's own size is what a hint is about, and that differs from what callers write once the
// bytes are compressed, decompressed or translated: whatever the hint, a write-opened file holds
// exactly the stored form of what was written, which reads back whole.
TEST(FileIOCompressTest, ASizeHintNeverAddsToTheStoredBytes) {
  files::testing::TempDir dir;
  const std::string data = Compressible(20000);
  const std::string gzPath = dir / "data.gz";
  Error e;
  WriteThrough(kGzip, gzPath, data, data.size(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  const std::string gz = ReadFile(gzPath);
  struct Row {
    const char* what;
    uint32_t type;
    std::string written;
    std::string stored;  // empty: check by reading back through the type
  } rows[] = {
      {"gzip", kGzip, data, ""},
      {"gzip text", TYPE_TEXT | TYPE_C_GZIP, data, ""},
      {"gunzip", kGunzip, gz, data},
      {"CRLF text", TYPE_TEXT | TYPE_L_CRLF, "a\nb\n", "a\r\nb\r\n"},
  };
  for (const Row& row : rows) {
    // For the 20000 bytes of data the hints fall far below, somewhat above and, at 2 MiB, far
    // above the size. For the CRLF row, 6 bytes once stored, all three are too large.
    for (const int64_t hint : {int64_t{300}, int64_t{30000}, int64_t{2} << 20}) {
      SCOPED_TRACE(std::string(row.what) + ", hint " + std::to_string(hint));
      const std::string path = dir / "hinted";
      // Each round starts without the file, so nothing left by the previous hint can affect the
      // result.
      std::remove(path.c_str());
      std::unique_ptr<FileSys> f = Make(row.type, path);
      f->sizeHint_ = hint;
      Error we;
      f->Open(FOM_WRITE, &we);
      f->Write(row.written.data(), static_cast<int>(row.written.size()), &we);
      f->Close(&we);
      ASSERT_FALSE(we.Test()) << we.FmtText().ToString();
      if (!row.stored.empty()) {
        EXPECT_EQ(ReadFile(path), row.stored);
        continue;
      }
      Error re;
      // Surplus bytes in a gzip file would follow the trailer and be taken for another member, so
      // this read would fail rather than pass over them.
      EXPECT_EQ(ReadThrough(row.type, path, 4096, &re), data);
      EXPECT_FALSE(re.Test()) << re.FmtText().ToString();
    }
  }
}

TEST(FileIOCompressTest, SeeksLandOnTheOffsetBothWays) {
  files::testing::TempDir dir;
  const std::string data = Random(200000, 11);
  const std::string path = dir / "seek.gz";
  Error e;
  WriteThrough(kGzip, path, data, data.size(), &e);
  ASSERT_FALSE(e.Test());
  std::unique_ptr<FileSys> f = Make(kGzip, path);
  f->Open(FOM_READ, &e);
  char buf[100];
  // The order covers both directions: 150000 is reached by reading forward, 10 and then 0 lie
  // behind the position and restart the stream, and 199950 goes forward again from 100.
  for (int64_t at : {int64_t{150000}, int64_t{10}, int64_t{0}, int64_t{199950}}) {
    SCOPED_TRACE(at);
    f->Seek(at, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(f->Tell(), at);
    const int n = f->Read(buf, sizeof buf, &e);
    // Only the last offset runs into the end: 200000 less 199950 leaves 50 bytes, so the read
    // comes back short.
    ASSERT_EQ(n, static_cast<int>(std::min<int64_t>(100, 200000 - at)));
    EXPECT_EQ(std::string(buf, n), data.substr(at, n));
  }
  f->Close(&e);
}

}  // namespace
