// Tests of type detection on a table of small files written for the purpose: status kinds, text and
// binary content, byte-order marks, the content charset, compressed formats, the execute bit, the
// sample size and the tunables that steer Unicode detection; and of the one-pass type and digest
// against the separate passes it stands in for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/helddirs.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::TempDir;
using files::testing::WriteFile;
using platform::testing::ChildResult;
using platform::testing::RunInChild;
using support::testing::ScopedTunable;
using namespace std::string_literals;

std::string U16(const std::string& ascii) {
  std::string s;
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

std::string U16BigEndian(const std::string& ascii) {
  std::string s;
  for (char c : ascii) {
    s += '\0';
    s += c;
  }
  return s;
}

enum class Kind { kFile, kMissing, kDir, kFifo, kLink, kDanglingLink };

struct SniffRow {
  const char* name;
  std::string content;
  uint32_t want;
  int charset = CharSetApi::NOCONV;  // the content charset
  int mode = 0644;
  Kind kind = Kind::kFile;
  int detectUtf8 = 2;
  int detectUnicode = 1;
  int charsetAfter = -1;  // the content charset afterwards, when it changes
};

TEST(FileSysSniffTest, TypeOfEachFixture) {
  const std::string text = "hello world\nsecond line\n";
  const std::string utf8 =
      "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e\n";
  const SniffRow rows[] = {
      {"ASCII text with LF lines", text, TYPE_TEXT},
      {"executable text", text, TYPE_TEXT | TYPE_M_EXEC, CharSetApi::NOCONV, 0755},
      {"a NUL byte under charset none", "ab\0cd\n"s, TYPE_BINARY},
      {"an executable binary",
       "\x7F"
       "ELF\x02\x01\x01\0\0"s,
       TYPE_BINARY | TYPE_M_EXEC, CharSetApi::NOCONV, 0755},
      {"gzip data", "\x1F\x8B\x08\0\0\0\0\0"s, TYPE_BINARY | TYPE_C_RAW},
      {"gzip data with the execute bit", "\x1F\x8B\x08\0\0\0\0\0"s, TYPE_BINARY | TYPE_M_EXEC,
       CharSetApi::NOCONV, 0755},
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, TYPE_BINARY | TYPE_C_RAW},
      {"GIF", "GIF89a\x01\0\x01\0"s, TYPE_BINARY | TYPE_C_RAW},
      {"zip", "PK\x03\x04\x14\0\0\0"s, TYPE_BINARY | TYPE_C_RAW},
      {"PDF, printable as it may be", "%PDF-1.4\nplain looking\n", TYPE_BINARY},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8, TYPE_UTF8},
      {"UTF-8 with a mark, detection off", "\xEF\xBB\xBF" + utf8, TYPE_TEXT, CharSetApi::NOCONV,
       0644, Kind::kFile, 0},
      {"UTF-8 mark and a control character",
       "\xEF\xBB\xBF"
       "a\x01"s,
       TYPE_BINARY},
      {"UTF-8 without a mark, charset none", utf8, TYPE_TEXT},
      {"UTF-8 without a mark, charset utf8", utf8, TYPE_UNICODE, CharSetApi::UTF_8},
      {"UTF-8 without a mark, charset utf8, detectutf8 1", utf8, TYPE_UTF8, CharSetApi::UTF_8, 0644,
       Kind::kFile, 1},
      {"UTF-8 without a mark, charset utf8, detectunicode 0", utf8, TYPE_TEXT, CharSetApi::UTF_8,
       0644, Kind::kFile, 2, 0},
      {"not UTF-8, charset utf8", "caf\xE9\n", TYPE_TEXT, CharSetApi::UTF_8},
      {"Latin-1 under its own charset", "caf\xE9 cr\xE8me\n", TYPE_UNICODE, CharSetApi::ISO8859_1},
      {"UTF-16 with a mark", "\xFF\xFE" + U16("Hello world\r\nfrom a wide file\r\n"), TYPE_UTF16,
       CharSetApi::NOCONV, 0644, Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 with a mark, executable", "\xFF\xFE" + U16("a b\n"), TYPE_UTF16 | TYPE_M_EXEC,
       CharSetApi::NOCONV, 0755, Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 big-endian with a mark",
       "\xFE\xFF" + U16BigEndian("Hello world\r\nfrom a wide file\r\n"), TYPE_UTF16,
       CharSetApi::NOCONV, 0644, Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 big-endian with a mark, charset utf8",
       "\xFE\xFF" + U16BigEndian("caf\xE9 au lait\n"), TYPE_UTF16, CharSetApi::UTF_8, 0644,
       Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 big-endian with a mark but no white space",
       "\xFE\xFF" + U16BigEndian(std::string(60, 'x')), TYPE_BINARY, CharSetApi::NOCONV, 0644,
       Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 with a mark but no white space", "\xFF\xFE" + U16(std::string(60, 'x')), TYPE_BINARY,
       CharSetApi::NOCONV, 0644, Kind::kFile, 2, 1, CharSetApi::UTF_16},
      {"UTF-16 without a mark, charset none", U16("Hello world\n"), TYPE_BINARY},
      {"UTF-16 without a mark, charset utf16", U16("Hello world\n"), TYPE_UNICODE,
       CharSetApi::UTF_16_BOM},
      {"plain ASCII under charset utf16", text, TYPE_TEXT, CharSetApi::UTF_16_BOM},
      {"starting with a zero unit, charset utf16", "\0\0"s + U16(" text\n"), TYPE_BINARY,
       CharSetApi::UTF_16_BOM},
      {"UTF-32 with a mark, charset utf32", "\xFF\xFE\0\0h\0\0\0i\0\0\0\n\0\0\0"s, TYPE_UNICODE,
       CharSetApi::UTF_32_BOM},
      {"UTF-32 with a mark, charset none", "\xFF\xFE\0\0h\0\0\0i\0\0\0\n\0\0\0"s, TYPE_BINARY},
      {"empty", "", TYPE_EMPTY},
      {"missing", "", TYPE_MISSING, CharSetApi::NOCONV, 0644, Kind::kMissing},
      {"a directory", "", TYPE_DIRECTORY, CharSetApi::NOCONV, 0755, Kind::kDir},
      {"a FIFO", "", TYPE_SPECIAL, CharSetApi::NOCONV, 0644, Kind::kFifo},
      {"a link to a text file", text, TYPE_SYMLINK, CharSetApi::NOCONV, 0644, Kind::kLink},
      {"a dangling link", "", TYPE_SYMLINK, CharSetApi::NOCONV, 0644, Kind::kDanglingLink},
  };
  TempDir dir;
  int n = 0;
  for (const SniffRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedTunable detect8("filesys.detectutf8", row.detectUtf8);
    ScopedTunable detectUnicode("filesys.detectunicode", row.detectUnicode);
    const std::string path = dir / ("f" + std::to_string(n++));
    switch (row.kind) {
      case Kind::kFile:
        WriteFile(path, row.content);
        chmod(path.c_str(), static_cast<mode_t>(row.mode));
        break;
      case Kind::kMissing:
        break;
      case Kind::kDir:
        mkdir(path.c_str(), static_cast<mode_t>(row.mode));
        break;
      case Kind::kFifo:
        mkfifo(path.c_str(), static_cast<mode_t>(row.mode));
        break;
      case Kind::kLink:
        WriteFile(path + ".target", row.content);
        symlink((path + ".target").c_str(), path.c_str());
        break;
      case Kind::kDanglingLink:
        symlink("nowhere", path.c_str());
        break;
    }
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    f->SetPath(StrPtr(path.c_str()));
    f->contentCharset_ = row.charset;
    EXPECT_EQ(f->SniffType(), row.want) << std::hex << "0x" << f->SniffType();
    EXPECT_EQ(f->contentCharset_, row.charsetAfter < 0 ? row.charset : row.charsetAfter);
  }
}

