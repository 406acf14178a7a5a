// Catalog records of the network layer: server addresses, endpoints, transports and the byte
// stream.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgNet {
  // "Z7PORT for this server is not valid: %z7port%."
  static const ErrorId BadZ7Port;
  // "This network address '%addr%' does not include a port name or number."
  static const ErrorId NoPortInAddress;
  // "TCP receive failed."
  static const ErrorId TcpRecvFailed;
  // "TCP send failed."
  static const ErrorId TcpSendFailed;
  // "TCP receive interrupted by client."
  static const ErrorId TcpRecvInterrupted;
  // "TCP %operation% exceeded maximum configured duration of %seconds% seconds."
  static const ErrorId TcpMaxWait;
  // "Failed client SSL connection setup, server not using SSL."
  static const ErrorId TcpNotSsl;
  // "TCP connection accept failed."
  static const ErrorId TcpAcceptFailed;
  // "TCP connect to %host% failed."
  static const ErrorId TcpConnectFailed;
  // "TCP listen on %service% failed."
  static const ErrorId TcpListenFailed;
  // "TCP port number %service% is out of range."
  static const ErrorId TcpPortRange;
  // "%errortext%"
  static const ErrorId LookupFailed;
  // "Deflate failed!"
  static const ErrorId DeflateFailed;
  // "DeflateInit failed!"
  static const ErrorId DeflateInitFailed;
  // "Inflate failed!"
  static const ErrorId InflateFailed;
  // "InflateInit failed!"
  static const ErrorId InflateInitFailed;
};
