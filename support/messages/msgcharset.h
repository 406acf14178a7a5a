// Catalog records of the character-set layer.
#pragma once

#include "support/errorid.h"

struct MsgCharSet {
  // "No Translation for parameter '%arg%' value '%value%'!"
  static const ErrorId NoTrans;
};
