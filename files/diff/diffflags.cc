// Parsing of the diff option letters.
#include "files/diff/diffflags.h"

#include <cstring>

#include "support/strbuf.h"

// Turns option letters into a style, a unit, a grid and a context count. Both entry points reset
// all four and hand a byte range to ParseBytes, where later letters override earlier ones and
// unknown ones are skipped. Null text leaves the count at 0.
void DiffFlags::Parse(const char* text) {
  style = unit = grid = contextLines = 0;
  if (!text) return;
  ParseBytes(text, text + std::strlen(text));
}

void DiffFlags::ParseStr(const StrPtr* text) {
  style = unit = grid = contextLines = 0;
  if (!text) return;
  ParseBytes(text->Text(), text->Text() + text->Length());
}

void DiffFlags::ParseBytes(const char* p, const char* end) {
  constexpr int32_t kMaxContext = 0x7FFFFFFF;
  bool digits = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      digits = true;
      const int32_t d = c - '0';
      // Saturates instead of overflowing: 214748364 followed by 7 still fits, followed by 8 it
      // gives kMaxContext. Digits join across letters, so "3u5" means 35.
      contextLines = contextLines > (kMaxContext - d) / 10 ? kMaxContext : contextLines * 10 + d;
      continue;
    }
    switch (c) {
      case 'c':
      case 'C':
        style = kContext;
        break;
      case 'u':
      case 'U':
        style = kUnified;
        break;
      case 'n':
        style = kRcs;
        break;
      case 'h':
      case 'H':
        style = kHtml;
        unit = kWords;
        break;
      case 'v':
        style = kHtml;
        unit = kCharClassTokens;
        break;
      case 's':
        style = kSummary;
        break;
      case 'l':
        unit = kLinesIgnoreLineEnds;
        break;
      case 'b':
        unit = kLinesIgnoreBlankAmounts;
        break;
      case 'w':
        unit = kLinesIgnoreBlanks;
        break;
      case 'g':
      case 'G':
        // g and x combine in either order to 4.
        grid = grid == 3 ? 4 : 1;
        break;
      case 'x':
      case 'X':
        grid = grid == 1 ? 4 : 3;
        break;
      case 't':
      case 'T':
        grid = 2;
        break;
      default:
        break;
    }
  }
  // Tells "u" (-1) from "u0" (0).
  if (!digits) contextLines = -1;
}
