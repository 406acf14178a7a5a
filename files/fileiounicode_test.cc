// Unicode text files: content in several character sets round-trips through the converters with
// the bytes on disk exactly the whole-text conversion wherever blocks are cut, invalid input is
// a warning with its line, and the fixed UTF-16 and UTF-8 forms handle byte-order marks.
#include "files/fileiounicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "files/testing/text_file_util.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::MakeText;
using files::testing::ReadFile;
using files::testing::ReadInChunks;
using files::testing::Shown;
using files::testing::WriteFile;
using files::testing::WriteInChunks;

// Drives the text files through small buffers and small reads and writes, so that characters and
// byte-order marks get cut at many places, and compares the bytes on disk with an expectation
// built without the file object. That expectation comes from a whole-text conversion or from a
// table of bytes put together here. Failing input is judged by the message and the line it names.
// Converters handed to a file stay owned by the test.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The whole text converted in one call: what the file must hold however the writes were cut.
std::string WholeConversion(int from, int to, const std::string& text) {
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(from, to));
  EXPECT_NE(cvt, nullptr);
  if (!cvt) return {};
  int n = 0;
  // The caller owns the returned array, hence the delete[] below. The length n is needed to build
  // the string, since UTF-16 and UTF-32 output contains zero bytes.
  char* out = cvt->ConvertToNewBuffer(text.data(), static_cast<int>(text.size()), &n);
  EXPECT_NE(out, nullptr);
  std::string s = out ? std::string(out, static_cast<size_t>(n)) : std::string();
  delete[] out;
  return s;
}

// Does on the expected side what TYPE_L_CRLF does in the file: "a\n" becomes "a\r\n". It has to
// run before the character set conversion, because the file translates line ends on the UTF-8
// side.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct CharsetCase {
  const char* name;
  int charset;
  std::string text;  // UTF-8
};

