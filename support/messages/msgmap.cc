// Catalog records of view maps and their joins.
#include "support/messages/msgmap.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgMap::ExcessiveWildcards = {
    0x30271049, "Excessive combinations of wildcard %'...'% in path and maps."};
