// Type codes in, type names out: the tables both directions are driven by.
#include "client/filetypes.h"

#include <cstring>

#include "files/filesys.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/strbuf.h"

namespace {

// --- Codes

// The value of one code character. Bytes compare as signed, so every byte from 0x80 up falls in
// the first range; the result is kept as one byte whatever it wraps to.
uint8_t CodeValue(char c) {
  const signed char s = static_cast<signed char>(c);
  if (s <= '9') return static_cast<uint8_t>(s - 48);
  if (s >= 'a') return static_cast<uint8_t>(s - 87);
  return static_cast<uint8_t>(s - 55);
}

// The word of each base value; values without a row are binary.
struct BaseRow {
  uint8_t value;
  uint32_t word;
};

constexpr BaseRow kBases[] = {
    {0, TYPE_TEXT},
    {1, TYPE_BINARY},
    {2, TYPE_TEXT | TYPE_M_EXEC},
    {3, TYPE_BINARY | TYPE_M_EXEC},
    {4, TYPE_SYMLINK},
    {5, TYPE_RESOURCE},
    {6, TYPE_SYMLINK | TYPE_M_EXEC},
    {7, TYPE_RESOURCE | TYPE_M_EXEC},
    {8, TYPE_UNICODE},
    {9, TYPE_TEXT | TYPE_L_LF},
    {10, TYPE_UNICODE | TYPE_M_EXEC},
    {11, TYPE_TEXT | TYPE_M_EXEC | TYPE_L_LF},
    {12, TYPE_TEXT | TYPE_M_APPLE},
    {13, TYPE_BINARY | TYPE_M_APPLE},
    {14, TYPE_TEXT | TYPE_M_APPLE | TYPE_M_EXEC},
    {15, TYPE_BINARY | TYPE_M_APPLE | TYPE_M_EXEC},
    {20, TYPE_UTF8},
    {22, TYPE_UTF8 | TYPE_M_EXEC},
    {24, TYPE_UTF16},
    {26, TYPE_UTF16 | TYPE_M_EXEC},
};

uint32_t BaseWord(uint8_t value) {
  for (const BaseRow& row : kBases)
    if (row.value == value) return row.word;
  return TYPE_BINARY;
}

constexpr uint8_t kMaxLineEnd = 4;

// --- Names

// What to do with a detected type, below or at the row's minimum level.
enum NameAction : int {
  kUseName = 0,     // the name as it is
  kAssumeBase = 1,  // cannot be recorded as such: the base name, with a message
  kDowngrade = 2,   // the server is too old for it: the base name, with a message
  kUseNameOrC = 3,  // the name, or the compressed name when compression is asked for
  kCannotAdd = 4,   // refused
};

struct NameRow {
  uint32_t word;
  int minLevel;
  NameAction below;
  NameAction atOrAbove;
  const char* name;
  const char* baseName;
  const char* compressedName;
};

// Searched in order; the first row of a word wins. Row 0 also stands for words without a row.
constexpr NameRow kNames[] = {
    {0x0001, 0, kUseName, kUseNameOrC, "text", "text", "ctext"},
    {0x0101, 0, kDowngrade, kUseNameOrC, "xtext", "text", "text+Cx"},
    {0x0002, 0, kUseName, kUseName, "binary", "binary", nullptr},
    {0x0102, 0, kDowngrade, kUseName, "xbinary", "binary", nullptr},
    {0x0202, 4, kDowngrade, kUseName, "apple", "binary", nullptr},
    {0x0302, 4, kDowngrade, kUseName, "apple+x", "binary", nullptr},
    {0x0402, 3, kDowngrade, kUseName, "ubinary", "binary", nullptr},
    {0x0006, 1, kCannotAdd, kUseName, "symlink", nullptr, nullptr},
    {0x0007, 2, kCannotAdd, kUseName, "resource", nullptr, nullptr},
    {0x0008, -1, kCannotAdd, kCannotAdd, "special", nullptr, nullptr},
    {0x0005, -1, kCannotAdd, kCannotAdd, "directory", nullptr, nullptr},
    {0x0009, -1, kAssumeBase, kAssumeBase, "missing", "text", nullptr},
    {0x000A, -1, kAssumeBase, kAssumeBase, "unreadable", "text", nullptr},
    {0x000B, -1, kAssumeBase, kAssumeBase, "empty", "text", nullptr},
    {0x000C, 5, kDowngrade, kUseNameOrC, "unicode", "text", "unicode+C"},
    {0x010C, 5, kDowngrade, kUseNameOrC, "xunicode", "text", "xunicode+C"},
    {0x000E, 6, kDowngrade, kUseNameOrC, "utf16", "binary", "utf16+C"},
    {0x010E, 6, kDowngrade, kUseNameOrC, "xutf16", "binary", "xutf16+C"},
    {0x000F, 7, kDowngrade, kUseNameOrC, "utf8", "text", "utf8+C"},
    {0x010F, 7, kDowngrade, kUseNameOrC, "xutf8", "text", "xutf8+C"},
};

const NameRow& FindNameRow(uint32_t word) {
  for (const NameRow& row : kNames)
    if (row.word == word) return row;
  return kNames[0];
}

StrPtr PathOf(FileSys* file) {
  if (!file) return StrPtr();
  StrBuf* path = file->Path();
  return path ? StrPtr(*path) : StrPtr();
}

// A base name is given on every row whose actions use it; a missing one reads as "".
const char* OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

uint32_t ParseFileType(const StrPtr* code, Error* e) {
  if (!code) return TYPE_TEXT;
  StrPtr text = *code;
  if (text.Length() > 3) {
    e->Set(MsgClient::BadFileTypeCode).AddArg(*code);
    if (text.Length() >= 6 && !memcmp(text.Text(), "binary", 6)) return TYPE_BINARY;
    text = StrPtr(code->Text(), 3);
  }
  const uint32_t n = text.Length();
  const uint8_t base = n > 0 ? CodeValue(text.Text()[0]) : 0;
  const uint8_t lineEnd = n > 1 ? CodeValue(text.Text()[1]) : 0;
  const uint8_t compress = n > 2 ? CodeValue(text.Text()[2]) : 0;

  if (compress > 1) e->Set(MsgClient::BadFileTypeCompress).AddIntArg(compress).AddArg(*code);
  if (lineEnd > kMaxLineEnd) e->Set(MsgClient::BadFileTypeLineEnd).AddIntArg(lineEnd).AddArg(*code);

  uint32_t word = BaseWord(base);
  if (compress) word |= TYPE_C_GUNZIP;
  if (!(word & kTypeLineEndMask) && lineEnd <= kMaxLineEnd)
    word |= static_cast<uint32_t>(lineEnd) << 12;
  return word;
}

const char* FileTypeNameForAdd(FileSys* file, uint32_t word, int level, bool compress,
                               const StrPtr* type2, const StrPtr* forceType, const StrPtr* type3,
                               Error* e) {
  const NameRow& row = FindNameRow(word);
  const NameAction action = row.minLevel <= level ? row.atOrAbove : row.below;
  const StrPtr path = PathOf(file);
  switch (action) {
    case kUseName:
      return forceType ? forceType->Text() : row.name;
    case kAssumeBase: {
      const char* result = forceType ? forceType->Text() : OrEmpty(row.baseName);
      if (type2) {
        e->Set(MsgClient::FileTypeAssumingModified)
            .AddArg(path)
            .AddTextArg(row.name)
            .AddTextArg(result)
            .AddArg(*type2);
      } else {
        e->Set(MsgClient::FileTypeAssuming)
            .AddArg(path)
            .AddTextArg(row.name)
            .AddTextArg(type3 ? type3->Text() : result);
      }
      return result;
    }
    case kDowngrade:
      e->Set(MsgClient::FileTypeDowngraded)
          .AddArg(path)
          .AddTextArg(OrEmpty(row.baseName))
          .AddTextArg(row.name);
      return OrEmpty(row.baseName);
    case kUseNameOrC:
      if (forceType) return forceType->Text();
      return compress && row.compressedName ? row.compressedName : row.name;
    case kCannotAdd:
      e->Set(MsgClient::FileTypeCantAdd).AddArg(path).AddTextArg(row.name);
      return nullptr;
  }
  return nullptr;
}
