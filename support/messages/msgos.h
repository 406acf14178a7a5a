// Catalog records of operating-system and socket failures: the operation, its argument and the
// system's text for the error.
#pragma once

#include "support/errorid.h"

struct MsgOs {
  // "%operation%: %arg%: %errmsg%"
  static const ErrorId OsError;
  // "%operation%: %arg%: %errmsg%, %errstr%"
  static const ErrorId SocketError;
  // "%operation%: %arg%: unknown network error %errno%"
  static const ErrorId UnknownSocketError;
  // "%operation2%: %arg2%: %errmsg2%"
  static const ErrorId OsError2;
  // "Missing command!"
  static const ErrorId MissingCommand;
};
