// Catalog records of the script engine and the client-side extensions: runtime failures, limits,
// coding errors, and the messages and prompts extensions raise.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgScript {
  // "%lang% runtime error:  %error%."
  static const ErrorId RuntimeError;
  // "Script ran over %type% limit of %limit%[ %suffix%|]."
  static const ErrorId OverLimit;
  // "Error object passed to scripting already set with an error."
  static const ErrorId ErrorAlreadySet;
  // "Extension '%name%:%rev%' has a coding error:  %err%"
  static const ErrorId ExtensionCodingError;
  // "Programming error:  %err%"
  static const ErrorId ProgrammingError;
  // "Client Extension message (%extName%): %message%" (information)
  static const ErrorId ExtensionMessage;
  // "Client Extension message (%extName%): %message%" (fatal)
  static const ErrorId ExtensionMessageFatal;
  // "Client Extension prompt (%extName%): %question%"
  static const ErrorId ExtensionPrompt;
  // "Command rejected in '%callback%' by client Extension (%extName%)."
  static const ErrorId CommandRejected;
  // "Client Extension (%extName%) failed:  %error%"
  static const ErrorId ExtensionFailed;
  // "The Lua os.execute() function was called."
  static const ErrorId OsExecuteCalled;
  // "Script error:  %err%."
  static const ErrorId ScriptError;
  // "Internal error: %text%"
  static const ErrorId InternalError;
};