TEST(FileSysSniffTest, TheSampleSize) {
  TempDir dir;
  const std::string path = dir / "late-nul";
  std::string content(100, 'a');
  content += '\0';
  WriteFile(path, content);
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  f->contentCharset_ = CharSetApi::NOCONV;
  EXPECT_EQ(f->SniffType(), static_cast<uint32_t>(TYPE_BINARY)) << "the default sample sees it";
  {
    ScopedTunable scan("filesys.binaryscan", 50);
    EXPECT_EQ(f->SniffType(), static_cast<uint32_t>(TYPE_TEXT)) << "a sample of 50 does not";
    EXPECT_EQ(f->SniffType(10), static_cast<uint32_t>(TYPE_TEXT)) << "the tunable wins";
  }
  ScopedTunable scan("filesys.binaryscan", 0);
  EXPECT_EQ(f->SniffType(50), static_cast<uint32_t>(TYPE_TEXT))
      << "with the tunable 0, the caller's";
  EXPECT_EQ(f->SniffType(200), static_cast<uint32_t>(TYPE_BINARY));
  // No sample at all would call every file empty; the default is used instead.
  EXPECT_EQ(f->SniffType(-1), static_cast<uint32_t>(TYPE_BINARY));
  EXPECT_EQ(f->SniffType(0), static_cast<uint32_t>(TYPE_BINARY));
}

