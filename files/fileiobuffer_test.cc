// Text files: line ends translated in every mode, in both directions, wherever the buffer
// boundaries fall; lines read out of the buffer; gzip on either side of the translation.
#include "files/fileiobuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "files/digest.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "files/testing/text_file_util.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::MakeText;
using files::testing::ReadFile;
using files::testing::ReadInChunks;
using files::testing::ReadLines;
using files::testing::Shown;
using files::testing::WriteFile;
using files::testing::WriteInChunks;

// The index into this array is the mode number m in the loops below, and the four strings of each
// table row follow the same order. Reordering one without the other compares a mode with another
// mode's text.
constexpr uint32_t kLineBits[] = {TYPE_L_LF, TYPE_L_CR, TYPE_L_CRLF, TYPE_L_LFANY};

// Buffer sizes small enough that every content below crosses boundaries at every offset, and
// read lengths that end the caller's buffer on a CR.
constexpr int kBufferSizes[] = {4, 5, 7, 64};
// A chunk of 1 puts a call boundary after every byte, so each CR ends some caller's buffer. 1000
// is longer than any text in the case tables, so one call can take it whole.
constexpr int kChunks[] = {1, 2, 3, 1000};

// One file content and what callers must get from it in each mode; stored is the raw content of
// the file, CRs included.
struct ReadCase {
  const char* name;
  std::string stored;
  std::string expected[4];  // by mode: LF, CR, CRLF, LFAny
};

