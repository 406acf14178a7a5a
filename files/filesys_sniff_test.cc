// Tests of type detection on a table of small files written for the purpose: status kinds, text and
// binary content, byte-order marks, the content charset, compressed formats, the execute bit, the
// sample size and the tunables that steer Unicode detection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/testing/scoped_tunable.h"

namespace {

using file_test::TempDir;
using file_test::WriteFile;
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

TEST(FileSysSniffTest, AnUnreadableFile) {
  TempDir dir;
  WriteFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0);
  WriteFile(dir / "open", "x");
  // Root reads every file, so the files are typed in a child that works in the directory as an
  // unprivileged user; the readable file shows the child can get at the directory at all.
  chmod(dir.path().c_str(), 0755);
  const ChildResult child = RunInChild(
      [] {
        std::string out;
        for (const char* name : {"secret", "open"}) {
          FileIOBinary f;
          f.SetPath(StrPtr(name));
          const uint32_t type = f.SniffType();
          out += std::string(out.empty() ? "" : " ") + name + "=" +
                 (type == TYPE_UNREADABLE ? "unreadable"
                  : type == TYPE_TEXT     ? "text"
                                          : "type " + std::to_string(type));
        }
        return out;
      },
      {.dir = dir.path(), .unprivileged = true});
  ASSERT_TRUE(child.ok) << child.report;
  EXPECT_EQ(child.report, "secret=unreadable open=text");
}

}  // namespace
