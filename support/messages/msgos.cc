// Catalog records of operating-system and socket failures.
#include "support/messages/msgos.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode.
const ErrorId MsgOs::OsError = {0x33210001, "%operation%: %arg%: %errmsg%"};
const ErrorId MsgOs::SocketError = {0x3326001a, "%operation%: %arg%: %errmsg%, %errstr%"};
const ErrorId MsgOs::UnknownSocketError = {0x33260004,
                                           "%operation%: %arg%: unknown network error %errno%"};
const ErrorId MsgOs::OsError2 = {0x33210009, "%operation2%: %arg2%: %errmsg2%"};
const ErrorId MsgOs::MissingCommand = {0x402105c7, "Missing command!"};
