// Catalog records of the client's file services: the refusals of a path the server names and the
// failures of writing a file into the workspace.
#pragma once

#include "support/errorid.h"

// Our own codes: subsystem 8 (the client), subcodes from 0x3A0 up, apart from the engine's own
// records (msgclient.h) and the user interface's.
struct MsgClientFiles {
  // "File %clientFile% is protected by 'Z7_SYSTEMIGNORE'"
  static const ErrorId ProtectedFile;
  // "File %clientFile% is not inside permitted filesystem path %clientPath%"
  static const ErrorId NotPermittedPath;
  // "Can't %action% modified file %file%"
  static const ErrorId ModifiedFile;
  // "Can't clobber writable file %file%"
  static const ErrorId ClobberWritable;
  // "can't create directory for %file%"
  static const ErrorId CantMakeDirectory;
  // "%clientFile% corrupted during transfer (or bad on the server) %clientDigest% vs
  // %serverDigest%"
  static const ErrorId CorruptedTransfer;
  // "Can't write %file%: it is neither a regular file, a link nor a directory"
  static const ErrorId NotRegularFile;
  // "Can't receive file %clientFile%"
  static const ErrorId CantReceiveFile;
};
