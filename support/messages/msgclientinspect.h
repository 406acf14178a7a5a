// Catalog records of the client's workspace inspection services (deleting, moving, checking and
// converting single files, reconcile, content matching) and of the alternate-sync agent.
#pragma once

#include "support/errorid.h"

// Our own codes: subsystem 8 (the client), subcodes from 0x3C0 up.
struct MsgClientInspect {
  // "Directory %directory% is not empty."
  static const ErrorId DirNotEmpty;
  // "Can't revert moved file %file%\nsince the original file %directory%\nis now a directory which
  // contains more than just the moved file.\nRemove all files from %directory% and try again."
  static const ErrorId CantRevertMove;
  // "%file% - symlink at '%dir%', file can't be added."
  static const ErrorId SymlinkOnPath;
  // "%file% - %type% file can't be added."
  static const ErrorId CantAdd;
  // "%file% - file does not exist."
  static const ErrorId NoSuchFile;
  // "%file% - can't overwrite existing file."
  static const ErrorId CantOverwrite;
  // "Translation of %path% from %charset1% to %charset2% failed -- correct before proceeding."
  static const ErrorId TranslationFailed;
  // "Error opening file."
  static const ErrorId OpenFailed;
  // "AltSync Error: Failed to start AltSync agent."
  static const ErrorId AltSyncStart;
  // "AltSync Error: Invalid JSON response: %blob%"
  static const ErrorId AltSyncBadJson;
  // "AltSync Error: JSON response missing 'result' key: %blob%"
  static const ErrorId AltSyncNoResult;
  // "AltSync Error: JSON response contains invalid 'result' value: %blob%"
  static const ErrorId AltSyncBadResult;
  // "AltSync Error: %err%"
  static const ErrorId AltSyncError;
  // "AltSync Error: Cannot passthrough AltSync command: %cmd%"
  static const ErrorId AltSyncNoPass;
  // "AltSync Error: the agent did not answer within %seconds% seconds"
  static const ErrorId AltSyncTimeout;
  // "AltSync Error: the agent's reply is longer than %max% bytes"
  static const ErrorId AltSyncTooLong;
};
