// Catalog records of the file layer: files and their variants, paths, digests, chunk maps.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgFiles {
  // "Filename '%filename%' is length %actual% which exceeds the internal length limit of %maxlen%."
  static const ErrorId PathTooLong;
};
