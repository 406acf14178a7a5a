// Catalog records of the client's workspace inspection services and the alternate-sync agent.
#include "support/messages/msgclientinspect.h"

// Constant records give the workspace checks and the AltSync exchange their failure texts, under
// subsystem 8 with subcodes 0x3C0 to 0x3CF. The catalog test compares the second hex digit with
// the distinct variable names, so adding or dropping a %name% changes the code as well.
const ErrorId MsgClientInspect::DirNotEmpty = {0x310023C0, "Directory %directory% is not empty."};
// The text names %directory% twice but it counts once, so the code carries 2: the file first, then
// the directory.
const ErrorId MsgClientInspect::CantRevertMove = {
    0x320023C1,
    "Can't revert moved file %file%\nsince the original file %directory%\nis now a directory which "
    "contains more than just the moved file.\nRemove all files from %directory% and try again."};
const ErrorId MsgClientInspect::SymlinkOnPath = {
    0x320023C2, "%file% - symlink at '%dir%', file can't be added."};
// Same wording as MsgClient::FileTypeCantAdd, but that record has severity 1 and this one 3; the
// codes tell them apart.
const ErrorId MsgClientInspect::CantAdd = {0x320023C3, "%file% - %type% file can't be added."};
const ErrorId MsgClientInspect::NoSuchFile = {0x310023C4, "%file% - file does not exist."};
const ErrorId MsgClientInspect::CantOverwrite = {0x310023C5,
                                                 "%file% - can't overwrite existing file."};
// The one record here with severity 2 instead of 3. Its three arguments are the path, then the
// source and target character sets.
const ErrorId MsgClientInspect::TranslationFailed = {
    0x230023C6,
    "Translation of %path% from %charset1% to %charset2% failed -- correct before proceeding."};
const ErrorId MsgClientInspect::OpenFailed = {0x300023C7, "Error opening file."};
const ErrorId MsgClientInspect::AltSyncStart = {0x300023C8,
                                                "AltSync Error: Failed to start AltSync agent."};
const ErrorId MsgClientInspect::AltSyncBadJson = {0x310023C9,
                                                  "AltSync Error: Invalid JSON response: %blob%"};
const ErrorId MsgClientInspect::AltSyncNoResult = {
    0x310023CA, "AltSync Error: JSON response missing 'result' key: %blob%"};
const ErrorId MsgClientInspect::AltSyncBadResult = {
    0x310023CB, "AltSync Error: JSON response contains invalid 'result' value: %blob%"};
const ErrorId MsgClientInspect::AltSyncError = {0x310023CC, "AltSync Error: %err%"};
const ErrorId MsgClientInspect::AltSyncNoPass = {
    0x310023CD, "AltSync Error: Cannot passthrough AltSync command: %cmd%"};
const ErrorId MsgClientInspect::AltSyncTimeout = {
    0x310023CE, "AltSync Error: the agent did not answer within %seconds% seconds"};
const ErrorId MsgClientInspect::AltSyncTooLong = {
    0x310023CF, "AltSync Error: the agent's reply is longer than %max% bytes"};
