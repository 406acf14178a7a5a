// Catalog records of the script engine and the client-side extensions.
#include "support/messages/msgscript.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgScript::RuntimeError = {0x42214401, "%lang% runtime error:  %error%."};
// The code counts two arguments, the text names three; see catalog_test.cc.
const ErrorId MsgScript::OverLimit = {0x42214402,
                                      "Script ran over %type% limit of %limit%[ %suffix%|]."};
const ErrorId MsgScript::ErrorAlreadySet = {
    0x40214403, "Error object passed to scripting already set with an error."};
const ErrorId MsgScript::ExtensionCodingError = {
    0x43214408, "Extension '%name%:%rev%' has a coding error:  %err%"};
const ErrorId MsgScript::ProgrammingError = {0x41214409, "Programming error:  %err%"};
const ErrorId MsgScript::ExtensionMessage = {0x1200440A,
                                             "Client Extension message (%extName%): %message%"};
const ErrorId MsgScript::ExtensionMessageFatal = {
    0x4200440B, "Client Extension message (%extName%): %message%"};
const ErrorId MsgScript::ExtensionPrompt = {0x1200440C,
                                            "Client Extension prompt (%extName%): %question%"};
// The code counts one argument, the text names two; see catalog_test.cc.
const ErrorId MsgScript::CommandRejected = {
    0x4100440D, "Command rejected in '%callback%' by client Extension (%extName%)."};
const ErrorId MsgScript::ExtensionFailed = {0x4200440E,
                                            "Client Extension (%extName%) failed:  %error%"};
const ErrorId MsgScript::OsExecuteCalled = {0x40004415,
                                            "The Lua os.execute() function was called."};
const ErrorId MsgScript::ScriptError = {0x41004418, "Script error:  %err%."};
const ErrorId MsgScript::InternalError = {0x41211B87, "Internal error: %text%"};
