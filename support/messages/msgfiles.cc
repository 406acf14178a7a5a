// Catalog records of the file layer: files and their variants, paths, digests, chunk maps.
#include "support/messages/msgfiles.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgFiles::PathTooLong = {0x3321000c,
                                       "Filename '%filename%' is length %actual% which exceeds the "
                                       "internal length limit of %maxlen%."};
const ErrorId MsgFiles::RenameTempFailed = {0x31000588,
                                            "Rename of %file% to temporary name failed."};
const ErrorId MsgFiles::RenameMkdirFailed = {0x31000589,
                                             "Rename directory creation for %file% failed."};
const ErrorId MsgFiles::RenameRmdirFailed = {0x3100058a,
                                             "Rename directory removal for %file% failed."};
const ErrorId MsgFiles::RenameDirSearchFailed = {0x3100058b,
                                                 "Rename directory search for %dir% failed."};
const ErrorId MsgFiles::RenameDirNotEmpty = {0x3100058c,
                                             "Rename failed, directory %dir% not empty."};
const ErrorId MsgFiles::LockUnrecoverable = {0x3221056e,
                                             "Unrecoverable lock error '%file%' (%errmsg%)."};
const ErrorId MsgFiles::LockTooManyTries = {0x4121050c, "Too many trys to get lock %file%."};
const ErrorId MsgFiles::ChunkMapFormat = {
    0x43234c92, "Chunk map format error: '%source%', '%file%', '%error%'"};
const ErrorId MsgFiles::PathHasNul = {0x312107f0, "Filename '%filename%' contains a NUL byte."};
const ErrorId MsgFiles::DeflateEndFailed = {0x40210411, "DeflateEnd failed!"};
const ErrorId MsgFiles::GzipMagicWrong = {0x40210415, "Gzip magic header wrong!"};
const ErrorId MsgFiles::UnexpectedEof = {0x30000000, "Unexpected end of file"};
// Our own: a gzip member's trailer is checked, so a damaged or cut file is never taken as whole.
// Subsystem 1, subcode 1010.
const ErrorId MsgFiles::GzipTrailerWrong = {
    0x400007F2, "Gzip trailer does not match the data: bad checksum or length!"};
const ErrorId MsgFiles::TranslationFailed = {
    0x2204040e, "Translation of file content failed near line %arg%[ file %name%]"};
const ErrorId MsgFiles::PartialCharacter = {0x1004040d, "Partial character in translation"};
const ErrorId MsgFiles::AppleBadHeader = {0x30000000, "Bad AppleSingle/Double header."};
const ErrorId MsgFiles::AppleCorrupted = {0x30000000, "AppleSingle/Double corrupted."};
const ErrorId MsgFiles::ApplePrematureEnd = {0x30000000,
                                             "Premature end of AppleSingle/Double data."};
const ErrorId MsgFiles::AppleMissingHandler = {0x40000000, "Missing AppleSingle/Double handler."};
const ErrorId MsgFiles::AppleReadHeaderFailed = {0x30000000, "Unable to read AppleDouble Header."};
const ErrorId MsgFiles::AppleReadDataFailed = {0x30000000, "Unable to read AppleDouble Data."};
const ErrorId MsgFiles::AppleWriteHeaderFailed = {0x30000000,
                                                  "Unable to write AppleDouble Header."};
// Our own: a stream's entries must lie one after the other where its descriptors say, and every
// offset and length must fit its 32-bit field, so a damaged stream is refused before any of it is
// stored rather than split into the wrong pieces. Subsystem 1, subcodes 1020 to 1022.
const ErrorId MsgFiles::AppleEntryMisplaced = {
    0x330007FC,
    "AppleSingle/Double entry %id% starts at offset %offset%, not at %expected% where the entries "
    "before it end."};
const ErrorId MsgFiles::AppleEntryTooLarge = {
    0x310007FD,
    "AppleSingle/Double entry %id% does not fit in the 32-bit offsets and lengths of the format."};
const ErrorId MsgFiles::AppleEntryTwice = {0x310007FE,
                                           "AppleSingle/Double entry %id% appears more than once."};
