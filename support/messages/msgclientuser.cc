// Catalog records of the client's user interface.
#include "support/messages/msgclientuser.h"

const ErrorId MsgClientUser::EofReadingTerminal = {0x30222006, "EOF reading terminal."};
const ErrorId MsgClientUser::EditedFileKept = {0x3122202b,
                                               "Edited File %file% kept due to errors."};
const ErrorId MsgClientUser::NavigateToUrl = {0x1122205b, "Navigate to URL: %url%"};
const ErrorId MsgClientUser::SpecNotCorrected = {0x10001c7c,
                                                 "Specification not corrected -- giving up."};
const ErrorId MsgClientUser::SpecError = {0x31041d43, "Error in %domain% specification."};
// The console's external tools and dialogues that this build does not have.
const ErrorId MsgClientUser::ToolNotAvailable = {0x310023f0,
                                                 "The %tool% is not available in this client."};
