// Catalog records of the support library: dictionaries, errors, arrays and trees.
#pragma once

#include "support/errorid.h"

struct MsgSupport {
  // "Required parameter '%arg%' not set!"
  static const ErrorId NoParm;
  // "Request too large for server memory (try later?)."
  static const ErrorId TooBig;
};
