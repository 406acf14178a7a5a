// Catalog records of the settings.
#include "support/messages/msgsettings.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgSettings::EnvHidesRegistry = {
    0x2100040b, "Warning: environment variable hides registry definition of %name%."};
const ErrorId MsgSettings::UnrecognizedVariable = {
    0x21000422,
    "Unrecognized variable name %varName%. Comment lines should contain '#' in column 1."};
