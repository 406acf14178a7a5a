// The character-set table, detection from the host's code pages, and the current character set.
#include "support/charset.h"

#include <atomic>
#include <cstring>

#include "platform/codepage.h"

namespace {

// Indexed by character-set number; the order is part of the protocol.
const char* const kCharSetNames[CharSetApi::kCharSetCount] = {
    "none",               // 0
    "utf8",               // 1
    "iso8859-1",          // 2
    "utf16-nobom",        // 3
    "shiftjis",           // 4
    "eucjp",              // 5
    "winansi",            // 6
    "winoem",             // 7
    "macosroman",         // 8
    "iso8859-15",         // 9
    "iso8859-5",          // 10
    "koi8-r",             // 11
    "cp1251",             // 12
    "utf16le",            // 13
    "utf16be",            // 14
    "utf16le-bom",        // 15
    "utf16be-bom",        // 16
    "utf16",              // 17
    "utf8-bom",           // 18
    "utf32-nobom",        // 19
    "utf32le",            // 20
    "utf32be",            // 21
    "utf32le-bom",        // 22
    "utf32be-bom",        // 23
    "utf32",              // 24
    "utf8unchecked",      // 25
    "utf8unchecked-bom",  // 26
    "cp949",              // 27
    "cp936",              // 28
    "cp950",              // 29
    "cp850",              // 30
    "cp858",              // 31
    "cp1253",             // 32
    "cp737",              // 33
    "iso8859-7",          // 34
    "cp1250",             // 35
    "cp852",              // 36
    "iso8859-2",          // 37
};

// The code pages detection maps, by character-set number; 0 where no code page leads to the set.
const int kCharSetCodePages[CharSetApi::kCharSetCount] = {
    0, 65001, 28591, 0,    932, 20932, 1252, 437, 10000, 28605, 28595, 20866, 1251,
    0, 0,     1200,  1201, 0,   0,     0,    0,   0,     12000, 12001, 0,     0,
    0, 949,   936,   950,  850, 858,   1253, 0,   28597, 1250,  852,   28592,
};

// Relaxed atomic: no ordering against other work, but a read on another thread is never torn or
// undefined.
std::atomic<int> g_charset{0};

struct ThreadCharSet {
  unsigned char perThread = 0;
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
  return charset == UTF_8 || charset == UTF_16 ||
         (charset >= UTF_16_LE && charset <= UTF_8_UNCHECKED_BOM);
}

int GetCurrentCharSet() {
  return t_charset.perThread ? t_charset.charset : g_charset.load(std::memory_order_relaxed);
}

void SetCurrentCharSet(int charset) {
  if (t_charset.perThread) {
    t_charset.charset = charset;
  } else {
    g_charset.store(charset, std::memory_order_relaxed);
  }
}

void UseThreadCharSet(bool on) {
  t_charset.perThread = on ? 1 : 0;
  t_charset.charset = g_charset.load(std::memory_order_relaxed);
}
