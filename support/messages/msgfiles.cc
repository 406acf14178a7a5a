// Catalog records of the file layer: files and their variants, paths, digests, chunk maps.
#include "support/messages/msgfiles.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and subcode.
// Records follow in the order of the header.
const ErrorId MsgFiles::PathTooLong = {
    0x3321000c, "Filename '%filename%' is length %actual% which exceeds the internal length limit of %maxlen%."};
