// Catalog records of the per-command handle table.
#pragma once

#include "support/errorid.h"

struct MsgHandle {
  // "%handle%: too many handles!"
  static const ErrorId TooMany;
  // "%handle%: deleted handled!"
  static const ErrorId Deleted;
  // "%handle%: no such handle!"
  static const ErrorId NoSuch;
};
