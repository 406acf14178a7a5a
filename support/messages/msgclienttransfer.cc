// Catalog records of sending files, receiving them in chunks and the parallel transfer.
#include "support/messages/msgclienttransfer.h"

// The code reads as severity 3, four arguments and generic code 00, then 0x23D0, whose upper six
// bits give subsystem 8 and lower ten subcode 0x3D0. The four arguments are %hash%, %clientFile%,
// %size% and %expected%.
const ErrorId MsgClientTransfer::ChunkLengthMismatch = {
    0x340023D0,
    "Chunk %hash% of %clientFile% is %size% bytes long; the server's chunk map gives %expected%."};
const ErrorId MsgClientTransfer::ChunkMapIncomplete = {
    0x330023D1, "Chunk map %handle% arrived incomplete: %received% of %count% pieces."};
const ErrorId MsgClientTransfer::TaskNotStarted = {
    0x310023D2, "Parallel transfer task %task% could not be started."};
const ErrorId MsgClientTransfer::CantReadFile = {0x310023D3, "Can't read %clientFile% to send it."};
const ErrorId MsgClientTransfer::ChunkReadShort = {0x310023D4,
                                                   "%clientFile% changed while it was being sent."};
