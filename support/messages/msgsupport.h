// Catalog records of the support library: dictionaries, errors, arrays and trees, regular
// expressions.
#pragma once

#include "support/errorid.h"

struct MsgSupport {
  // "Required parameter '%arg%' not set!"
  static const ErrorId NoParm;
  // "Request too large for server memory (try later?)."
  static const ErrorId TooBig;
  // "Regular expression error: %text%"
  static const ErrorId RegexError;
  // "Bad parameters passed to mangler!"
  static const ErrorId ManglerBadParams;
};
