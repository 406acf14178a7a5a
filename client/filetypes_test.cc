// Tests of the file-type codes read from the server and the type names reported for added files:
// every code character and every name row, the malformed codes and the level boundaries.
#include "client/filetypes.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "files/filesys.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

// The messages of e, oldest first, formatted one by one.
std::vector<std::string> Messages(const Error& e) {
  std::vector<std::string> out;
  const std::string all = e.FmtText().Text();
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.insert(out.begin(), all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// --- Codes

struct CodeCase {
  std::string code;
  uint32_t word;
  std::vector<std::string> messages;  // oldest first
};

TEST(ParseFileTypeTest, EveryBaseCharacterInBothCases) {
  // The named base values; every other character from 'g' to 'z' is binary without complaint.
  const std::vector<std::pair<char, uint32_t>> named = {
      {'0', 0x0001}, {'1', 0x0002}, {'2', 0x0101}, {'3', 0x0102}, {'4', 0x0006},
      {'5', 0x0007}, {'6', 0x0106}, {'7', 0x0107}, {'8', 0x000C}, {'9', 0x1001},
      {'a', 0x010C}, {'b', 0x1101}, {'c', 0x0201}, {'d', 0x0202}, {'e', 0x0301},
      {'f', 0x0302}, {'k', 0x000F}, {'m', 0x010F}, {'o', 0x000E}, {'q', 0x010E},
  };
  for (char c = 'a'; c <= 'z'; ++c) {
    uint32_t want = TYPE_BINARY;
    for (const auto& [ch, word] : named)
      if (ch == c) want = word;
    for (char variant : {c, static_cast<char>(c - 'a' + 'A')}) {
      Error e;
      const StrPtr code(&variant, 1);
      EXPECT_EQ(ParseFileType(&code, &e), want) << "code " << variant;
      EXPECT_EQ(e.GetErrorCount(), 0) << "code " << variant;
    }
  }
  for (const auto& [ch, word] : named) {
    if (ch > '9') continue;
    Error e;
    const StrPtr code(&ch, 1);
    EXPECT_EQ(ParseFileType(&code, &e), word) << "code " << ch;
    EXPECT_EQ(e.GetErrorCount(), 0);
  }
}

TEST(ParseFileTypeTest, LineEndsCompressionAndMalformedCodes) {
  const std::vector<CodeCase> cases = {
      {"", 0x0001, {}},
      {"0", 0x0001, {}},
      {"00", 0x0001, {}},
      {"000", 0x0001, {}},
      {"01", 0x1001, {}},
      {"02", 0x2001, {}},
      {"03", 0x3001, {}},
      {"04", 0x4001, {}},
      {"14", 0x4002, {}},
      {"k3", 0x300F, {}},
      // Bases that carry their own line ending keep it.
      {"9", 0x1001, {}},
      {"91", 0x1001, {}},
      {"93", 0x1001, {}},
      {"b2", 0x1101, {}},
      // ':' to '@' count from 3 up: ':' is a line ending of 3.
      {"0:", 0x3001, {}},
      {"05", 0x0001, {"Bad line ending flag (5) in filetype code: 05"}},
      {"0f", 0x0001, {"Bad line ending flag (15) in filetype code: 0f"}},
      {"001", 0x0C01, {}},
      {"101", 0x0C02, {}},
      {"031", 0x3C01, {}},
      {"k01", 0x0C0F, {}},
      {"002", 0x0C01, {"Bad uncompress flag (2) in filetype code: 002"}},
      {"00Z", 0x0C01, {"Bad uncompress flag (35) in filetype code: 00Z"}},
      // Bad line ending and bad compression together: compression reported first, no line bits.
      // The messages share the Error's variables, where the first value of a name stays, so
      // both show the compression flag.
      {"092",
       0x0C01,
       {"Bad uncompress flag (2) in filetype code: 092",
        "Bad line ending flag (2) in filetype code: 092"}},
      {"z", 0x0002, {}},
      {"Z", 0x0002, {}},
      {"!", 0x0002, {}},  // '!' - 48 wraps to 241
      {"binary", 0x0002, {"Bad filetype code: binary"}},
      {"binaryx", 0x0002, {"Bad filetype code: binaryx"}},
      {"0000", 0x0001, {"Bad filetype code: 0000"}},
      {"0011", 0x0C01, {"Bad filetype code: 0011"}},
      {"text",
       0x0C02,
       {"Bad filetype code: text", "Bad uncompress flag (33) in filetype code: text",
        "Bad line ending flag (33) in filetype code: text"}},
      // Not quite "binary": its first three characters "bin" are read (11, 18, 23).
      {"binar",
       0x1D01,
       {"Bad filetype code: binar", "Bad uncompress flag (23) in filetype code: binar",
        "Bad line ending flag (23) in filetype code: binar"}},
      // Bytes from 0x80 up compare below '9' and wrap: 0x80 is 80, 0xFF is 207.
      {"\x80", 0x0002, {}},
      {std::string("0\x80"), 0x0001, {"Bad line ending flag (80) in filetype code: 0\x80"}},
      {std::string("00\xff"), 0x0C01, {"Bad uncompress flag (207) in filetype code: 00\xff"}},
      // A NUL is a character like any other: 0 - 48 wraps to 208.
      {std::string("0\0", 2), 0x0001, {"Bad line ending flag (208) in filetype code: 0"}},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE("code \"" + c.code + "\"");
    Error e;
    const StrPtr code(c.code.data(), static_cast<uint32_t>(c.code.size()));
    EXPECT_EQ(ParseFileType(&code, &e), c.word);
    EXPECT_EQ(Messages(e), c.messages);
    EXPECT_EQ(e.GetSeverity(), c.messages.empty() ? E_EMPTY : E_FATAL);
  }
}

TEST(ParseFileTypeTest, NoCodeIsText) {
  Error e;
  EXPECT_EQ(ParseFileType(nullptr, &e), 0x0001u);
  EXPECT_EQ(e.GetErrorCount(), 0);
}

TEST(ParseFileTypeTest, ReadWordsMakeTheirFileClass) {
  // Every word a well-formed code gives is one the file factory can make a file for.
  const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (const char* b = kChars; *b; ++b) {
    for (const char* l = "01234"; *l; ++l) {
      for (const char* z = "01"; *z; ++z) {
        const char text[3] = {*b, *l, *z};
        Error e;
        const StrPtr code(text, 3);
        const uint32_t word = ParseFileType(&code, &e);
        ASSERT_EQ(e.GetErrorCount(), 0);
        std::unique_ptr<FileSys> f(FileSys::MakeForType(word));
        EXPECT_NE(f, nullptr) << std::string(text, 3) << " gives 0x" << std::hex << word;
      }
    }
  }
}

// --- Names

struct NameCase {
  uint32_t word;
  int level;
  bool compress;
  const char* type2;
  const char* forceType;
  const char* type3;
  const char* name;     // null: cannot be added
  const char* message;  // "" when none
};

TEST(FileTypeNameForAddTest, EveryRowBelowAndAtItsLevel) {
  const std::vector<NameCase> cases = {
      {0x0001, -1, false, nullptr, nullptr, nullptr, "text", ""},
      {0x0001, -1, true, nullptr, nullptr, nullptr, "text", ""},
      {0x0001, 0, false, nullptr, nullptr, nullptr, "text", ""},
      {0x0001, 0, true, nullptr, nullptr, nullptr, "ctext", ""},
      {0x0101, -1, false, nullptr, nullptr, nullptr, "text",
       "ws/a.c - using text instead of xtext"},
      {0x0101, 0, false, nullptr, nullptr, nullptr, "xtext", ""},
      {0x0101, 0, true, nullptr, nullptr, nullptr, "text+Cx", ""},
      {0x0002, -1, false, nullptr, nullptr, nullptr, "binary", ""},
      {0x0002, 7, true, nullptr, nullptr, nullptr, "binary", ""},
      {0x0102, -1, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of xbinary"},
      {0x0102, 0, true, nullptr, nullptr, nullptr, "xbinary", ""},
      {0x0202, 3, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of apple"},
      {0x0202, 4, true, nullptr, nullptr, nullptr, "apple", ""},
      {0x0302, 3, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of apple+x"},
      {0x0302, 4, false, nullptr, nullptr, nullptr, "apple+x", ""},
      {0x0402, 2, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of ubinary"},
      {0x0402, 3, false, nullptr, nullptr, nullptr, "ubinary", ""},
      {0x0006, 0, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - symlink file can't be added."},
      {0x0006, 1, false, nullptr, nullptr, nullptr, "symlink", ""},
      {0x0007, 1, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - resource file can't be added."},
      {0x0007, 2, false, nullptr, nullptr, nullptr, "resource", ""},
      {0x0008, -1, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - special file can't be added."},
      {0x0008, 99, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - special file can't be added."},
      {0x0005, 7, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - directory file can't be added."},
      {0x0009, 7, false, nullptr, nullptr, nullptr, "text", "ws/a.c - missing, assuming text."},
      {0x000A, -1, false, nullptr, nullptr, nullptr, "text", "ws/a.c - unreadable, assuming text."},
      {0x000B, 7, false, nullptr, nullptr, nullptr, "text", "ws/a.c - empty, assuming text."},
      {0x000C, 4, false, nullptr, nullptr, nullptr, "text",
       "ws/a.c - using text instead of unicode"},
      {0x000C, 5, false, nullptr, nullptr, nullptr, "unicode", ""},
      {0x000C, 5, true, nullptr, nullptr, nullptr, "unicode+C", ""},
      {0x010C, 4, true, nullptr, nullptr, nullptr, "text",
       "ws/a.c - using text instead of xunicode"},
      {0x010C, 5, false, nullptr, nullptr, nullptr, "xunicode", ""},
      {0x010C, 5, true, nullptr, nullptr, nullptr, "xunicode+C", ""},
      {0x000E, 5, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of utf16"},
      {0x000E, 6, false, nullptr, nullptr, nullptr, "utf16", ""},
      {0x000E, 6, true, nullptr, nullptr, nullptr, "utf16+C", ""},
      {0x010E, 5, false, nullptr, nullptr, nullptr, "binary",
       "ws/a.c - using binary instead of xutf16"},
      {0x010E, 6, false, nullptr, nullptr, nullptr, "xutf16", ""},
      {0x010E, 6, true, nullptr, nullptr, nullptr, "xutf16+C", ""},
      {0x000F, 6, false, nullptr, nullptr, nullptr, "text", "ws/a.c - using text instead of utf8"},
      {0x000F, 7, false, nullptr, nullptr, nullptr, "utf8", ""},
      {0x000F, 7, true, nullptr, nullptr, nullptr, "utf8+C", ""},
      {0x010F, 6, true, nullptr, nullptr, nullptr, "text", "ws/a.c - using text instead of xutf8"},
      {0x010F, 7, false, nullptr, nullptr, nullptr, "xutf8", ""},
      {0x010F, 7, true, nullptr, nullptr, nullptr, "xutf8+C", ""},
      // The extreme levels.
      {0x0001, INT_MIN, true, nullptr, nullptr, nullptr, "text", ""},
      {0x010F, INT_MAX, true, nullptr, nullptr, nullptr, "xutf8+C", ""},
      {0x0008, INT_MAX, false, nullptr, nullptr, nullptr, nullptr,
       "ws/a.c - special file can't be added."},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word << std::dec << " level "
                                    << c.level << " compress " << c.compress);
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    f->SetPath(StrPtr("ws/a.c"));
    Error e;
    const char* got =
        FileTypeNameForAdd(f.get(), c.word, c.level, c.compress, nullptr, nullptr, nullptr, &e);
    if (c.name)
      EXPECT_STREQ(got, c.name);
    else
      EXPECT_EQ(got, nullptr);
    EXPECT_EQ(e.FmtText().Text(), std::string(c.message));
    EXPECT_EQ(e.GetSeverity(), *c.message ? E_INFO : E_EMPTY);
  }
}

TEST(FileTypeNameForAddTest, ServerValuesAndWordsWithoutARow) {
  const std::vector<NameCase> cases = {
      // Words without a row are named as text.
      {0x0000, 7, true, nullptr, nullptr, nullptr, "ctext", ""},
      {0x0011, 7, false, nullptr, nullptr, nullptr, "text", ""},
      {0x1001, 7, true, nullptr, nullptr, nullptr, "ctext", ""},
      {0x0106, 7, false, nullptr, nullptr, nullptr, "text", ""},
      {0xFFFFFFFF, -1, false, nullptr, nullptr, nullptr, "text", ""},
      // forceType replaces the name where the name is used unchanged or compressed...
      {0x0002, 0, false, nullptr, "binary+F", nullptr, "binary+F", ""},
      {0x0001, 0, true, nullptr, "text+k", nullptr, "text+k", ""},
      {0x000F, 7, true, nullptr, "utf8+w", nullptr, "utf8+w", ""},
      // ...and the base name of a type that cannot be recorded, but not a downgrade or a refusal.
      {0x000B, 7, false, nullptr, "binary", nullptr, "binary", "ws/a.c - empty, assuming binary."},
      {0x000F, 6, false, nullptr, "utf8+w", nullptr, "text", "ws/a.c - using text instead of utf8"},
      {0x0005, 7, false, nullptr, "text", nullptr, nullptr,
       "ws/a.c - directory file can't be added."},
      // type2 is shown as the modification; type3 only replaces the assumed name in the message.
      {0x000B, 7, false, "binary", nullptr, nullptr, "text",
       "ws/a.c - empty, assuming text (binary)."},
      {0x000B, 7, false, "binary", "xtext", "utf8", "xtext",
       "ws/a.c - empty, assuming xtext (binary)."},
      {0x0009, 7, false, nullptr, nullptr, "utf8", "text", "ws/a.c - missing, assuming utf8."},
      {0x000A, 7, false, nullptr, "binary", "utf8", "binary",
       "ws/a.c - unreadable, assuming utf8."},
      // The server values leave the other actions alone.
      {0x0102, 0, false, "a", nullptr, "b", "xbinary", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word << std::dec << " level "
                                    << c.level << " force " << (c.forceType ? c.forceType : "-"));
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_TEXT));
    f->SetPath(StrPtr("ws/a.c"));
    const StrPtr type2(c.type2), force(c.forceType), type3(c.type3);
    Error e;
    const char* got =
        FileTypeNameForAdd(f.get(), c.word, c.level, c.compress, c.type2 ? &type2 : nullptr,
                           c.forceType ? &force : nullptr, c.type3 ? &type3 : nullptr, &e);
    if (c.name)
      EXPECT_STREQ(got, c.name);
    else
      EXPECT_EQ(got, nullptr);
    EXPECT_EQ(e.FmtText().Text(), std::string(c.message));
  }
}

TEST(FileTypesTest, CodesReadBackAsTheirNames) {
  // A code from the server and the name the client reports for the word it gives agree, at the
  // highest level and without compression.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0", "text"},     {"1", "binary"},  {"2", "xtext"},    {"3", "xbinary"}, {"4", "symlink"},
      {"5", "resource"}, {"8", "unicode"}, {"a", "xunicode"}, {"d", "apple"},   {"f", "apple+x"},
      {"k", "utf8"},     {"m", "xutf8"},   {"o", "utf16"},    {"q", "xutf16"},  {"z", "binary"},
  };
  for (const auto& [code, name] : cases) {
    Error e;
    const StrPtr c(code);
    const uint32_t word = ParseFileType(&c, &e);
    const char* got =
        FileTypeNameForAdd(nullptr, word, INT_MAX, false, nullptr, nullptr, nullptr, &e);
    EXPECT_STREQ(got, name) << "code " << code;
    EXPECT_EQ(e.GetErrorCount(), 0) << "code " << code;
  }
}

}  // namespace
