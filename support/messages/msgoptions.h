// Catalog records of the option parser: its usage errors and the help texts of the long options
// that carry one.
#pragma once

#include "support/errorid.h"

struct MsgOptions {
  // "Too many options on command!"
  static const ErrorId TooManyOptions;
  // "Invalid option: -%option%."
  static const ErrorId InvalidOption;
  // "Option: -%option% needs argument."
  static const ErrorId NeedsArgument;
  // "Option: -%option% needs a flag and an argument."
  static const ErrorId NeedsFlagAndArgument;
  // "Option: -%option% needs a non-negative integer argument."
  static const ErrorId NeedsNonNegativeInteger;
  // "Unexpected arguments."
  static const ErrorId UnexpectedArguments;
  // "Missing/wrong number of arguments."
  static const ErrorId WrongArgumentCount;

  // Help texts of long options, shown by --explain. The catalog gives them no codes of their own;
  // ours are informational records of subsystem 1 from subcode 900 up.
  // "%'--delete (-d)'%: specifies that the object should be deleted."
  static const ErrorId HelpDelete;
  // "%'--force (-f)'%: overrides the normal safety checks."
  static const ErrorId HelpForce;
  // "%'--status (-l)'%: specifies that status information should be displayed"
  static const ErrorId HelpStatus;
  // "%'--yes (-y)'%: causes prompts to be automatically accepted."
  static const ErrorId HelpYes;
  // "%'--no (-n)'%: causes prompts to be automatically refused."
  static const ErrorId HelpNo;
  // "%'--value (-i)'%: specifies the value."
  static const ErrorId HelpValue;
  // "%'--replacement (-r)'%: specifies that a replacement is affected."
  static const ErrorId HelpReplacement;
};
