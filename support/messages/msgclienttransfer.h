// Catalog records of sending files, receiving them in chunks and the parallel transfer.
#pragma once

#include "support/errorid.h"

// Our own codes: subsystem 8 (the client), subcodes from 0x3D0 up.
struct MsgClientTransfer {
  // "Chunk %hash% of %clientFile% is %size% bytes long; the server's chunk map gives %expected%."
  static const ErrorId ChunkLengthMismatch;
  // "Chunk map %handle% arrived incomplete: %received% of %count% pieces."
  static const ErrorId ChunkMapIncomplete;
  // "Parallel transfer task %task% could not be started."
  static const ErrorId TaskNotStarted;
  // "Can't read %clientFile% to send it."
  static const ErrorId CantReadFile;
  // "%clientFile% changed while it was being sent."
  static const ErrorId ChunkReadShort;
};
