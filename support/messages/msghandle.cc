// Catalog records of the per-command handle table.
#include "support/messages/msghandle.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode.
const ErrorId MsgHandle::TooMany = {0x41210005, "%handle%: too many handles!"};
const ErrorId MsgHandle::Deleted = {0x41210006, "%handle%: deleted handled!"};
const ErrorId MsgHandle::NoSuch = {0x41210007, "%handle%: no such handle!"};
