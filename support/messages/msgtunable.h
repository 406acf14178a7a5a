// Catalog records for checking tunable lists before they are applied (the setter itself reports
// nothing).
#pragma once

#include "support/errorid.h"

struct MsgTunable {
  // "Unknown tunable '%name%'."
  static const ErrorId Unknown;
  // "Tunable '%name%' needs a value, as in name=value."
  static const ErrorId NoValue;
  // "Tunable '%name%' takes a number (digits, an optional '-' and K or M suffix), not '%value%'."
  static const ErrorId NotNumber;
  // "Tunable '%name%' value '%value%' is outside its range %min% to %max%."
  static const ErrorId OutOfRange;
};
