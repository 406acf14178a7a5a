// Catalog records of TLS: credentials, contexts, the transport and the server identity check.
#include "support/messages/msgssl.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgSsl::SslDirInvalid = {
    0x40260C29, "Z7SSLDIR not defined or does not reference a valid directory."};
// The low 16 bits of a code hold the subsystem times 1024 plus the subcode. Here 0x0C2A is 3 *
// 1024 + 42, so this is subsystem 3, subcode 42. The leading 4 is the severity, the 0 after it
// says the text takes no arguments, and 0x26 is the generic code.
const ErrorId MsgSsl::SslFilesNotSecure = {
    0x40260C2A, "Z7SSLDIR directory or key and certificate files not secure."};
// Subcode 0x24 follows 0x2A because records keep the header's order, not numeric order. Look
// through the whole list before taking a number as free.
const ErrorId MsgSsl::SslFilesMissing = {
    0x40260C24, "Either privatekey.txt or certificate.txt files do not exist."};
const ErrorId MsgSsl::KeyTypeUnsupported = {0x30260C37,
                                            "Fail load key, not of type RSA/EC/ED25519/ED448."};
const ErrorId MsgSsl::CertDateRange = {0x40260C2D, "Certificate date range invalid."};
const ErrorId MsgSsl::NoCredentials = {0x40260C2E, "SSL credentials do not exist."};
const ErrorId MsgSsl::NoPublicKey = {0x40260C28, "Unable to get public key for token generation."};
const ErrorId MsgSsl::CertValidation = {0x40260C4C, "Certificate failed validation."};
// Severity is 3 here but 4 for CertValidation, so the two certificate failures do not rank alike.
const ErrorId MsgSsl::CertChainValidation = {0x30260C4F, "Certificate chain failed validation."};
const ErrorId MsgSsl::CertMalformed = {0x40260C4D, "Certificate is malformed."};
// The 2 in 0x32 counts %subject% and %port%. A placeholder added to or dropped from the text
// changes that digit too.
const ErrorId MsgSsl::CertSubjectMismatch = {
    0x32260C4E, "Certificate's subject (%subject%) doesn't match Z7PORT (%port%)."};
const ErrorId MsgSsl::CertNoExpiration = {0x30260C2F,
                                          "Failed to get certificate's expiration date."};
// Not a record of the original catalog: the key file check is this platform's own, so its code
// takes a subcode the catalog leaves free.
const ErrorId MsgSsl::KeyFileExposed = {
    0x41260CF0,
    "Private key file %file% must belong to this user and be neither readable nor writable by "
    "group or others."};
const ErrorId MsgSsl::LibraryTooOld = {0x31260C33,
                                       "SSL library must be at least version %sslversion%."};
const ErrorId MsgSsl::CreateCtxFailed = {0x31260C1D, "Fail create ctx on %service%."};
const ErrorId MsgSsl::AcceptFailed = {
    0x32260C50, "SSL connection accept failed %acceptFailedError% %failReason%."};
const ErrorId MsgSsl::AcceptTimeout = {
    0x31260C51, "SSL connection accept failed (timeout) %acceptTimeoutError%."};
// The count of 3 includes %failReason%, although it stands inside the brackets.
const ErrorId MsgSsl::ConnectFailed = {
    0x33260C52, "SSL connect to %hostFailed% failed %connectFailedError%[ {%failReason%}]."};
const ErrorId MsgSsl::ConnectTimeout = {0x31260C53, "SSL connect to %hostTimeout% timed out."};
const ErrorId MsgSsl::ReceivedEof = {0x31260C54,
                                     "SSL received EOF from %hostEOF%, closing connection."};
const ErrorId MsgSsl::ProtocolError = {
    0x32260C38,
    "SSL protocol error (fix the TLS settings): %protocolHost%[\n\t    {%protocolError%}]."};
// This record and SendFailed take no arguments, so neither text names the peer or the cause.
const ErrorId MsgSsl::RecvFailed = {0x30260C19, "SSL receive failed."};
const ErrorId MsgSsl::SendFailed = {0x30260C1A, "SSL send failed."};
const ErrorId MsgSsl::ClientNotSsl = {
    0x30260C21,
    "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to Z7PORT."};
// Unlike AcceptFailed, this record has a single argument, %error%, and its text adds the advice on
// the prefix. The two are separate codes, 0x26 and 0x50 in the low byte.
const ErrorId MsgSsl::AcceptFailedPrefix = {
    0x31260C26,
    "SSL connection accept failed %error%.\n\tClient must add SSL protocol prefix to Z7PORT."};
const ErrorId MsgSsl::InvalidOperation = {0x31260C1C, "Invalid operation for SSL on %service%."};
// The three arguments are %host%, %key% and the bracketed %cmd%, the same names in the same order
// as in HostKeyChanged.
const ErrorId MsgSsl::HostKeyUnknown = {
    0x33260C30,
    "The authenticity of '%host%' can't be established,\nthis may be your first attempt to "
    "connect to this Z7PORT.\nThe fingerprint for the key sent to your client is\n%key%[\nTo "
    "allow connection use the '%cmd%' command.]"};
// Adjacent literals are joined with nothing between them, so each piece must end in its own space
// or newline. Without the space after "someone is", the text would read "someone isintercepting".
const ErrorId MsgSsl::HostKeyChanged = {
    0x33260C31,
    "******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******\nIt is possible that someone is "
    "intercepting your connection\nto the Quorvale Z7PORT '%host%'\nIf this is not a scheduled "
    "key change, then you should contact\nyour Quorvale administrator.\nThe fingerprint for the "
    "mismatched key sent to your client is\n%key%[\nTo allow connection use the '%cmd%' "
    "command.]"};
// The platform's own too: a key that is not the certificate's is refused when it is read.
const ErrorId MsgSsl::KeyCertMismatch = {
    0x42260CF1, "Private key %keyfile% does not match certificate %certfile%."};
