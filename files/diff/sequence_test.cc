// Sequences, their token readers and the buffered reader under them.
#include "files/diff/sequence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/diff/diffflags.h"
#include "files/diff/testing/diff_test_util.h"
#include "files/fileiobinary.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace {

// Slices text at the recorded offsets, so text must be the same bytes the sequence loaded. The
// offset array has Count() + 1 entries, which keeps i + 1 valid for the last unit.
std::vector<std::string> Tokens(const Sequence& s, const std::string& text) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < s.Count(); ++i)
    out.push_back(text.substr(s.Offsets()[i], s.Offsets()[i + 1] - s.Offsets()[i]));
  return out;
}

// Recomputes a unit's hash apart from the readers: "a\n" gives 97 * 293 + 10 = 28431. Bytes go in
// as unsigned char, so 0xC3 adds 195 and not a negative number, and uint32_t wraps on overflow.
uint32_t Hash(const std::string& bytes) {
  uint32_t h = 0;
  for (unsigned char c : bytes) h = h * 293 + c;
  return h;
}

// The sequence does not own its file. Members are destroyed in reverse order, so declaring file
// first keeps it alive until seq is gone.
struct Loaded {
  std::unique_ptr<FileSys> file;
  std::unique_ptr<Sequence> seq;
};

// Overwrites path with text, which lets a loop reuse one path for its rows. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Loaded Load(const std::string& path, const std::string& text, const char* flags) {
  files::testing::WriteFile(path, text);
  Loaded l;
  l.file = files::testing::diff::Binary(path);
  Error e;
  l.seq = std::make_unique<Sequence>(l.file.get(), DiffFlags(flags), &e);
  EXPECT_FALSE(e.Test());
  return l;
}

