// Catalog records of the client's user interface.
#include "support/messages/msgclientuser.h"

// The last four digits, 0x2006, are subsystem 8 with subcode 6, and the 0 after the severity says
// that the text takes no arguments.
const ErrorId MsgClientUser::EofReadingTerminal = {0x30222006, "EOF reading terminal."};
const ErrorId MsgClientUser::EditedFileKept = {0x3122202b,
                                               "Edited File %file% kept due to errors."};
const ErrorId MsgClientUser::NavigateToUrl = {0x1122205b, "Navigate to URL: %url%"};
// 0x1c7c is subsystem 7, subcode 0x7c, while the records ending in 0x20xx belong to subsystem 8.
const ErrorId MsgClientUser::SpecNotCorrected = {0x10001c7c,
                                                 "Specification not corrected -- giving up."};
// Also subsystem 7: 0x1d43 is 7 * 1024 + 0x143, so the digit d is shared between subsystem and
// subcode.
const ErrorId MsgClientUser::SpecError = {0x31041d43, "Error in %domain% specification."};
const ErrorId MsgClientUser::CantEditType = {0x31222007, "%type% - can't edit this type of file!"};
const ErrorId MsgClientUser::NoMergeProgram = {
    0x30222008, "No merge program specified with $Z7MERGE or $MERGE."};
const ErrorId MsgClientUser::UnknownFlag = {0x30012003, "Unknown flag.  Try ? for help."};
// Takes the same four parameters as DiffChunks, under the same names.
const ErrorId MsgClientUser::NonTextDiff = {
    0x1422201c,
    "Non-text diff: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting"};
const ErrorId MsgClientUser::MustResolveManually = {0x10222012, "Must resolve manually."};
const ErrorId MsgClientUser::NonTextMerge = {0x10222013, "Non-text file merge."};
// The choices in parentheses are fixed text; only %mergeDefault% is filled in, hence a count of 1.
const ErrorId MsgClientUser::PromptAcceptSkip = {
    0x1122201a, "Accept (at/ay) Skip (s) Help (?) [%mergeDefault%]: "};
const ErrorId MsgClientUser::PromptAcceptEditSkip = {
    0x1122201b, "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [%mergeDefault%]: "};
const ErrorId MsgClientUser::DiffChunks = {
    0x14222014,
    "Diff chunks: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting"};
// Without a common base there is a single number to report, so this record takes one argument
// where DiffChunks takes four.
const ErrorId MsgClientUser::DiffChunksNoBase = {
    0x11222015, "Diff chunks: %chunks% between yours and theirs (no common base)"};
const ErrorId MsgClientUser::PromptMerge3 = {
    0x11222016, "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [%mergeDefault%]: "};
// Unlike the Prompt records, the confirmations show no default, so their argument count is 0.
const ErrorId MsgClientUser::ConfirmMarkers = {
    0x10222017, "There are still change markers: confirm accept (y/n)? "};
const ErrorId MsgClientUser::ConfirmAcceptMerged = {
    0x10222018, "Use 'ae' to indicate original edits: confirm accept merge (y/n)? "};
const ErrorId MsgClientUser::ConfirmOverride = {
    0x10222019, "This overrides your changes: confirm accept (y/n)? "};
