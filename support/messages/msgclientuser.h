// Catalog records of the client's user interface: the console user's prompts, the edit file it
// keeps or deletes, and the messages it recognises.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgClientUser {
  // "EOF reading terminal."
  static const ErrorId EofReadingTerminal;
  // "Edited File %file% kept due to errors."
  static const ErrorId EditedFileKept;
  // "Navigate to URL: %url%"
  static const ErrorId NavigateToUrl;
  // "Specification not corrected -- giving up."
  static const ErrorId SpecNotCorrected;
  // "Error in %domain% specification."
  static const ErrorId SpecError;
  // "The %tool% is not available in this client."
  static const ErrorId ToolNotAvailable;
};