TEST(FileSysSniffTest, AUtf8CharacterCutByTheSampleStillCountsAsValid) {
  TempDir dir;
  const std::string path = dir / "u";
  // The sample ends inside the two-byte character at offsets 9 and 10.
  WriteFile(path, "abcdefghi\xC3\xA9 more\n");
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  f->contentCharset_ = CharSetApi::UTF_8;
  ScopedTunable scan("filesys.binaryscan", 10);
  EXPECT_EQ(f->SniffType(), static_cast<uint32_t>(TYPE_UNICODE));
  // A byte that no character begins with is not.
  WriteFile(path, "abcdefghi\x80\xA9 more\n");
  EXPECT_EQ(f->SniffType(), static_cast<uint32_t>(TYPE_TEXT));
}

// What answer(name) says of an unreadable file "secret" and a readable one "open", as
// "secret=<answer> open=<answer>". Root reads every file, so they are asked in a child that works
// in their directory as an unprivileged user; the readable file shows the child can get at the
// directory at all.
std::string AskUnreadableAndReadable(const std::function<std::string(const char* name)>& answer) {
  TempDir dir;
  WriteFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0);
  WriteFile(dir / "open", "x");
  chmod(dir.path().c_str(), 0755);
  const ChildResult child = RunInChild(
      [&] {
        std::string out;
        for (const char* name : {"secret", "open"})
          out += std::string(out.empty() ? "" : " ") + name + "=" + answer(name);
        return out;
      },
      {.dir = dir.path(), .unprivileged = true});
  return child.ok ? child.report : "the child failed: " + child.report;
}

TEST(FileSysSniffTest, AnUnreadableFile) {
  EXPECT_EQ(AskUnreadableAndReadable([](const char* name) -> std::string {
              FileIOBinary f;
              f.SetPath(StrPtr(name));
              const uint32_t type = f.SniffType();
              return type == TYPE_UNREADABLE ? "unreadable"
                     : type == TYPE_TEXT     ? "text"
                                             : "type " + std::to_string(type);
            }),
            "secret=unreadable open=text");
}

// --- One pass for type and digest

// What the separate passes answer for a file: its time, type, the content charset afterwards, the
// digest and size of its bytes, and the digest and size read through its type's object.
struct Passes {
  int64_t modTime = 0;
  uint32_t type = 0;
  int charsetAfter = 0;
  std::string rawDigest;
  int64_t rawSize = 0;
  std::string typedDigest;
  int64_t typedSize = 0;
  bool typedReadsStored = false;
};

Passes SeparatePasses(const std::string& path, int charset) {
  Passes p;
  std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
  probe->SetPath(StrPtr(path.c_str()));
  probe->contentCharset_ = charset;
  p.modTime = probe->StatModeTime();
  p.type = probe->SniffType();
  p.charsetAfter = probe->contentCharset_;
  StrBuf d;
  Error e;
  p.rawSize = probe->DigestMD5(&d, &e);
  EXPECT_FALSE(e.Test());
  p.rawDigest = d.Text();
  std::unique_ptr<FileSys> typed(FileSys::MakeForType(p.type));
  if (typed) {
    typed->SetPath(StrPtr(path.c_str()));
    typed->contentCharset_ = charset;
    d.Clear();
    Error te;
    p.typedSize = typed->DigestMD5(&d, &te);
    p.typedDigest = te.Test() ? "error" : d.Text();
    p.typedReadsStored = typed->ReadsStoredBytes();
  }
  return p;
}

