// Catalog records of the settings: the warnings a stored setting can carry.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgSettings {
  // "Warning: environment variable hides registry definition of %name%."
  static const ErrorId EnvHidesRegistry;
  // "Unrecognized variable name %varName%. Comment lines should contain '#' in column 1."
  static const ErrorId UnrecognizedVariable;
};
