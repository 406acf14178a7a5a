// DiffFlags: the options of a diff given as a short text of letters and digits ("u5": unified
// style with five lines of context), as the built-in diff and its callers pass them around.
#pragma once

#include <cstdint>

class StrPtr;

class DiffFlags {
 public:
  enum Style : int32_t {
    kNormal = 0,
    kContext = 1,
    kUnified = 2,
    kRcs = 3,
    kHtml = 4,
    kSummary = 5,
  };
  // The comparison unit; each picks its token reader (see sequence.h).
  enum Unit : int32_t {
    kLines = 0,
    kWords = 1,
    kLinesIgnoreLineEnds = 2,
    kLinesIgnoreBlankAmounts = 3,
    kLinesIgnoreBlanks = 4,
    kCharClassTokens = 5,
  };

  DiffFlags() = default;
  explicit DiffFlags(const char* text) { Parse(text); }

  // Every field starts at 0; a null text leaves them so (context 0). Otherwise each letter sets
  // its field (a later one wins), digits anywhere accumulate into the context count, and a text
  // without digits gives context -1 ("the default"). Unknown characters are ignored. A context
  // count past the largest 32-bit value stays at that value.
  void Parse(const char* text);
  // The same over a view, which may hold any bytes; null is the absent text.
  void ParseStr(const StrPtr* text);

  // The context lines the writers use: the count, or 3 when it is negative.
  int32_t ContextLines() const { return contextLines < 0 ? 3 : contextLines; }

  int32_t style = 0;
  int32_t unit = 0;
  // 0, or 1 to 4; carried for callers, nothing in the diff reads it.
  int32_t grid = 0;
  int32_t contextLines = 0;

 private:
  void ParseBytes(const char* p, const char* end);
};
