// Catalog records of the file layer: files and their variants, paths, digests, chunk maps.
#pragma once

#include "support/errorid.h"

// Records are appended at the end of the struct, each with its text in a comment above it.
struct MsgFiles {
  // "Filename '%filename%' is length %actual% which exceeds the internal length limit of %maxlen%."
  static const ErrorId PathTooLong;
  // "Rename of %file% to temporary name failed."
  static const ErrorId RenameTempFailed;
  // "Rename directory creation for %file% failed."
  static const ErrorId RenameMkdirFailed;
  // "Rename directory removal for %file% failed."
  static const ErrorId RenameRmdirFailed;
  // "Rename directory search for %dir% failed."
  static const ErrorId RenameDirSearchFailed;
  // "Rename failed, directory %dir% not empty."
  static const ErrorId RenameDirNotEmpty;
  // "Unrecoverable lock error '%file%' (%errmsg%)."
  static const ErrorId LockUnrecoverable;
  // "Too many trys to get lock %file%."
  static const ErrorId LockTooManyTries;
  // "Chunk map format error: '%source%', '%file%', '%error%'"
  static const ErrorId ChunkMapFormat;
  // "Filename '%filename%' contains a NUL byte."
  static const ErrorId PathHasNul;
  // "DeflateEnd failed!"
  static const ErrorId DeflateEndFailed;
  // "Gzip magic header wrong!"
  static const ErrorId GzipMagicWrong;
  // "Unexpected end of file"
  static const ErrorId UnexpectedEof;
  // "Gzip trailer does not match the data: bad checksum or length!"
  static const ErrorId GzipTrailerWrong;
  // "Translation of file content failed near line %arg%[ file %name%]"
  static const ErrorId TranslationFailed;
  // "Partial character in translation"
  static const ErrorId PartialCharacter;
  // "Bad AppleSingle/Double header."
  static const ErrorId AppleBadHeader;
  // "AppleSingle/Double corrupted."
  static const ErrorId AppleCorrupted;
  // "Premature end of AppleSingle/Double data."
  static const ErrorId ApplePrematureEnd;
  // "Missing AppleSingle/Double handler."
  static const ErrorId AppleMissingHandler;
  // "Unable to read AppleDouble Header."
  static const ErrorId AppleReadHeaderFailed;
  // "Unable to read AppleDouble Data."
  static const ErrorId AppleReadDataFailed;
  // "Unable to write AppleDouble Header."
  static const ErrorId AppleWriteHeaderFailed;
  // "AppleSingle/Double entry %id% starts at offset %offset%, not at %expected% where the entries
  // before it end."
  static const ErrorId AppleEntryMisplaced;
  // "AppleSingle/Double entry %id% does not fit in the 32-bit offsets and lengths of the format."
  static const ErrorId AppleEntryTooLarge;
  // "AppleSingle/Double entry %id% appears more than once."
  static const ErrorId AppleEntryTwice;
};