// Each text is read with every mix of 4 modes, 4 buffer sizes and 4 chunk lengths, 64 reads in
// all. The expected string depends on the mode alone, so a result that changes with buffer or
// chunk is a boundary error.
TEST(FileIOBufferTest, ReadTranslatesLineEndsInEveryMode) {
  // The CR runs row shows how pairing works. In CR LF mode the first CR is followed by another CR
  // and stays, the second pairs with the LF, then LF and the last CR stay, which gives CR LF LF
  // CR. In LFAny the lone CRs turn into LF as well, which gives four LFs. The CR mode knows no
  // pairs, so all five bytes come out as LF.
  const ReadCase cases[] = {
      {"pair and lone CR", "a\r\nb\rc", {"a\r\nb\rc", "a\n\nb\nc", "a\nb\rc", "a\nb\nc"}},
      {"CR runs", "\r\r\n\n\r", {"\r\r\n\n\r", "\n\n\n\n\n", "\r\n\n\r", "\n\n\n\n"}},
      {"lone LF only", "x\ny\n", {"x\ny\n", "x\ny\n", "x\ny\n", "x\ny\n"}},
      {"CR last", "ab\r", {"ab\r", "ab\n", "ab\r", "ab\n"}},
      {"pairs back to back", "\r\n\r\n\r\n", {"\r\n\r\n\r\n", "\n\n\n\n\n\n", "\n\n\n", "\n\n\n"}},
      {"LF CR", "q\n\rz", {"q\n\rz", "q\n\nz", "q\n\rz", "q\n\nz"}},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  for (const ReadCase& c : cases) {
    WriteFile(path, c.stored);
    for (int m = 0; m < 4; ++m) {
      for (int size : kBufferSizes) {
        for (int chunk : kChunks) {
          auto f = MakeText(TYPE_TEXT | kLineBits[m], path, size);
          Error e;
          const std::string got = ReadInChunks(f.get(), chunk, &e);
          EXPECT_FALSE(e.Test());
          EXPECT_EQ(Shown(got), Shown(c.expected[m]))
              << c.name << " mode " << m << " buffer " << size << " chunk " << chunk;
        }
      }
    }
  }
}

// The tunable sets the buffer: a CR as the last byte of one block and LF as the first of the next
// is still one line end.
TEST(FileIOBufferTest, PairAcrossTheTunableBufferIsOneLineEnd) {
  support::testing::ScopedTunable bufsize("filesys.bufsize", 4096);
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  // 4095 letters take offsets 0 to 4094, so the CR lands at offset 4095, the last byte of the
  // first 4096-byte block, and its LF opens the next block.
  std::string stored(4095, 'x');
  stored += "\r\ny\rz";
  WriteFile(path, stored);
  const std::string expected[4] = {stored, std::string(4095, 'x') + "\n\ny\nz",
                                   std::string(4095, 'x') + "\ny\rz",
                                   std::string(4095, 'x') + "\ny\nz"};
  for (int m = 0; m < 4; ++m) {
    // Size 0 leaves the choice to the tunable, which the next check confirms before the boundary
    // case is relied on.
    auto f = MakeText(TYPE_TEXT | kLineBits[m], path, 0);
    ASSERT_EQ(static_cast<FileIOBuffer*>(f.get())->IoBufferSize(), 4096);
    Error e;
    // Comparing inside EXPECT_TRUE keeps two strings of over 4000 characters out of the failure
    // message.
    EXPECT_TRUE(ReadInChunks(f.get(), 8192, &e) == expected[m]) << "mode " << m;
  }
}

// The mirror of ReadCase: text is what the caller writes, stored the exact bytes expected on disk
// for each mode.
struct WriteCase {
  const char* name;
  std::string text;
  std::string stored[4];  // by mode: LF, CR, CRLF, LFAny
};

TEST(FileIOBufferTest, WriteStoresTheModesLineEnds) {
  // Only LF is translated on writing. In the row with caller CRs, CR LF mode turns x CR LF y CR
  // into x CR CR LF y CR: the LF gains its own CR even though one already stands before it.
  const WriteCase cases[] = {
      {"lines", "a\nb\n\nc", {"a\nb\n\nc", "a\rb\r\rc", "a\r\nb\r\n\r\nc", "a\nb\n\nc"}},
      // The CR fills the buffer of 4: its LF must follow in the next block.
      {"pair at the boundary", "abc\nd", {"abc\nd", "abc\rd", "abc\r\nd", "abc\nd"}},
      {"only line ends",
       "\n\n\n\n\n",
       {"\n\n\n\n\n", "\r\r\r\r\r", "\r\n\r\n\r\n\r\n\r\n", "\n\n\n\n\n"}},
      {"caller CR kept", "x\r\ny\r", {"x\r\ny\r", "x\r\ry\r", "x\r\r\ny\r", "x\r\ny\r"}},
      {"no line end", "plain", {"plain", "plain", "plain", "plain"}},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  for (const WriteCase& c : cases) {
    for (int m = 0; m < 4; ++m) {
      for (int size : kBufferSizes) {
        for (int chunk : kChunks) {
          auto f = MakeText(TYPE_TEXT | kLineBits[m], path, size);
          Error e;
          WriteInChunks(f.get(), c.text, chunk, &e);
          EXPECT_FALSE(e.Test());
          EXPECT_EQ(Shown(ReadFile(path)), Shown(c.stored[m]))
              << c.name << " mode " << m << " buffer " << size << " chunk " << chunk;
        }
      }
    }
  }
}

// The text must hold no CR. LFAny, for one, would write a CR unchanged and read it back as LF, so
// the round trip would not give the same text.
TEST(FileIOBufferTest, TextWithoutCarriageReturnsRoundTripsInEveryMode) {
  // The fixed seed gives the same text on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    const unsigned r = rng() % 10;
    // r runs from 0 to 9: 0 gives a line end, 1 to 9 give the letters b to j. About one byte in
    // ten is therefore an LF.
    text += r == 0 ? '\n' : static_cast<char>('a' + r);
  }
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  for (int m = 0; m < 4; ++m) {
    auto f = MakeText(TYPE_TEXT | kLineBits[m], path, 1000);
    Error e;
    // Writes of 777 and reads of 333 do not divide the buffer of 1000, so call boundaries and
    // buffer boundaries keep shifting against each other.
    WriteInChunks(f.get(), text, 777, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(ReadInChunks(f.get(), 333, &e) == text) << "mode " << m;
    EXPECT_FALSE(e.Test());
  }
}

// Each pair holds the return value of one ReadLine call and the line it gave. The lists end with
// the call that reads nothing, 0 with an empty line.
struct LineCase {
  const char* name;
  uint32_t lineBits;
  std::string stored;
  std::vector<std::pair<int, std::string>> lines;
};

TEST(FileIOBufferTest, ReadLineEndsLinesByMode) {
  // No line here is longer than 3 bytes, which is below the smallest buffer of 4. No line is
  // split, and one expected list serves every buffer size.
  const LineCase cases[] = {
      {"pair", TYPE_L_CRLF, "x\r\n", {{1, "x"}, {0, ""}}},
      {"no line end at the end", TYPE_L_CRLF, "x", {{-1, "x"}, {0, ""}}},
      {"empty file", TYPE_L_CRLF, "", {{0, ""}}},
      {"lone CR stays", TYPE_L_CRLF, "x\ry\n", {{1, "x\ry"}, {0, ""}}},
      {"lone CR stays in LFAny", TYPE_L_LFANY, "x\ry\r\nz\n", {{1, "x\ry"}, {1, "z"}, {0, ""}}},
      {"LF mode keeps CR", TYPE_L_LF, "a\r\nb", {{1, "a\r"}, {-1, "b"}, {0, ""}}},
      {"CR mode ends at either", TYPE_L_CR, "a\rb\nc", {{1, "a"}, {1, "b"}, {-1, "c"}, {0, ""}}},
      {"empty lines", TYPE_L_CRLF, "\r\n\n\r\n", {{1, ""}, {1, ""}, {1, ""}, {0, ""}}},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  for (const LineCase& c : cases) {
    WriteFile(path, c.stored);
    for (int size : kBufferSizes) {
      auto f = MakeText(TYPE_TEXT | c.lineBits, path, size);
      Error e;
      EXPECT_EQ(ReadLines(f.get(), &e), c.lines) << c.name << " buffer " << size;
      EXPECT_FALSE(e.Test());
    }
  }
}

TEST(FileIOBufferTest, ReadLineGivesALongLineInBufferSizedPieces) {
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  WriteFile(path, "abcdefg\r\nhi\r\n");
  auto f = MakeText(TYPE_TEXT | TYPE_L_CRLF, path, 4);
  Error e;
  // The buffer of 4 fills with abcd before a line end is seen, so the call returns -1; the next
  // one finds the line end after efg and returns 1. As -1 can also mean the end of the file, only
  // the 0 tells a caller that nothing is left.
  const std::vector<std::pair<int, std::string>> want = {
      {-1, "abcd"}, {1, "efg"}, {1, "hi"}, {0, ""}};
  EXPECT_EQ(ReadLines(f.get(), &e), want);
}

// Gzip-stored text holds the translated line ends compressed, and reads back as the caller's text.
TEST(FileIOBufferTest, GzipStoredTextIsCompressedAfterTranslation) {
  files::testing::TempDir dir;
  const std::string path = dir / "t.gz";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  auto f = MakeText(TYPE_TEXT | TYPE_C_GZIP | TYPE_L_CRLF, path, 64);
  Error e;
  WriteInChunks(f.get(), text, 100, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  const std::string stored = ReadFile(path);
  ASSERT_GE(stored.size(), 2u);
  // 1F 8B are the two bytes that open every gzip member.
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x8B);
  EXPECT_LT(stored.size(), text.size() / 2);

  // The binary type undoes the compression but translates nothing, so it shows the bytes that were
  // compressed. They must already hold CR LF, which proves that translation came first.
  auto plain = MakeText(TYPE_BINARY | TYPE_C_GZIP, path, 0);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ReadInChunks(plain.get(), 4096, &e) == crlf);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_TRUE(ReadInChunks(f.get(), 50, &e) == text);
  EXPECT_FALSE(e.Test());

  // Seeking in the plain content, back and forth.
  f->Open(FOM_READ, &e);
  char buf[8];
  ASSERT_EQ(f->Read(buf, 7, &e), 7);
  EXPECT_EQ(std::string(buf, 7), "line 0\n");
  // Positions count bytes of the decompressed, still untranslated content. The caller got 7 bytes,
  // but they used up 8, because CR LF became one LF.
  EXPECT_EQ(f->Tell(), 8) << "line 0 CR LF as stored";
  // The offset must be searched in crlf, not in text: each line before it is one byte longer in
  // the stored form.
  f->Seek(crlf.find("line 2000"), &e);
  ASSERT_EQ(f->Read(buf, 8, &e), 8);
  EXPECT_EQ(std::string(buf, 8), "line 200");
  f->Seek(crlf.find("line 12\r"), &e);
  ASSERT_EQ(f->Read(buf, 8, &e), 8);
  EXPECT_EQ(std::string(buf, 8), "line 12\n");
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
}

// Callers that send gzip data get the plain text stored with the mode's line ends, and the digest
// sees the plain bytes before translation.
TEST(FileIOBufferTest, GunzipWritesTranslatePlainBytesAndDigestThem) {
  files::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i) + "\n";
  const std::string gzPath = dir / "src.gz";
  {
    // The inner block destroys the writer before the gzip file is read back as raw bytes.
    auto gz = MakeText(TYPE_BINARY | TYPE_C_GZIP, gzPath, 0);
    Error e;
    WriteInChunks(gz.get(), text, 4096, &e);
    ASSERT_FALSE(e.Test());
  }
  const std::string gzip = ReadFile(gzPath);
  const std::string path = dir / "t.txt";
  auto f = MakeText(TYPE_TEXT | TYPE_C_GUNZIP | TYPE_L_CRLF, path, 16);
  MD5 digest;
  // The digest is attached before any data is written, so it sees the plain bytes from the first
  // one.
  f->AttachDigest(&digest);
  Error e;
  // Pieces of 10 bytes cut the gzip stream without regard to its structure, so the decompressor
  // has to carry its state from one Write to the next.
  WriteInChunks(f.get(), gzip, 10, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ReadFile(path) == crlf);
  StrBuf got, want;
  digest.Final(&got);
  MD5 reference;
  // The reference runs over text with bare LFs. A digest fed after translation would have seen the
  // CRs too and would differ.
  reference.UpdateBytes(text.data(), static_cast<uint32_t>(text.size()));
  reference.Final(&want);
  EXPECT_EQ(std::string(got.Text()), std::string(want.Text()));
}

TEST(FileIOBufferTest, TellCountsWaitingAndUnreadBytes) {
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  auto f = MakeText(TYPE_TEXT | TYPE_L_CRLF, path, 64);
  Error e;
  f->Open(FOM_WRITE, &e);
  // Five bytes become six in the stored form. They fit in the buffer of 64, so Tell must add the
  // waiting bytes to what the file already holds.
  f->Write("ab\ncd", 5, &e);
  EXPECT_EQ(f->Tell(), 6) << "the stored form: a b CR LF c d";
  f->Close(&e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(ReadFile(path), "ab\r\ncd");
  f->Open(FOM_READ, &e);
  char buf[2];
  EXPECT_EQ(f->Read(buf, 2, &e), 2);
  // One refill can take in all six bytes, so Tell must leave out those the caller has not read
  // yet.
  EXPECT_EQ(f->Tell(), 2);
  // Offset 4 is just past a, b, CR and LF, so the read starts at c.
  f->Seek(4, &e);
  EXPECT_EQ(f->Read(buf, 2, &e), 2);
  EXPECT_EQ(std::string(buf, 2), "cd");
  f->Close(&e);
  EXPECT_FALSE(e.Test());
}

TEST(FileIOBufferTest, BufferSizeChangesOnlyWhileClosed) {
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  WriteFile(path, "x");
  auto f = MakeText(TYPE_TEXT, path, 10);
  auto* b = static_cast<FileIOBuffer*>(f.get());
  EXPECT_EQ(b->IoBufferSize(), 10);
  Error e;
  f->Open(FOM_READ, &e);
  // Replacing the buffer now would lose bytes it may hold, so the call has no effect while the
  // file is open.
  f->SetBufferSize(20);
  EXPECT_EQ(b->IoBufferSize(), 10);
  f->Close(&e);
  f->SetBufferSize(20);
  EXPECT_EQ(b->IoBufferSize(), 20);
}

// An object dropped while open for writing still puts its waiting bytes in the file.
TEST(FileIOBufferTest, DestroyingAnOpenWriterKeepsTheWaitingBytes) {
  files::testing::TempDir dir;
  const std::string path = dir / "t.txt";
  {
    auto f = MakeText(TYPE_TEXT | TYPE_L_CRLF, path, 64);
    Error e;
    f->Open(FOM_WRITE, &e);
    // The stored form is 3 bytes in a buffer of 64, so nothing forces a flush before the object
    // goes. The buffer belongs to FileIOBuffer and is gone once the base destructors run, so its
    // own destructor has to write the bytes out.
    f->Write("a\n", 2, &e);
    ASSERT_FALSE(e.Test());
  }
  EXPECT_EQ(ReadFile(path), "a\r\n");
}

}  // namespace
