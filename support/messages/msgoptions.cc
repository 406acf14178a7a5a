// Catalog records of the option parser.
#include "support/messages/msgoptions.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode.
const ErrorId MsgOptions::TooManyOptions = {0x40210403, "Too many options on command!"};
// The dash is part of the text, so the argument is the bare option: "x" gives "Invalid option:
// -x."
const ErrorId MsgOptions::InvalidOption = {0x31010404, "Invalid option: -%option%."};
const ErrorId MsgOptions::NeedsArgument = {0x31010405, "Option: -%option% needs argument."};
const ErrorId MsgOptions::NeedsFlagAndArgument = {
    0x31010417, "Option: -%option% needs a flag and an argument."};
const ErrorId MsgOptions::NeedsNonNegativeInteger = {
    0x31010421, "Option: -%option% needs a non-negative integer argument."};
const ErrorId MsgOptions::UnexpectedArguments = {0x30010406, "Unexpected arguments."};
// With no arguments in the text, the message cannot say how many were expected or given.
const ErrorId MsgOptions::WrongArgumentCount = {0x30010407, "Missing/wrong number of arguments."};

// The marks %' and '% enclose literal text, so the option's name is not a parameter and the
// argument count stays 0. 0x0784 is subsystem 1 with subcode 0x384, which is 900; the help records
// below count up from it one by one to 0x078A, subcode 906.
const ErrorId MsgOptions::HelpDelete = {
    0x10000784, "%'--delete (-d)'%: specifies that the object should be deleted."};
const ErrorId MsgOptions::HelpForce = {0x10000785,
                                       "%'--force (-f)'%: overrides the normal safety checks."};
const ErrorId MsgOptions::HelpStatus = {
    0x10000786, "%'--status (-l)'%: specifies that status information should be displayed"};
const ErrorId MsgOptions::HelpYes = {
    0x10000787, "%'--yes (-y)'%: causes prompts to be automatically accepted."};
const ErrorId MsgOptions::HelpNo = {0x10000788,
                                    "%'--no (-n)'%: causes prompts to be automatically refused."};
const ErrorId MsgOptions::HelpValue = {0x10000789, "%'--value (-i)'%: specifies the value."};
const ErrorId MsgOptions::HelpReplacement = {
    0x1000078A, "%'--replacement (-r)'%: specifies that a replacement is affected."};