struct OnePassRow {
  const char* name;
  std::string content;
  int mode = 0644;
  int binaryscan = 0;  // the tunable; 0 leaves the default sample
  bool once = true;    // read once under the charset none
};

// Every kind of regular file under several content charsets: the one pass gives the time, type,
// charset change, digest and size of the separate passes, and reads once exactly where the typed
// object reads the stored bytes.
TEST(FileSysOnePassTest, MatchesTheSeparatePasses) {
  const std::string text = "hello world\nsecond line\n";
  const std::string utf8 =
      "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e\n";
  std::string big;  // several digest pieces, a two-byte character cut by the default sample
  while (big.size() < 65535) big += "line of text\n";
  big.resize(65535);
  big += "\xC3\xA9";
  while (big.size() < 3 * 1024 * 1024 + 17) big += "more text\r\n";
  const OnePassRow rows[] = {
      {"binary", "\x01\x02\0\x03 bytes\n"s},
      {"text LF", text},
      {"text CRLF", "one\r\ntwo\r\n"},
      {"lone CRs", "one\rtwo\r"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8, 0644, 0, false},
      {"UTF-8 without a mark", utf8},
      {"Latin-1", "caf\xE9 cr\xE8me\n"},
      {"UTF-16 with a mark", "\xFF\xFE" + U16("Hello world\n"), 0644, 0, false},
      {"UTF-16 mark, no spaces", "\xFF\xFE" + U16(std::string(60, 'x'))},
      {"UTF-16 without a mark", U16("Hello world\n")},
      {"UTF-16 cut inside a unit by the sample", U16("a b c d e f\n"), 0644, 11},
      {"UTF-16BE cut inside a unit by the sample", U16BigEndian("a b c d e f\n"), 0644, 11},
      {"executable text", text, 0755},
      {"executable binary",
       "\x7F"
       "ELF\x02\x01\0\0"s,
       0755},
      {"gzip magic", "\x1F\x8B\x08\0\0\0\0\0"s},
      {"PDF", "%PDF-1.4\n"},
      {"large, several pieces", big},
      {"a late NUL past a small sample", std::string(100, 'a') + '\0', 0644, 50},
      {"a sample larger than the file", text, 0644, 4096},
  };
  const int charsets[] = {CharSetApi::NOCONV, CharSetApi::UTF_8, CharSetApi::ISO8859_1,
                          CharSetApi::UTF_16_BOM};
  TempDir dir;
  int n = 0;
  for (const OnePassRow& row : rows) {
    const std::string path = dir / ("f" + std::to_string(n++));
    WriteFile(path, row.content);
    chmod(path.c_str(), static_cast<mode_t>(row.mode));
    std::optional<ScopedTunable> scan;
    if (row.binaryscan) scan.emplace("filesys.binaryscan", row.binaryscan);
    for (int charset : charsets) {
      SCOPED_TRACE(std::string(row.name) + ", charset " + std::to_string(charset));
      const Passes want = SeparatePasses(path, charset);

      // Forced through whatever the type: the sample read as part of the digest read types the
      // file as the sample read on its own does.
      std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
      probe->SetPath(StrPtr(path.c_str()));
      probe->contentCharset_ = charset;
      std::vector<uint32_t> asked;
      StrBuf digest;
      FileSys::QuickDigest got;
      ASSERT_TRUE(probe->QuickTypeAndDigest(
          [&](uint32_t type) {
            asked.push_back(type);
            return true;
          },
          &digest, &got));
      EXPECT_EQ(asked, std::vector<uint32_t>{want.type});
      EXPECT_EQ(got.type, want.type) << std::hex << got.type << " against " << want.type;
      EXPECT_EQ(got.modTime, want.modTime);
      EXPECT_EQ(got.size, want.rawSize);
      EXPECT_EQ(std::string(digest.Text()), want.rawDigest);
      EXPECT_EQ(probe->contentCharset_, want.charsetAfter);

      // As reconcile asks: once only where the typed object's pass would give the same bytes.
      std::unique_ptr<FileSys> again(FileSys::MakeForType(TYPE_BINARY));
      again->SetPath(StrPtr(path.c_str()));
      again->contentCharset_ = charset;
      digest.Clear();
      const bool once = again->QuickTypeAndDigest(
          [&](uint32_t type) {
            std::unique_ptr<FileSys> typed(FileSys::MakeForType(type));
            return typed && typed->ReadsStoredBytes();
          },
          &digest, &got);
      EXPECT_EQ(once, want.typedReadsStored);
      if (once) {
        EXPECT_EQ(std::string(digest.Text()), want.typedDigest);
        EXPECT_EQ(got.size, want.typedSize);
      } else {
        EXPECT_EQ(digest.Length(), 0u) << "a declined pass leaves the digest alone";
        EXPECT_EQ(again->contentCharset_, charset) << "nor the charset";
      }
      if (charset == CharSetApi::NOCONV) {
        EXPECT_EQ(once, row.once);
      }
    }
  }
}

