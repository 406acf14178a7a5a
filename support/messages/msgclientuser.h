// Catalog records of the client's user interface: the console user's prompts, the edit file it
// keeps or deletes, the messages it recognises, and the merge dialogues' prompts and confirmations.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgClientUser {
  // "EOF reading terminal."
  static const ErrorId EofReadingTerminal;
  // "Edited File %file% kept due to errors."
  static const ErrorId EditedFileKept;
  // "Navigate to URL: %url%"
  static const ErrorId NavigateToUrl;
  // "Specification not corrected -- giving up."
  static const ErrorId SpecNotCorrected;
  // "Error in %domain% specification."
  static const ErrorId SpecError;
  // "%type% - can't edit this type of file!"
  static const ErrorId CantEditType;
  // "No merge program specified with $Z7MERGE or $MERGE."
  static const ErrorId NoMergeProgram;
  // "Unknown flag.  Try ? for help."
  static const ErrorId UnknownFlag;
  // "Non-text diff: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting"
  static const ErrorId NonTextDiff;
  // "Must resolve manually."
  static const ErrorId MustResolveManually;
  // "Non-text file merge."
  static const ErrorId NonTextMerge;
  // "Accept (at/ay) Skip (s) Help (?) [%mergeDefault%]: "
  static const ErrorId PromptAcceptSkip;
  // "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [%mergeDefault%]: "
  static const ErrorId PromptAcceptEditSkip;
  // "Diff chunks: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting"
  static const ErrorId DiffChunks;
  // "Diff chunks: %chunks% between yours and theirs (no common base)"
  static const ErrorId DiffChunksNoBase;
  // "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [%mergeDefault%]: "
  static const ErrorId PromptMerge3;
  // "There are still change markers: confirm accept (y/n)? "
  static const ErrorId ConfirmMarkers;
  // "Use 'ae' to indicate original edits: confirm accept merge (y/n)? "
  static const ErrorId ConfirmAcceptMerged;
  // "This overrides your changes: confirm accept (y/n)? "
  static const ErrorId ConfirmOverride;
};