// Every case is written and read back for each pairing of buffer size and chunk size. The stored
// bytes are computed once per case, outside those loops, because they must not depend on either
// size.
TEST(FileIOUnicodeTest, ContentRoundTripsInSeveralCharsets) {
  const std::string latin = "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m\n";
  const std::string cyrillic =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80\n";
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87 ok\n";
  const std::string astral = "note \xF0\x9F\x8E\xB5 and \xE2\x82\xAC\n";
  std::string longJapanese;
  // One copy is 19 bytes of UTF-8, so 50 make 950: hundreds of blocks with a buffer of 4, yet less
  // than one block with 4096.
  for (int i = 0; i < 50; ++i) longJapanese += japanese;
  const CharsetCase cases[] = {
      {"iso8859-1", CharSetApi::ISO8859_1, latin + latin},
      {"cp1251", CharSetApi::WIN_CP_1251, cyrillic + cyrillic},
      {"koi8-r", CharSetApi::KOI8_R, cyrillic},
      {"shiftjis", CharSetApi::SHIFTJIS, longJapanese},
      {"eucjp", CharSetApi::EUCJP, longJapanese},
      {"utf16-le", CharSetApi::UTF_16_LE, astral + japanese + latin},
      {"utf16-be", CharSetApi::UTF_16_BE, astral + latin},
      {"utf32-le", CharSetApi::UTF_32_LE, astral + japanese},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "u.txt";
  for (const CharsetCase& c : cases) {
    const std::string stored = WholeConversion(CharSetApi::UTF_8, c.charset, WithCrLf(c.text));
    // A buffer of 4 just holds the longest UTF-8 character, which takes four bytes. The sizes 5, 7
    // and 13 move the cuts to other places inside the characters, and 4096 takes each text whole.
    for (int size : {4, 5, 7, 13, 4096}) {
      for (int chunk : {1, 3, 1000}) {
        auto f = MakeText(TYPE_UNICODE | TYPE_L_CRLF, path, size);
        std::unique_ptr<CharSetCvt> out(CharSetCvt::Create(CharSetApi::UTF_8, c.charset));
        f->SetTranslator(out.get());
        Error e;
        WriteInChunks(f.get(), c.text, chunk, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << e.FmtText().Text();
        EXPECT_EQ(ReadFile(path), stored) << c.name << " buffer " << size << " chunk " << chunk;

        // Closing makes the file forget its converter, and reading needs the opposite direction,
        // so the same object is given a second one.
        std::unique_ptr<CharSetCvt> in(CharSetCvt::Create(c.charset, CharSetApi::UTF_8));
        f->SetTranslator(in.get());
        EXPECT_EQ(ReadInChunks(f.get(), chunk, &e), c.text)
            << c.name << " buffer " << size << " chunk " << chunk;
        EXPECT_FALSE(e.Test()) << c.name << ": " << e.FmtText().Text();
      }
    }
  }
}

struct BadCase {
  const char* name;
  int charset;
  std::string stored;
  // The line the warning must name, counted from 1.
  int line;
};

TEST(FileIOUnicodeTest, InvalidInputIsAWarningWithItsLine) {
  // The expected line is one more than the number of newlines before the bad input. The last case
  // stores five bytes, two whole units and half of a third: the odd byte is held over until a read
  // gives 0 bytes, and only then does FillBuffer report it.
  const BadCase cases[] = {
      {"shiftjis lead without trail", CharSetApi::SHIFTJIS, "ok\nfine\nbad \x81\x20 here\n", 3},
      {"utf16 lone surrogate", CharSetApi::UTF_16_LE, Bytes({'a', 0, '\n', 0, 0x00, 0xD8, 'b', 0}),
       2},
      {"utf16 cut at the end", CharSetApi::UTF_16_LE, Bytes({'a', 0, '\n', 0, 'b'}), 2},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "u.txt";
  for (const BadCase& c : cases) {
    WriteFile(path, c.stored);
    for (int size : {4, 64}) {
      auto f = MakeText(TYPE_UNICODE, path, size);
      std::unique_ptr<CharSetCvt> in(CharSetCvt::Create(c.charset, CharSetApi::UTF_8));
      f->SetTranslator(in.get());
      Error e;
      f->Open(FOM_READ, &e);
      ASSERT_FALSE(e.Test());
      char buf[256];
      int n = 0;
      int guard = 0;
      // Good text before the bad input may come back first, so reading goes on until the result is
      // 0 or -1. The guard ends the loop after 1000 reads if neither comes, and the check for -1
      // then fails.
      while ((n = f->Read(buf, sizeof buf, &e)) > 0 && ++guard < 1000) {
      }
      EXPECT_EQ(n, -1) << c.name << " buffer " << size;
      EXPECT_EQ(e.GetSeverity(), E_WARN) << c.name;
      EXPECT_TRUE(e.CheckId(MsgFiles::TranslationFailed)) << c.name;
      const std::string text = e.FmtText().Text();
      EXPECT_NE(text.find("near line " + std::to_string(c.line) + " file " + path),
                std::string::npos)
          << c.name << " buffer " << size << ": " << text;
      // The converter is declared after f and so is destroyed before it; closing here makes f drop
      // its pointer while the converter still exists. The separate Error leaves the warning in e
      // as it was.
      Error closeError;
      f->Close(&closeError);
    }
  }
}

// The second line holds characters that ISO 8859-1 lacks. FlushBuffer then drops what waits and
// sets the warning, with the line number taken from the converter, which has passed one newline by
// that point.
TEST(FileIOUnicodeTest, UnmappableTextIsAWarningOnWrite) {
  files::testing::TempDir dir;
  const std::string path = dir / "u.txt";
  auto f = MakeText(TYPE_UNICODE, path, 16);
  std::unique_ptr<CharSetCvt> out(CharSetCvt::Create(CharSetApi::UTF_8, CharSetApi::ISO8859_1));
  f->SetTranslator(out.get());
  Error e;
  WriteInChunks(f.get(), "one\ntwo \xE6\x97\xA5\n", 100, &e);
  EXPECT_TRUE(e.CheckId(MsgFiles::TranslationFailed));
  EXPECT_NE(std::string(e.FmtText().Text()).find("near line 2"), std::string::npos)
      << e.FmtText().Text();
}

// With no converter set, FillBuffer and FlushBuffer hand over to FileIOBuffer. The two bytes of
// the accented letter pass through unchanged, though written one at a time, and only the line end
// gains a CR.
TEST(FileIOUnicodeTest, WithoutAConverterItIsATextFile) {
  files::testing::TempDir dir;
  const std::string path = dir / "u.txt";
  auto f = MakeText(TYPE_UNICODE | TYPE_L_CRLF, path, 8);
  Error e;
  WriteInChunks(f.get(), "\xC3\xA9\n", 1, &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(ReadFile(path), "\xC3\xA9\r\n");
  EXPECT_EQ(ReadInChunks(f.get(), 10, &e), "\xC3\xA9\n");
}

// --- Fixed forms

struct MarkReadCase {
  const char* name;
  uint32_t type;
  std::string stored;
  std::string text;
};

// The first three rows must all give the same text: the mark decides the byte order, and without
// one the bytes are taken as little-endian. With a buffer of 4, a UTF-16 mark fills half of the
// first block, and the rest of the text arrives in later ones.
TEST(FileIOUTF16Test, ReadsEitherByteOrderAndDropsTheMark) {
  const MarkReadCase cases[] = {
      {"little-endian with mark", TYPE_UTF16, Bytes({0xFF, 0xFE, 'a', 0, 0xAC, 0x20}),
       "a\xE2\x82\xAC"},
      {"big-endian with mark", TYPE_UTF16, Bytes({0xFE, 0xFF, 0, 'a', 0x20, 0xAC}),
       "a\xE2\x82\xAC"},
      {"no mark is little-endian", TYPE_UTF16, Bytes({'a', 0, 0xAC, 0x20}), "a\xE2\x82\xAC"},
      {"CRLF mode", TYPE_UTF16 | TYPE_L_CRLF, Bytes({0xFF, 0xFE, 'a', 0, '\r', 0, '\n', 0, 'b', 0}),
       "a\nb"},
      {"utf8 mark dropped", TYPE_UTF8,
       "\xEF\xBB\xBF"
       "a\n",
       "a\n"},
      {"utf8 without mark", TYPE_UTF8, "a\xC3\xA9", "a\xC3\xA9"},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "m.txt";
  for (const MarkReadCase& c : cases) {
    WriteFile(path, c.stored);
    for (int size : {4, 64}) {
      auto f = MakeText(c.type, path, size);
      Error e;
      EXPECT_EQ(Shown(ReadInChunks(f.get(), 1, &e)), Shown(c.text)) << c.name;
      EXPECT_FALSE(e.Test()) << c.name << ": " << e.FmtText().Text();
    }
  }
}

struct MarkWriteCase {
  const char* name;
  uint32_t type;
  // The tunable's value for the row; it makes a difference for TYPE_UTF8 only, as the UTF-16 form
  // has a constant charset.
  int utf8bom;
  std::string text;
  std::string stored;
};

TEST(FileIOUTF16Test, WritesTheMarkOnce) {
  // A mark in the caller's text is dropped before the form writes its own, so the file never
  // starts with two. The mark stands in a literal of its own because a hex escape takes in every
  // hex digit after it, and the letter a is one.
  const MarkWriteCase cases[] = {
      {"utf16", TYPE_UTF16, 1, "a\n", Bytes({0xFF, 0xFE, 'a', 0, '\n', 0})},
      {"utf16 caller mark", TYPE_UTF16, 1,
       "\xEF\xBB\xBF"
       "a",
       Bytes({0xFF, 0xFE, 'a', 0})},
      {"utf16 CRLF", TYPE_UTF16 | TYPE_L_CRLF, 1, "a\n",
       Bytes({0xFF, 0xFE, 'a', 0, '\r', 0, '\n', 0})},
      {"utf16 astral", TYPE_UTF16, 1, "\xF0\x9F\x8E\xB5",
       Bytes({0xFF, 0xFE, 0x3C, 0xD8, 0xB5, 0xDF})},
      {"utf8 with mark", TYPE_UTF8, 1, "a\n",
       "\xEF\xBB\xBF"
       "a\n"},
      {"utf8 without mark", TYPE_UTF8, 0, "a\n", "a\n"},
      {"utf8 caller mark", TYPE_UTF8, 1,
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"utf8 caller mark, no mark wanted", TYPE_UTF8, 0,
       "\xEF\xBB\xBF"
       "a",
       "a"},
  };
  files::testing::TempDir dir;
  const std::string path = dir / "m.txt";
  for (const MarkWriteCase& c : cases) {
    // This must come before MakeText: the constructor and the path setters read the tunable into
    // contentCharset_, and the converter made at Open goes by that field.
    support::testing::ScopedTunable bom("filesys.utf8bom", c.utf8bom);
    for (int size : {4, 64}) {
      // With chunks of 1, a caller's mark arrives in three separate writes and must still be
      // recognised as one.
      for (int chunk : {1, 100}) {
        auto f = MakeText(c.type, path, size);
        Error e;
        WriteInChunks(f.get(), c.text, chunk, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << e.FmtText().Text();
        EXPECT_EQ(ReadFile(path), c.stored) << c.name << " buffer " << size << " chunk " << chunk;
      }
    }
  }
}

TEST(FileIOUTF16Test, ContentCharsetFollowsTheFormAndSurvivesSetPath) {
  for (int bom : {0, 1}) {
    support::testing::ScopedTunable tunable("filesys.utf8bom", bom);
    std::unique_ptr<FileSys> utf8(FileSys::MakeForType(TYPE_UTF8));
    std::unique_ptr<FileSys> utf16(FileSys::MakeForType(TYPE_UTF16));
    const int want8 = bom ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8;
    EXPECT_EQ(utf8->contentCharset_, want8);
    EXPECT_EQ(utf16->contentCharset_, CharSetApi::UTF_16_BOM);
    // A foreign value is put in first, so a path setter that merely left the field alone would
    // fail the checks below. One object goes through SetPath and the other through SetPathChecked,
    // which covers both overrides.
    utf8->contentCharset_ = CharSetApi::SHIFTJIS;
    utf16->contentCharset_ = CharSetApi::SHIFTJIS;
    utf8->SetPath(StrPtr("x"));
    Error e;
    utf16->SetPathChecked(StrPtr("y"), &e);
    EXPECT_EQ(utf8->contentCharset_, want8);
    EXPECT_EQ(utf16->contentCharset_, CharSetApi::UTF_16_BOM);
  }
}

TEST(FileIOUTF8Test, InvalidUtf8IsAWarningWithItsLine) {
  files::testing::TempDir dir;
  const std::string path = dir / "bad.txt";
  WriteFile(path,
            "one\ntwo\nthr\xFF"
            "ee\n");
  auto f = MakeText(TYPE_UTF8, path, 64);
  Error e;
  ReadInChunks(f.get(), 100, &e);
  EXPECT_TRUE(e.CheckId(MsgFiles::TranslationFailed));
  EXPECT_EQ(e.GetSeverity(), E_WARN);
  EXPECT_NE(std::string(e.FmtText().Text()).find("near line 3"), std::string::npos)
      << e.FmtText().Text();
}

// A caller's converter never replaces the fixed form's own.
TEST(FileIOUTF8Test, IgnoresACallersConverter) {
  // With the tunable at 0 no mark is written, so the file must hold exactly the caller's bytes.
  support::testing::ScopedTunable bom("filesys.utf8bom", 0);
  files::testing::TempDir dir;
  const std::string path = dir / "u.txt";
  auto f = MakeText(TYPE_UTF8, path, 16);
  std::unique_ptr<CharSetCvt> latin(CharSetCvt::Create(CharSetApi::UTF_8, CharSetApi::ISO8859_1));
  // Were this converter used, the accented letter would be stored as a single byte instead of its
  // two UTF-8 bytes.
  f->SetTranslator(latin.get());
  Error e;
  WriteInChunks(f.get(), "caf\xC3\xA9", 100, &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(ReadFile(path), "caf\xC3\xA9");
}

}  // namespace
