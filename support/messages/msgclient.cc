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
// The brackets of the usage and help texts are quoted so the markup keeps them as written.
const ErrorId MsgClient::TrustUsage = {
    0x30012305,
    "z7 %'[ -p port ]'% trust %'[ -y -n -d -l -f -r -i <fingerprint> ]'%\n\tOnly one of -y -n -d "
    "-l -i is allowed.\n\tUse z7 trust -h for detailed help.\n"};
const ErrorId MsgClient::TrustHelp = {
    0x10002306,
    "\n\ttrust -- Establish trust of an SSL connection\n\n\tz7 trust %'[ -l -y -n -d -f -r -i "
    "<fingerprint> ]'%\n\n\tEstablish trust of an SSL connection.  This client command "
    "manages\n\tthe z7 trust file.  This file contains fingerprints of the keys\n\treceived on ssl "
    "connections.  When an SSL connection is made, this\n\tfile is examined to determine if the "
    "SSL connection has been used\n\tbefore and if the key is the same as a previously seen key "
    "for that\n\tconnection.  Establishing trust with a connection prevents "
    "undetected\n\tcommunication interception (man-in-the-middle) attacks.\n\n\tMost options are "
    "mutually exclusive.  Only the -r and -f options\n\tcan be combined with the others.\n\n\tThe "
    "-l flag lists existing known fingerprints.\n\n\tWithout options, this command will make a "
    "connection to a server\n\tand examine the key if present, if one cannot be found this "
    "command\n\twill show a fingerprint and ask if this connection should be trusted.\n\tIf a "
    "fingerprint exists and does not match, an error that a possible\n\tsecurity problems exists "
    "will be displayed.\n\n\tThe -y flag will cause prompts to be automatically accepted.\n\n\tThe "
    "-n flag will cause prompts to be automatically refused.\n\n\tThe -d flag will remove an "
    "existing trusted fingerprint.\n\n\tThe -f flag will force the replacement of a mismatched "
    "fingerprint.\n\n\tThe -i flag will allow a specific fingerprint to be installed.\n\n\tThe -r "
    "flag specifies that a replacement fingerprint is to be\n\taffected.  Replacement fingerprints "
    "can be used in anticipation\n\tof a server replacing its key.  If a replacement "
    "fingerprint\n\texists for a connection and the primary fingerprint does not match\n\twhile "
    "the replacement fingerprint does, the replacement fingerprint\n\twill replace the primary.  "
    "This flag can be combined with -l, -i,\n\tor -d.\n"};
const ErrorId MsgClient::TrustNotSsl = {0x10002307, "Only SSL connections require trust"};
const ErrorId MsgClient::TrustSelfSignedByName = {
    0x40262308, "Cannot trust self-signed certificate by hostname!"};
const ErrorId MsgClient::TrustBadFingerprint = {
    0x31012309,
    "Fingerprint '%fingerprint%' is not valid: expected 20 hexadecimal byte pairs separated by "
    "':'."};
// The file-type codes of the file services and the type names reported for added files.
const ErrorId MsgClient::BadFileTypeCode = {0x41012310, "Bad filetype code: %type%"};
const ErrorId MsgClient::BadFileTypeCompress = {
    0x42012311, "Bad uncompress flag (%flag%) in filetype code: %type%"};
const ErrorId MsgClient::BadFileTypeLineEnd = {
    0x42012312, "Bad line ending flag (%flag%) in filetype code: %type%"};
const ErrorId MsgClient::FileTypeAssumingModified = {
    0x14002313, "%file% - %type%, assuming %type2% (%modified%)."};
const ErrorId MsgClient::FileTypeAssuming = {0x13002314, "%file% - %type%, assuming %type2%."};
const ErrorId MsgClient::FileTypeDowngraded = {0x13002315,
                                               "%file% - using %type% instead of %type2%"};
const ErrorId MsgClient::FileTypeCantAdd = {0x12002316, "%file% - %type% file can't be added."};
const ErrorId MsgClient::NewTicket = {0x11002380, "%ticket%"};
// The output and dialogue services.
const ErrorId MsgClient::UrlProtocol = {
    0x30002330, "Can't navigate to URL: protocol must either be http or https!"};
const ErrorId MsgClient::DataOutOfBounds = {0x30002331, "Data received out of boundaries."};
// What the server's messages may make the client hold.
const ErrorId MsgClient::OutOfMemory = {0x40272332, "Client out of memory."};
const ErrorId MsgClient::PartialVarsTooBig = {
    0x33272333,
    "Variable '%handle%' refused: the variables sent in pieces would hold %total% bytes, more than "
    "rpc.recv.maxbody (%limit%)."};
const ErrorId MsgClient::PartialOutputTooBig = {
    0x41272334,
    "Tagged output sent in pieces would hold more than rpc.recv.maxbody (%limit%) bytes."};
// The merge services.
const ErrorId MsgClient::BadMergeSelector = {0x32002335,
                                             "Bad selector '%bits%' for merge %handle%."};