// Each row: the units a reader cuts, and the bytes each unit's hash is taken over.
TEST(SequenceTest, ReadersCutAndHashTheirUnits) {
  files::testing::TempDir dir;
  struct Row {
    const char* flags;
    std::string text;
    std::vector<std::string> units;
    // Differs from units only for the loose readers. Under "l" the last line "d" hashes as "d\n";
    // under "b" blank runs shrink to one blank and the run before the line end is dropped; under
    // "w" both vanish, leaving "abc".
    std::vector<std::string> hashed;
  } rows[] = {
      {"", "a\nbb\n\nlast", {"a\n", "bb\n", "\n", "last"}, {"a\n", "bb\n", "\n", "last"}},
      {"", "", {}, {}},
      {"h",
       "to be\tor\r\nnot  x",
       {"to ", "be\t", "or\r", "\n", "not ", " ", "x"},
       {"to ", "be\t", "or\r", "\n", "not ", " ", "x"}},
      {"v",
       "ab12\xC3\xA9+-  \t\r\r\n\n\n x",
       {"ab12\xC3\xA9", "+-", "  \t", "\r\r\n", "\n", "\n", " ", "x"},
       {"ab12\xC3\xA9", "+-", "  \t", "\r\r\n", "\n", "\n", " ", "x"}},
      {"v", "a\rb", {"a", "\r", "b"}, {"a", "\r", "b"}},
      {"l", "a\r\nb\rc\nd", {"a\r\n", "b\r", "c\n", "d"}, {"a\n", "b\n", "c\n", "d\n"}},
      {"b", " a  b\t\tc \t\r\nx", {" a  b\t\tc \t\r\n", "x"}, {" a b c", "x"}},
      {"w", " a  b\t\tc \t\r\nx", {" a  b\t\tc \t\r\n", "x"}, {"abc", "x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.flags) + ": " + r.text);
    Loaded l = Load(dir.path() + "/f", r.text, r.flags);
    EXPECT_EQ(Tokens(*l.seq, r.text), r.units);
    // Stops the test on a wrong count, since the loop below indexes Hashes() by the expected size.
    ASSERT_EQ(static_cast<size_t>(l.seq->Count()), r.hashed.size());
    for (size_t i = 0; i < r.hashed.size(); ++i) EXPECT_EQ(l.seq->Hashes()[i], Hash(r.hashed[i]));
  }
}

// Line ends and long lines that straddle the reader's buffer (4096 bytes here).
TEST(SequenceTest, UnitsSpanningBufferBoundaries) {
  files::testing::TempDir dir;
  support::testing::ScopedTunable bufsize("filesys.bufsize", 4096);
  // With 4095 bytes before it, the CR is the last byte of the first 4096-byte buffer and what
  // follows it is the first byte of the next. The "w" row has a "z" there, which must not be taken
  // into the line end.
  const std::string head(4095, 'a');
  // 10001 bytes with the LF, so the first line covers two full buffers and ends in the third.
  const std::string longLine = std::string(10000, 'q') + "\n";
  struct Row {
    const char* flags;
    std::string text;
    std::vector<std::string> units;
  } rows[] = {
      {"l", head + "\r\nz\n", {head + "\r\n", "z\n"}},
      {"v", head + "\r\nz", {head, "\r\n", "z"}},
      {"", longLine + longLine + "end", {longLine, longLine, "end"}},
      {"w", head + "\rz", {head + "\r", "z"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    Loaded l = Load(dir.path() + "/f", r.text, r.flags);
    EXPECT_EQ(Tokens(*l.seq, r.text), r.units);
  }
  // The hash must carry over from buffer to buffer and come out as if taken over the line in one
  // piece.
  Loaded l = Load(dir.path() + "/f", longLine + "x", "");
  EXPECT_EQ(l.seq->Hashes()[0], Hash(longLine));
}

TEST(SequenceTest, ExactEqualityOfEachUnit) {
  files::testing::TempDir dir;
  struct Row {
    const char* flags;
    std::string a, b;
    bool equal;
  } rows[] = {
      {"", "abc\n", "abc\n", true},    {"", "abc\r\n", "abc\n", false},
      {"l", "abc\r\n", "abc\n", true}, {"l", "abc\r", "abc\n", true},
      {"l", "abc\r\n", "abc\r", true}, {"l", "abc", "abc\n", true},
      {"l", "abc\r\n", "abc", true},   {"l", "abc\n", "abd\n", false},
      {"l", "ab\n", "abc", false},     {"b", "a  b\n", "a\tb\n", true},
      {"b", "a b \n", "a b", true},    {"b", "a b\n", "ab\n", false},
      {"b", " a\n", "a\n", false},     {"b", "a \r\n", "a\n", true},
      {"w", "a b\n", "ab\n", true},    {"w", " a\tb \r\n", "ab", true},
      {"w", "a b\n", "a c\n", false},  {"h", "word ", "word ", true},
      {"h", "word ", "word\t", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.flags) + ": '" + r.a + "' '" + r.b + "'");
    Loaded a = Load(dir.path() + "/a", r.a, r.flags);
    Loaded b = Load(dir.path() + "/b", r.b, r.flags);
    // Only unit 0 is compared below, so each text has to load as exactly one unit.
    ASSERT_EQ(a.seq->Count(), 1);
    ASSERT_EQ(b.seq->Count(), 1);
    EXPECT_EQ(a.seq->Equal(0, b.seq.get(), 0), r.equal);
    // Asked from both sides, so that a row such as "abc" against "abc\n" has the missing line end
    // once on the left and once on the right.
    EXPECT_EQ(b.seq->Equal(0, a.seq.get(), 0), r.equal);
    // The hash never separates units the exact rule joins.
    if (r.equal) {
      // Checked in this direction only: unequal units may still collide in 32 bits, so a false row
      // says nothing about the hashes.
      EXPECT_TRUE(a.seq->HashEqual(0, b.seq.get(), 0));
    }
  }
}

// The unit table is sized from the file, then from the average unit, then doubles.
TEST(SequenceTest, TableGrowth) {
  files::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "x\n";
  Loaded l = Load(dir.path() + "/f", text, "");
  // Push grows once count_ + 1 reaches the capacity, because offsets need one entry more than
  // hashes. A table of 825 therefore takes 824 units before it grows.
  EXPECT_EQ(l.seq->Count(), 10000);
  // 20000 / 32 + 200 = 825 first; at 824 units of 2 bytes, 20000 / 10 * 13 / 2 = 13000.
  EXPECT_EQ(l.seq->GrowthCount(), 2);
  // 13000 entries hold the 10000 units and the closing offset, so there is no third growth.
  EXPECT_EQ(l.seq->Capacity(), 13000);

  // Words are shorter than the file's average line would suggest: later growths double.
  Loaded w = Load(dir.path() + "/w", std::string(5000, ' '), "h");
  // Each blank ends a word, so 5000 blanks make 5000 units of one byte.
  EXPECT_EQ(w.seq->Count(), 5000);
  // Only a lower bound is checked: 5000 units plus the offset where the last one ends.
  EXPECT_GE(w.seq->Capacity(), 5001);
}

// A file whose reads fail after the first buffer.
class FailingFile : public FileIOBinary {
 public:
  int Read(char* buffer, int length, Error* e) override {
    // The post-increment lets the first call see 0 and read the real file; later calls set the
    // error and return -1.
    if (reads_++ > 0) {
      e->SetOsError("read", path_.Text(), EIO);
      return -1;
    }
    return FileIOBinary::Read(buffer, length, e);
  }

 private:
  int reads_ = 0;
};

TEST(SequenceTest, ReadFailureEndsTheUnitsQuietly) {
  files::testing::TempDir dir;
  support::testing::ScopedTunable bufsize("filesys.bufsize", 4096);
  std::string text;
  // 5000 bytes do not fit one 4096-byte buffer, so loading needs the second Read, the one that
  // fails.
  for (int i = 0; i < 1000; ++i) text += "line\n";
  files::testing::WriteFile(dir.path() + "/f", text);
  FailingFile file;
  file.SetPath(StrPtr((dir.path() + "/f").c_str()));
  Error e;
  Sequence s(&file, DiffFlags(""), &e);
  // A read failure while loading does not reach the caller's error. It stays in the reader, and
  // code that needs the whole file must ask ReadError().
  EXPECT_FALSE(e.Test());
  // 819 whole lines of 5 bytes take 4095 bytes; the one byte left, "l", becomes the 820th unit.
  EXPECT_EQ(s.Count(), 4096 / 5 + 1);  // the last one cut by the buffer's end
  EXPECT_TRUE(s.Reader()->ReadError()->Test());
}

// Unlike a failed read, a failed open is reported through the error passed to the constructor, and
// the sequence stays empty.
TEST(SequenceTest, MissingFileFailsInTheCallersError) {
  files::testing::TempDir dir;
  auto f = files::testing::diff::Binary(dir.path() + "/missing");
  Error e;
  Sequence s(f.get(), DiffFlags(""), &e);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(s.Count(), 0);
}

TEST(SequenceTest, WriteUnitsTranslatesLineEnds) {
  files::testing::TempDir dir;
  // Line units end at LF only, so this is three units: "a\r\n", "b\rc\r\n" and "d". The lone CR
  // stays inside the second.
  const std::string text = "a\r\nb\rc\r\nd";
  Loaded l = Load(dir.path() + "/f", text, "");
  struct Row {
    int mode;
    // Unit numbers, not byte offsets. The first row's 9 is past the count of 3 and is cut down to
    // it.
    int from, to;
    std::string want;
    // Also true when nothing is written, as in the row from 2 to 2.
    bool endsWithLF;
  } rows[] = {
      {0, 0, 9, text, false},       {1, 0, 2, "a\n\nb\nc\n\n", true},
      {2, 0, 2, "a\nb\rc\n", true}, {3, 1, 2, "b\rc\n", true},
      {2, 2, 2, "", true},          {0, 1, 3, "b\rc\r\nd", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    char* out = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&out, &size);
    // WriteUnits starts wherever the reader stands, so the seek has to come first.
    l.seq->SeekUnit(r.from);
    EXPECT_EQ(l.seq->WriteUnits(stream, r.to, r.mode), r.endsWithLF);
    // open_memstream brings out and size up to date on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    std::fclose(stream);
    EXPECT_EQ(std::string(out, size), r.want);
    std::free(out);
  }
}

// A copy compares against the same units through its own reader.
TEST(SequenceTest, CopyHasItsOwnReader) {
  files::testing::TempDir dir;
  Loaded a = Load(dir.path() + "/a", "x\ny\nz\n", "");
  Loaded b = Load(dir.path() + "/b", "x\nY\nz\n", "");
  auto f = files::testing::diff::Binary(dir.path() + "/a");
  Sequence copy(*a.seq, DiffFlags(""));
  // Destroying the original before the copy is used shows that the copy keeps nothing of it.
  a.seq.reset();
  Error e;
  // The copied units come with an unopened reader, and Equal needs the file's bytes to confirm a
  // match, so the file is opened first.
  copy.OpenFile(f.get(), &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_TRUE(copy.Equal(0, b.seq.get(), 0));
  EXPECT_FALSE(copy.Equal(1, b.seq.get(), 1));
  EXPECT_TRUE(copy.Equal(2, b.seq.get(), 2));
}

// --- DiffFileReader with small buffers of its own

struct SmallReader {
  SmallReader(const std::string& path, int size, uint32_t type = TYPE_BINARY)
      : file(files::testing::diff::Binary(path)), buffer(size), reader(buffer.data(), size) {
    file->type_ = type;
    Error e;
    reader.Open(file.get(), &e);
    EXPECT_FALSE(e.Test());
  }
  std::unique_ptr<FileSys> file;  // outlives the reader
  // Declared before reader because members are initialised in this order and reader is built from
  // buffer.data().
  std::vector<char> buffer;
  DiffFileReader reader;
};

TEST(DiffFileReaderTest, CompareBytesAcrossUnequalBuffers) {
  files::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  std::string other = text;
  other[150] = 'Z';
  files::testing::WriteFile(dir.path() + "/a", text);
  files::testing::WriteFile(dir.path() + "/b", other);
  // Sizes 7 and 5 make the two readers run out of buffered bytes at different offsets, so the
  // comparison has to go on in pieces.
  SmallReader a(dir.path() + "/a", 7), b(dir.path() + "/b", 5);
  EXPECT_EQ(a.reader.CompareBytes(&b.reader, 100), 0);
  EXPECT_EQ(a.reader.Offset(), 100);
  // The result is the difference of the first unequal bytes: text[150] is 'a' + 20 = 'u', and 'u'
  // - 'Z' is 27. Both readers stop on that byte, not after it.
  EXPECT_EQ(a.reader.CompareBytes(&b.reader, 100), text[150] - 'Z');
  EXPECT_EQ(a.reader.Offset(), 150);
  EXPECT_EQ(b.reader.Offset(), 150);
  // Steps over the unequal byte; the 49 bytes from 151 to 199 then match up to the end of both
  // files.
  a.reader.Seek(151);
  b.reader.Seek(151);
  EXPECT_EQ(a.reader.CompareBytes(&b.reader, 49), 0);
  // Past the end of both: not equal.
  EXPECT_NE(a.reader.CompareBytes(&b.reader, 1), 0);
}

TEST(DiffFileReaderTest, SeeksInTheBufferOnDiskOrByReadingForward) {
  files::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
  files::testing::WriteFile(dir.path() + "/f", text);
  for (uint32_t type : {static_cast<uint32_t>(TYPE_BINARY), static_cast<uint32_t>(TYPE_TEXT)}) {
    SCOPED_TRACE(type);
    SmallReader r(dir.path() + "/f", 8, type);
    char got[4];
    // The order matters, as each seek starts where the last read ended: 3 is no move, 50 and 99
    // jump ahead, 52 goes back one byte from 53, and 10 and the second 0 go far back.
    for (int64_t at : {0, 3, 50, 52, 10, 99, 0, 97}) {
      r.reader.Seek(at);
      // The byte 0xFF does not occur in the text, so the read ends at 3 bytes or at the end of the
      // file. At 99 only "9" is left.
      const int n = r.reader.ReadUntil(got, '\xff', 3);
      EXPECT_EQ(std::string(got, n), text.substr(at, 3)) << at;
    }
  }
}

TEST(DiffFileReaderTest, ReadUntilStopsAfterTheByte) {
  files::testing::TempDir dir;
  files::testing::WriteFile(dir.path() + "/f", "abcdefgh\nrest");
  // The first line is 9 bytes, so finding its LF takes three fills of this buffer.
  SmallReader r(dir.path() + "/f", 3);
  char got[32];
  EXPECT_EQ(std::string(got, r.reader.ReadUntil(got, '\n', 32)), "abcdefgh\n");
  // The limit of 2 is reached before any LF; the next call goes on from there and ends at the end
  // of the file.
  EXPECT_EQ(std::string(got, r.reader.ReadUntil(got, '\n', 2)), "re");
  EXPECT_EQ(std::string(got, r.reader.ReadUntil(got, '\n', 32)), "st");
  EXPECT_EQ(r.reader.ReadUntil(got, '\n', 32), 0);
}

// A CR at the end of a buffer still finds the LF in the next one.
TEST(DiffFileReaderTest, ReadTranslatedJoinsCrLfAcrossBuffers) {
  files::testing::TempDir dir;
  // Buffers of 4 cut this into "abc\r", "\nde\r" and "\r\nf\r". A CR ends each one, followed in
  // turn by an LF, another CR and the end of the file.
  const std::string text = "abc\r\nde\r\r\nf\r";
  files::testing::WriteFile(dir.path() + "/f", text);
  struct Row {
    int mode;
    int64_t n;
    std::string want;
    // Counts source bytes, not output: mode 2 consumes all 12 and writes 10.
    int64_t consumed;
  } rows[] = {
      {0, 12, text, 12},
      {1, 12, "abc\n\nde\n\n\nf\n", 12},
      {2, 12, "abc\nde\r\nf\r", 12},
      {3, 4, "abc\r", 4},  // the LF lies past n
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    SmallReader reader(dir.path() + "/f", 4);
    std::string out;
    int64_t total = 0;
    while (total < r.n) {
      // Smaller than the reader's own buffer, so a row takes several calls and a CR LF pair must
      // also survive the break between calls.
      char buf[3];
      int64_t used = 0;
      // The limit passed is what remains of n in source bytes, which keeps a CR at the limit from
      // taking in the LF behind it.
      const int w = reader.reader.ReadTranslated(buf, sizeof buf, r.n - total, r.mode, &used);
      // No progress ends the loop, which would otherwise spin if the input ran out before n.
      if (used == 0) break;
      out.append(buf, w);
      total += used;
    }
    EXPECT_EQ(out, r.want);
    EXPECT_EQ(total, r.consumed);
  }
}

}  // namespace
