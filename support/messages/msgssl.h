// Catalog records of TLS: credential files and certificate checks, the process-wide contexts, the
// TLS transport and endpoint, and the server identity check against the trust file.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgSsl {
  // "Z7SSLDIR not defined or does not reference a valid directory."
  static const ErrorId SslDirInvalid;
  // "Z7SSLDIR directory or key and certificate files not secure."
  static const ErrorId SslFilesNotSecure;
  // "Either privatekey.txt or certificate.txt files do not exist."
  static const ErrorId SslFilesMissing;
  // "Fail load key, not of type RSA/EC/ED25519/ED448."
  static const ErrorId KeyTypeUnsupported;
  // "Certificate date range invalid."
  static const ErrorId CertDateRange;
  // "SSL credentials do not exist."
  static const ErrorId NoCredentials;
  // "Unable to get public key for token generation."
  static const ErrorId NoPublicKey;
  // "Certificate failed validation."
  static const ErrorId CertValidation;
  // "Certificate chain failed validation."
  static const ErrorId CertChainValidation;
  // "Certificate is malformed."
  static const ErrorId CertMalformed;
  // "Certificate's subject (%subject%) doesn't match Z7PORT (%port%)."
  static const ErrorId CertSubjectMismatch;
  // "Failed to get certificate's expiration date."
  static const ErrorId CertNoExpiration;
  // "Private key file %file% must belong to this user and be neither readable nor writable by
  // group or others."
  static const ErrorId KeyFileExposed;
  // "SSL library must be at least version %sslversion%."
  static const ErrorId LibraryTooOld;
  // "Fail create ctx on %service%."
  static const ErrorId CreateCtxFailed;
  // "SSL connection accept failed %acceptFailedError% %failReason%."
  static const ErrorId AcceptFailed;
  // "SSL connection accept failed (timeout) %acceptTimeoutError%."
  static const ErrorId AcceptTimeout;
  // "SSL connect to %hostFailed% failed %connectFailedError%[ {%failReason%}]."
  static const ErrorId ConnectFailed;
  // "SSL connect to %hostTimeout% timed out."
  static const ErrorId ConnectTimeout;
  // "SSL received EOF from %hostEOF%, closing connection."
  static const ErrorId ReceivedEof;
  // "SSL protocol error (fix the TLS settings): %protocolHost%[\n\t    {%protocolError%}]."
  static const ErrorId ProtocolError;
  // "SSL receive failed."
  static const ErrorId RecvFailed;
  // "SSL send failed."
  static const ErrorId SendFailed;
  // "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to Z7PORT."
  static const ErrorId ClientNotSsl;
  // "SSL connection accept failed %error%.\n\tClient must add SSL protocol prefix to Z7PORT."
  static const ErrorId AcceptFailedPrefix;
  // "Invalid operation for SSL on %service%."
  static const ErrorId InvalidOperation;
  // "The authenticity of '%host%' can't be established,\nthis may be your first attempt to connect
  // to this Z7PORT.\nThe fingerprint for the key sent to your client is\n%key%[\nTo allow
  // connection use the '%cmd%' command.]"
  static const ErrorId HostKeyUnknown;
  // "******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******\nIt is possible that someone is
  // intercepting your connection\nto the Quorvale Z7PORT '%host%'\nIf this is not a scheduled key
  // change, then you should contact\nyour Quorvale administrator.\nThe fingerprint for the
  // mismatched key sent to your client is\n%key%[\nTo allow connection use the '%cmd%' command.]"
  static const ErrorId HostKeyChanged;
  // "Private key %keyfile% does not match certificate %certfile%."
  static const ErrorId KeyCertMismatch;
};
