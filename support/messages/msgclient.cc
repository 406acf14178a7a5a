// Catalog records of the client engine with codes of our own choosing.
#include "support/messages/msgclient.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgClient::ConnectFailed = {0x30262300, "Connect to server failed; check $Z7PORT."};
const ErrorId MsgClient::FatalDisconnect = {0x40262301, "Fatal client error; disconnecting!"};
const ErrorId MsgClient::UnknownCharset = {0x41012302, "Unknown Z7CHARSET %charset%."};
const ErrorId MsgClient::ExtensionsNotPresent = {
    0x30212303, "Script/Extension support not present in this build."};
// testserver/session.py: UNKNOWN_COMMAND_CODE and UNKNOWN_COMMAND.
const ErrorId MsgClient::UnknownCommand = {0x30011B00,
                                           "Unknown command.  Try '%'z7 help'%' for info."};
// After a command whose replies could no longer be trusted, until the next connect.
const ErrorId MsgClient::NotConnected = {
    0x30262304, "Not connected: the connection to the server was dropped."};
