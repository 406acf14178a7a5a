// Splitting, reading and rendering mapping lines written by scripts.
#include "files/map/splitmapline.h"

#include <cstring>

namespace {

void AppendChar(StrBuf* out, char c) { out->AppendBytes(&c, 1); }

// Only character 32 counts, since SplitMapLine splits at nothing else; a side with a tab is
// written bare and still reads back whole.
bool HoldsBlank(const StrPtr& side) {
  return std::memchr(side.Text(), ' ', side.Length()) != nullptr;
}

// Reads one side given on its own; the kind is shared with the other side.
void ReadSide(const StrPtr& text, StrBuf* out, int* kind) {
  out->Clear();
  bool quoted = false;
  uint32_t count = 0;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Quotes leave count alone, so in "+//a b" written inside quotes the + is still taken as the
      // marker, while a blank right after the opening quote is text and is counted.
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted && count == 0) {
      // Leading blanks are dropped and not counted.
    } else if (count == 0 && MapMarkerKind(c) != 0) {
      *kind = MapMarkerKind(c);
      ++count;
    } else {
      AppendChar(out, c);
      ++count;
    }
  }
  out->PutTerminator();
}

}  // namespace

void SplitMapLine(const StrPtr& line, StrBuf* left, StrBuf* right) {
  left->Clear();
  right->Clear();
  StrBuf* side = left;
  bool quoted = false;
  for (uint32_t i = 0; i < line.Length(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      // Nothing switches back to left, so a later blank outside quotes only repeats this
      // assignment and vanishes: "//a //b c" gives "//a" and "//bc".
      side = right;
    } else {
      AppendChar(side, c);
    }
  }
  // The copy is made before ParseMapLine strips the marker from the left side, which is why "-//a"
  // ends as left "//a" and right "-//a".
  if (right->Length() == 0) right->Set(*left);
  left->PutTerminator();
  right->PutTerminator();
}

int MapMarkerKind(char c) {
  switch (c) {
    case '-':
      return 1;
    case '+':
      return 2;
    case '&':
      return 3;
    default:
      return 0;
  }
}

const char* MapKindMarker(int kind) {
  switch (kind) {
    case 1:
      return "-";
    case 2:
      return "+";
    case 3:
      return "&";
    default:
      return "";
  }
}

void ParseMapLine(const StrPtr& line, StrBuf* left, StrBuf* right, int* kind) {
  SplitMapLine(line, left, right);
  *kind = left->Length() > 0 ? MapMarkerKind(left->Text()[0]) : 0;
  // A view of the own text's tail moves it to the start.
  if (*kind != 0) left->Set(StrPtr(left->Text() + 1, left->Length() - 1));
}

void ParseMapSides(const StrPtr& leftText, const StrPtr& rightText, StrBuf* left, StrBuf* right,
                   int* kind) {
  *kind = 0;
  ReadSide(leftText, left, kind);
  // Read second into the same kind, so its marker replaces one from the left: "-//a" with "+//b"
  // gives 2. Without a marker here the left side's kind stands.
  ReadSide(rightText, right, kind);
}

void FormatMapLeft(const StrPtr& left, int kind, StrBuf* out) {
  bool quote = HoldsBlank(left);
  if (quote) AppendChar(out, '"');
  out->AppendCString(MapKindMarker(kind));
  out->AppendView(left);
  if (quote) AppendChar(out, '"');
}

void FormatMapRight(const StrPtr& right, StrBuf* out) {
  bool quote = HoldsBlank(right);
  if (quote) AppendChar(out, '"');
  out->AppendView(right);
  if (quote) AppendChar(out, '"');
}

void FormatMapLine(const StrPtr& left, const StrPtr& right, int kind, StrBuf* out) {
  // One blank quotes both sides, because the middle piece closes one quote and opens the next:
  // "//a b", "//c" and kind 1 give "-//a b" "//c", with the quotes written out.
  bool quote = HoldsBlank(left) || HoldsBlank(right);
  if (quote) AppendChar(out, '"');
  out->AppendCString(MapKindMarker(kind));
  out->AppendView(left);
  out->AppendCString(quote ? "\" \"" : " ");
  out->AppendView(right);
  if (quote) AppendChar(out, '"');
}
