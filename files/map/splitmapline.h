// Mapping lines as scripts write them: one line split into its two sides, two sides read with their
// markers, and the entries rendered back as text. Shared by every scripting binding of the view
// map, so a line parses the same way whichever language wrote it. Pure functions, any thread.
#pragma once

#include "support/strbuf.h"

// Splits one line at the first blank (character 32) outside double quotes, even when the left side
// is still empty. Double quotes toggle quoting and are dropped; a blank inside quotes is kept;
// later blanks outside quotes are dropped. A line without a second side gives the left side for
// both. Never fails: every line gives two sides (the outputs are replaced, not appended to).
void SplitMapLine(const StrPtr& line, StrBuf* left, StrBuf* right);

// The public kind a marker character stands for: '-' 1, '+' 2, '&' 3, anything else 0.
int MapMarkerKind(char c);
// The marker of a public kind: "-", "+", "&", or "" for an include (or any other value).
const char* MapKindMarker(int kind);

// One mapping line: SplitMapLine, then a marker at the start of the left side chooses the kind and
// is removed from it. The right side keeps whatever it has (a one-sided line keeps its marker
// there).
void ParseMapLine(const StrPtr& line, StrBuf* left, StrBuf* right, int* kind);

// Two sides given apart, each read on its own: leading blanks and tabs outside quotes are dropped,
// double quotes toggle quoting and are dropped, and a marker as the first counted character of
// either side sets the kind (the last one seen wins, so a marker on the right side counts too); a
// marker elsewhere, or a second one, is ordinary text.
void ParseMapSides(const StrPtr& leftText, const StrPtr& rightText, StrBuf* left, StrBuf* right,
                   int* kind);

// Renderings of one entry, appended to out. A side holding a blank is put in double quotes (the
// opening quote before the marker):
//   FormatMapLeft:  marker + left
//   FormatMapRight: right, without the marker
//   FormatMapLine:  marker + left + " " + right, or "\"" marker left "\" \"" right "\"" when either
//                   side holds a blank
void FormatMapLeft(const StrPtr& left, int kind, StrBuf* out);
void FormatMapRight(const StrPtr& right, StrBuf* out);
void FormatMapLine(const StrPtr& left, const StrPtr& right, int kind, StrBuf* out);
