// The character-set table, detection from the host's code pages, and the current character set.
#include "support/charset.h"

#include <atomic>
#include <cstring>

#include "platform/codepage.h"

namespace {

// Indexed by character-set number; the order is part of the protocol.
const char* const kCharSetNames[CharSetApi::kCharSetCount] = {
    "none",          "utf8",          "iso8859-1",   "utf16-nobom",       "shiftjis",
    "eucjp",         "winansi",       "winoem",      "macosroman",        "iso8859-15",
    "iso8859-5",     "koi8-r",        "cp1251",      "utf16le",           "utf16be",
    "utf16le-bom",   "utf16be-bom",   "utf16",       "utf8-bom",          "utf32-nobom",
    "utf32le",       "utf32be",       "utf32le-bom", "utf32be-bom",       "utf32",
    "utf8unchecked", "utf8unchecked-bom", "cp949",   "cp936",             "cp950",
    "cp850",         "cp858",         "cp1253",      "cp737",             "iso8859-7",
    "cp1250",        "cp852",         "iso8859-2",
};

// The code pages detection maps, by character-set number; 0 where no code page leads to the set.
const int kCharSetCodePages[CharSetApi::kCharSetCount] = {
    0,     65001, 28591, 0,     932,   20932, 1252,  437,   10000, 28605,
    28595, 20866, 1251,  0,     0,     1200,  1201,  0,     0,     0,
    0,     0,     12000, 12001, 0,     0,     0,     949,   936,   950,
    850,   858,   1253,  0,     28597, 1250,  852,   28592,
};

// Relaxed atomic: no ordering against other work, but a read on another thread is never torn or
// undefined.
std::atomic<int> g_charset{0};

struct ThreadCharSet {
  unsigned char per_thread = 0;
  int charset = 0;
};
thread_local ThreadCharSet t_charset;

}  // namespace

int CharSetApi::CharSetCount() { return kCharSetCount; }

const char* CharSetApi::Name(int charset) {
  if (static_cast<unsigned>(charset) >= static_cast<unsigned>(kCharSetCount)) return nullptr;
  return kCharSetNames[charset];
}

int CharSetApi::Lookup(const char* name) {
  if (!name) return -1;
  if (std::strcmp(name, "auto") == 0) return Discover();
  for (int i = 0; i < kCharSetCount; ++i) {
    if (std::strcmp(name, kCharSetNames[i]) == 0) return i;
  }
  return -1;
}

int CharSetApi::CharSetForCodePage(int cp) {
  if (cp == 0) return -1;
  for (int i = 0; i < kCharSetCount; ++i) {
    if (kCharSetCodePages[i] == cp) return i;
  }
  return -1;
}

int CharSetApi::Discover() {
  // The client's text goes to and comes from the console; without one, the ANSI code page decides.
  int cp = platform::ConsoleCodePage();
  if (cp == 0) cp = platform::AnsiCodePage();
  return CharSetForCodePage(cp);
}

bool CharSetApi::IsUnicode(int charset) {
  return charset == UTF_8 || charset == UTF_16 || (charset >= UTF_16_LE && charset <= UTF_8_UNCHECKED_BOM);
}

int GetCurrentCharSet() { return t_charset.per_thread ? t_charset.charset : g_charset.load(std::memory_order_relaxed); }

void SetCurrentCharSet(int charset) {
  if (t_charset.per_thread) {
    t_charset.charset = charset;
  } else {
    g_charset.store(charset, std::memory_order_relaxed);
  }
}

void UseThreadCharSet(bool on) {
  t_charset.per_thread = on ? 1 : 0;
  t_charset.charset = g_charset.load(std::memory_order_relaxed);
}
