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
};
