// Splitting one view line of text ("-//depot/a/... //ws/a/...", with double quotes around a side
// that holds blanks) into its two sides and its public kind.
#pragma once

#include "support/strbuf.h"

// The first side may begin with "-" (exclude, public kind 1), "+" (overlay, 2) or "&" (one-to-many,
// 3), before or inside its quotes; anything else is an include (0). Sides are separated by blanks
// or tabs. False, with the outputs unspecified, for a line that is not exactly two non-empty sides
// or has an unterminated quote.
bool MapLineParse(const StrPtr& line, StrBuf* left, StrBuf* right, int* publicKind);
