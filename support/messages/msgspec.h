// Catalog records of form definitions, form text and the stores forms are read into and written
// from.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgSpec {
  // "Unknown type '%type%' for field '%field%'."
  static const ErrorId UnknownType;
  // "Unknown option '%option%' for field '%field%'."
  static const ErrorId UnknownOption;
  // "Syntax error in '%value%'."
  static const ErrorId SyntaxError;
  // "No matching end quote in '%value%'."
  static const ErrorId NoEndQuote;
  // "Error detected at line %line%."
  static const ErrorId ErrorAtLine;
  // "Unknown field name '%field%'."
  static const ErrorId UnknownField;
  // "Too many entries for field '%field%'."
  static const ErrorId TooManyEntries;
  // "Value for field '%field%' must be one of %text%."
  static const ErrorId ValueNotAllowed;
  // "Spec is missing builtin field: '%field%'"
  static const ErrorId MissingBuiltinField;
  // "Missing required field '%field%'."
  static const ErrorId MissingRequiredField;
  // "Wrong number of words for field '%field%'."
  static const ErrorId WrongWordCount;
  // "SpecData::Set called!"
  static const ErrorId SetNotOverridden;
  // "SpecData::Get called!"
  static const ErrorId GetNotOverridden;
};
