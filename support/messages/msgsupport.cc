// Catalog records of the support library: dictionaries, errors, arrays and trees, regular
// expressions.
#include "support/messages/msgsupport.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode.
const ErrorId MsgSupport::NoParm = {0x41210409, "Required parameter '%arg%' not set!"};
const ErrorId MsgSupport::TooBig = {0x40271021,
                                    "Request too large for server memory (try later?)."};
const ErrorId MsgSupport::RegexError = {0x3101041E, "Regular expression error: %text%"};
const ErrorId MsgSupport::ManglerBadParams = {0x40210416, "Bad parameters passed to mangler!"};
