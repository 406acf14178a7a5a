// Catalog records of form definitions, form text and the stores forms are read into and written
// from.
#include "support/messages/msgspec.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgSpec::UnknownType = {0x32011030, "Unknown type '%type%' for field '%field%'."};
const ErrorId MsgSpec::UnknownOption = {0x32011031,
                                        "Unknown option '%option%' for field '%field%'."};
const ErrorId MsgSpec::SyntaxError = {0x31011032, "Syntax error in '%value%'."};
const ErrorId MsgSpec::NoEndQuote = {0x3101103f, "No matching end quote in '%value%'."};
const ErrorId MsgSpec::ErrorAtLine = {0x31011033, "Error detected at line %line%."};
const ErrorId MsgSpec::UnknownField = {0x3101102f, "Unknown field name '%field%'."};
const ErrorId MsgSpec::TooManyEntries = {0x3101102a, "Too many entries for field '%field%'."};
const ErrorId MsgSpec::ValueNotAllowed = {0x3201102b,
                                          "Value for field '%field%' must be one of %text%."};
const ErrorId MsgSpec::MissingBuiltinField = {0x31214c06,
                                              "Spec is missing builtin field: '%field%'"};
const ErrorId MsgSpec::MissingRequiredField = {0x3101102d, "Missing required field '%field%'."};
const ErrorId MsgSpec::WrongWordCount = {0x3101102c, "Wrong number of words for field '%field%'."};
const ErrorId MsgSpec::SetNotOverridden = {0x40000000, "SpecData::Set called!"};
const ErrorId MsgSpec::GetNotOverridden = {0x40000000, "SpecData::Get called!"};
