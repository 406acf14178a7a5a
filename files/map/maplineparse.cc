// The view-line splitter.
#include "files/map/maplineparse.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one side starting at *i; false on an unterminated quote or an empty side.
bool ReadSide(const StrPtr& line, uint32_t* i, StrBuf* out, bool allowKind, int* kind) {
  const char* s = line.Text();
  const uint32_t n = line.Length();
  out->Clear();
  // Takes at most one marker character; without one, or on the second side, it leaves the position
  // and the kind as they were.
  auto takeKind = [&]() {
    if (!allowKind || *i >= n) return;
    switch (s[*i]) {
      case '-':
        *kind = 1;
        break;
      case '+':
        *kind = 2;
        break;
      case '&':
        *kind = 3;
        break;
      default:
        return;
    }
    ++*i;
  };
  takeKind();
  if (*i < n && s[*i] == '"') {
    ++*i;
    // A marker inside the quotes counts only if none stood before them: -"+//a/..." gives kind 1
    // and the text +//a/...
    if (*kind == 0) takeKind();
    const uint32_t start = *i;
    while (*i < n && s[*i] != '"') ++*i;
    if (*i >= n) return false;
    out->Set(s + start, *i - start);
    ++*i;
    // The closing quote must end the side, so "//a"//b fails instead of splitting without a blank.
    if (*i < n && !IsBlank(s[*i])) return false;
  } else {
    const uint32_t start = *i;
    while (*i < n && !IsBlank(s[*i])) {
      if (s[*i] == '"') return false;
      ++*i;
    }
    out->Set(s + start, *i - start);
  }
  // Fails for "" and for a marker followed by a blank, as in "- //a //b".
  return !out->Empty();
}

}  // namespace

bool MapLineParse(const StrPtr& line, StrBuf* left, StrBuf* right, int* publicKind) {
  const uint32_t n = line.Length();
  uint32_t i = 0;
  *publicKind = 0;
  while (i < n && IsBlank(line[i])) ++i;
  if (!ReadSide(line, &i, left, true, publicKind)) return false;
  while (i < n && IsBlank(line[i])) ++i;
  int none = 0;
  // Markers are off here, so a leading "-" stays in the right side's text.
  if (!ReadSide(line, &i, right, false, &none)) return false;
  while (i < n && IsBlank(line[i])) ++i;
  // A third word leaves i short of n, which fails the line.
  return i == n;
}
