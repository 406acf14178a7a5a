// Catalog records of the client engine that carry codes of our own choosing: connecting, the fatal
// end of a command, character-set names, extension support, the server's answer to a command it
// does not know, and the file-type codes and names of the file services. Also the argument texts of
// the engine's programming-error messages.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
//
// Our own codes: subsystem 8 (the client), subcodes from 768 up, above every code the client's
// messages are known to use; UnknownCommand is the server's message and sits in subsystem 6 (the
// server) at subcode 768. testserver/ sends UnknownCommand with this very code and its tests
// compare the two, so change both together.
struct MsgClient {
  // "Connect to server failed; check $Z7PORT."
  static const ErrorId ConnectFailed;
  // "Fatal client error; disconnecting!"
  static const ErrorId FatalDisconnect;
  // "Unknown Z7CHARSET %charset%."
  static const ErrorId UnknownCharset;
  // "Script/Extension support not present in this build."
  static const ErrorId ExtensionsNotPresent;
  // "Unknown command.  Try '%'z7 help'%' for info."
  static const ErrorId UnknownCommand;
  // "Not connected: the connection to the server was dropped."
  static const ErrorId NotConnected;
  // The local "trust" command: its usage (failed), its help (information), the answer on a plain
  // connection, the refusal to trust a self-signed key by host name, and a -i value that is not a
  // key fingerprint (our own text).
  // "z7 [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]\n\tOnly one of ..."
  static const ErrorId TrustUsage;
  // "\n\ttrust -- Establish trust of an SSL connection\n..."
  static const ErrorId TrustHelp;
  // "Only SSL connections require trust"
  static const ErrorId TrustNotSsl;
  // "Cannot trust self-signed certificate by hostname!"
  static const ErrorId TrustSelfSignedByName;
  // "Fingerprint '%fingerprint%' is not valid: expected 20 hexadecimal byte pairs separated by
  // ':'."
  static const ErrorId TrustBadFingerprint;
  // "Bad filetype code: %type%"
  static const ErrorId BadFileTypeCode;
  // "Bad uncompress flag (%flag%) in filetype code: %type%"
  static const ErrorId BadFileTypeCompress;
  // "Bad line ending flag (%flag%) in filetype code: %type%"
  static const ErrorId BadFileTypeLineEnd;
  // "%file% - %type%, assuming %type2% (%modified%)."
  static const ErrorId FileTypeAssumingModified;
  // "%file% - %type%, assuming %type2%."
  static const ErrorId FileTypeAssuming;
  // "%file% - using %type% instead of %type2%"
  static const ErrorId FileTypeDowngraded;
  // "%file% - %type% file can't be added."
  static const ErrorId FileTypeCantAdd;

  // The output and dialogue services: a URL the user's browser must not be given, and a piece of
  // a variable sent in pieces that lies outside what its first piece declared.
  // "Can't navigate to URL: protocol must either be http or https!"
  static const ErrorId UrlProtocol;
  // "Data received out of boundaries."
  static const ErrorId DataOutOfBounds;
  // What the server's messages may make the client hold: the variables sent in pieces of one
  // command and a tagged record sent in pieces are each held to rpc.recv.maxbody, and a failed
  // allocation ends the command rather than the process.
  // "Client out of memory."
  static const ErrorId OutOfMemory;
  // "Variable '%handle%' refused: the variables sent in pieces would hold %total% bytes, more than
  // rpc.recv.maxbody (%limit%)."
  static const ErrorId PartialVarsTooBig;
  // "Tagged output sent in pieces would hold more than rpc.recv.maxbody (%limit%) bytes."
  static const ErrorId PartialOutputTooBig;

  // The %err% texts of MsgScript::ProgrammingError that the engine reports when a command is run
  // out of order.
  static constexpr const char kRunTagBeforeInit[] = "RunTag() before Init()";
  static constexpr const char kRunTagAfterFinal[] = "RunTag() after Final()";
  static constexpr const char kRunAfterFinal[] = "Run() after Final()";
  static constexpr const char kWaitTagAfterFinal[] = "WaitTag() after Final()";
  // The console's prompt after an error it pauses on.
  static constexpr const char kHitReturn[] = "Hit return to continue...";
  // A new password or ticket the server asked to be shown rather than stored ("client-SetPassword"
  // with "output"). Its code sits apart from the other records of the engine's services.
  // "%ticket%"
  static const ErrorId NewTicket;
  // A piece of a merge whose selector bits are no number the merge knows.
  // "Bad selector '%bits%' for merge %handle%."
  static const ErrorId BadMergeSelector;
};
