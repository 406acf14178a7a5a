// Catalog records of view maps and their joins.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgMap {
  // "Excessive combinations of wildcard %'...'% in path and maps."
  static const ErrorId ExcessiveWildcards;
};