// Whatever is not a plain regular file with bytes is left to the separate passes: nothing is
// asked, set or read.
TEST(FileSysOnePassTest, DeclinesAllButRegularFilesWithContent) {
  TempDir dir;
  WriteFile(dir / "target", "text\n");
  WriteFile(dir / "empty", "");
  mkdir((dir / "dir").c_str(), 0755);
  mkfifo((dir / "fifo").c_str(), 0644);
  symlink((dir / "target").c_str(), (dir / "link").c_str());
  symlink("nowhere", (dir / "dangling").c_str());
  const std::string paths[] = {dir / "empty",    dir / "dir",     dir / "fifo", dir / "link",
                               dir / "dangling", dir / "missing", "-",          "nul\0path"s};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    f->SetPath(StrPtr(path.data(), static_cast<uint32_t>(path.size())));
    f->contentCharset_ = CharSetApi::UTF_8;
    bool asked = false;
    StrBuf digest("keep");
    FileSys::QuickDigest got;
    EXPECT_FALSE(f->QuickTypeAndDigest(
        [&](uint32_t) {
          asked = true;
          return true;
        },
        &digest, &got));
    EXPECT_FALSE(asked);
    EXPECT_STREQ(digest.Text(), "keep");
    EXPECT_EQ(f->contentCharset_, CharSetApi::UTF_8);
  }
}

// By name in a held directory: the same answers as by the whole path, the same refusals, and the
// file read is the one in the directory held, even once another directory has taken its path.
TEST(FileSysOnePassTest, ByNameInAHeldDirectory) {
  TempDir dir;
  const std::string d = dir / "d";
  mkdir(d.c_str(), 0755);
  WriteFile(d + "/text", "one\ntwo\n");
  WriteFile(d + "/empty", "");
  mkdir((d + "/sub").c_str(), 0755);
  symlink("text", (d + "/link").c_str());
  HeldDirs held;
  int err = 0;
  const int fd = held.Get(d.c_str(), d.size(), &err);
  ASSERT_GE(fd, 0) << err;
  const auto quick = [&](const std::string& name, int dirFd, StrBuf* digest,
                         FileSys::QuickDigest* got) {
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    const std::string path = d + "/" + name;
    f->SetPath(StrPtr(path.c_str()));
    const StrBuf leaf(name.c_str());
    const auto any = [](uint32_t) { return true; };
    return dirFd == AT_FDCWD ? f->QuickTypeAndDigest(any, digest, got)
                             : f->QuickTypeAndDigestAt(dirFd, leaf, any, digest, got);
  };
  for (const char* name : {"text", "empty", "sub", "link", "missing", ""}) {
    SCOPED_TRACE(name);
    StrBuf byPath, byName;
    FileSys::QuickDigest a, b;
    const bool pathAnswered = quick(name, AT_FDCWD, &byPath, &a);
    ASSERT_EQ(quick(name, fd, &byName, &b), pathAnswered);
    EXPECT_EQ(byName.ToString(), byPath.ToString());
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.modTime, a.modTime);
    EXPECT_EQ(b.type, a.type);
  }
  ASSERT_EQ(rename(d.c_str(), (dir / "moved").c_str()), 0);
  mkdir(d.c_str(), 0755);
  WriteFile(d + "/text", "other\n");
  StrBuf digest;
  FileSys::QuickDigest got;
  ASSERT_TRUE(quick("text", fd, &digest, &got));
  EXPECT_EQ(got.size, 8);
}

