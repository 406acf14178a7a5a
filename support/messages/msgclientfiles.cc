// Catalog records of the client's file services.
#include "support/messages/msgclientfiles.h"

// Constant records pair a numeric code with a message text. In 0x310023A0 the 3 is the severity,
// the 1 counts the distinct variables, and 23A0 packs subsystem 8 (8 << 10 = 0x2000) with subcode
// 0x3A0.
const ErrorId MsgClientFiles::ProtectedFile = {
    0x310023A0, "File %clientFile% is protected by 'Z7_SYSTEMIGNORE'"};
const ErrorId MsgClientFiles::NotPermittedPath = {
    0x320023A1, "File %clientFile% is not inside permitted filesystem path %clientPath%"};
const ErrorId MsgClientFiles::ModifiedFile = {0x320023A2, "Can't %action% modified file %file%"};
const ErrorId MsgClientFiles::ClobberWritable = {0x310023A3, "Can't clobber writable file %file%"};
const ErrorId MsgClientFiles::CantMakeDirectory = {0x310023A4, "can't create directory for %file%"};
// Arguments fill the variables in text order, so reordering the two digests here would swap them
// in the output.
const ErrorId MsgClientFiles::CorruptedTransfer = {
    0x330023A5,
    "%clientFile% corrupted during transfer (or bad on the server) %clientDigest% vs "
    "%serverDigest%"};
const ErrorId MsgClientFiles::NotRegularFile = {
    0x310023A6, "Can't write %file%: it is neither a regular file, a link nor a directory"};
const ErrorId MsgClientFiles::CantReceiveFile = {0x310023A7, "Can't receive file %clientFile%"};
