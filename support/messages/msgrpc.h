// Catalog records of the RPC layer: message framing and parsing, the connection and its dispatcher.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgRpc {
  // "RpcTransport: partner is not a Quorvale client/server."
  static const ErrorId NotClientServer;
  // "RpcTransport: partial message read"
  static const ErrorId PartialMessage;
  // "Rpc buffer too big to send!"
  static const ErrorId BufferTooBig;
  // "Can't connect an existing connection!"
  static const ErrorId Reconnect;
  // "Connection attempt on unopened rpc!"
  static const ErrorId Unopened;
  // "Partner exited unexpectedly."
  static const ErrorId PartnerExited;
  // "Internal function '%function%' unregistered!"
  static const ErrorId Unregistered;
  // "Operation '%operation%' failed."
  static const ErrorId OperationFailed;
  // "RpcTransport: message of %size% bytes is larger than rpc.recv.maxbody (%limit%)."
  static const ErrorId MessageTooBig;
  // "RpcTransport: message has more than rpc.recv.maxvars (%limit%) variables."
  static const ErrorId TooManyVariables;
};