TEST(FileSysOnePassTest, DeclinesAnUnreadableFile) {
  EXPECT_EQ(AskUnreadableAndReadable([](const char* name) -> std::string {
              FileIOBinary f;
              f.SetPath(StrPtr(name));
              FileSys::QuickDigest got;
              return f.QuickTypeAndDigest([](uint32_t) { return true; }, nullptr, &got)
                         ? "once"
                         : "declined";
            }),
            "secret=declined open=once");
}

// Which objects read the stored bytes: the claim holds on content that every translation would
// change (CR LF, a lone CR, a UTF-8 mark), and no object that translates makes it.
TEST(FileSysOnePassTest, ReadsStoredBytesOnlyWhereReadsChangeNothing) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "\xEF\xBB\xBFone\r\ntwo\rthree\n");
  FileIOBinary raw;
  raw.SetPath(StrPtr(path.c_str()));
  StrBuf rawDigest;
  Error re;
  raw.DigestMD5(&rawDigest, &re);
  ASSERT_FALSE(re.Test());
  const struct {
    uint32_t type;
    bool stored;
  } rows[] = {
      {TYPE_BINARY, true},
      {TYPE_BINARY | TYPE_M_EXEC, true},
      {TYPE_BINARY | TYPE_C_RAW, true},
      {TYPE_BINARY | TYPE_C_GZIP, false},
      {TYPE_BINARY | TYPE_C_GUNZIP, false},
      {TYPE_TEXT, true},
      {TYPE_TEXT | TYPE_L_LF, true},
      {TYPE_TEXT | TYPE_M_EXEC, true},
      {TYPE_TEXT | TYPE_C_RAW, true},
      {TYPE_TEXT | TYPE_C_GZIP, false},
      {TYPE_TEXT | TYPE_L_CR, false},
      {TYPE_TEXT | TYPE_L_CRLF, false},
      {TYPE_TEXT | TYPE_L_LFANY, false},
      {TYPE_TEXT | TYPE_M_APPEND, false},
      {TYPE_UNICODE, false},
      {TYPE_UTF8, false},
      {TYPE_UTF16, false},
      {TYPE_SYMLINK, false},
      {TYPE_EMPTY, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type);
    std::unique_ptr<FileSys> f(FileSys::MakeForType(row.type));
    ASSERT_TRUE(f);
    f->SetPath(StrPtr(path.c_str()));
    EXPECT_EQ(f->ReadsStoredBytes(), row.stored);
    if (!row.stored) continue;
    StrBuf d;
    Error e;
    f->DigestMD5(&d, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_STREQ(d.Text(), rawDigest.Text());
  }

  // Not with a digest fed by the reads, not on the standard input, not for a class of its own.
  std::unique_ptr<FileSys> fed(FileSys::MakeForType(TYPE_BINARY));
  fed->SetPath(StrPtr(path.c_str()));
  MD5 md5;
  fed->AttachDigest(&md5);
  EXPECT_FALSE(fed->ReadsStoredBytes());
  std::unique_ptr<FileSys> input(FileSys::MakeForType(TYPE_BINARY));
  input->SetPath(StrPtr("-"));
  EXPECT_FALSE(input->ReadsStoredBytes());
  class Own : public FileIOBinary {};
  Own own;
  own.SetPath(StrPtr(path.c_str()));
  EXPECT_FALSE(own.ReadsStoredBytes());
}

}  // namespace
