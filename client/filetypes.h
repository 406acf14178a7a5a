// The two ways client and server name file types: the short code the server puts in a file
// service's "type" variable, read into a FileSysType word, and the type name the client reports
// for a file it adds, chosen by what the server's file-type level can record.
#pragma once

#include <cstdint>

class Error;
class FileSys;
class StrPtr;

// Reads a type code of up to three characters (base type, line-ending mode, compression flag;
// missing ones count as 0, no code at all is text) into a FileSysType word. Always returns a
// usable word: a code longer than three characters, a line-ending value above 4 or a compression
// value above 1 add a fatal message to e, and the word is made of what could be read (callers
// talking to older servers clear the Error and go on with it).
uint32_t ParseFileType(const StrPtr* code, Error* e);

// The type name to report to the server for a file detected as `word`, given the server's
// file-type level (-1 before the server said). Returns null when the file cannot be added. A
// substituted name is reported as an info message on e naming the file's path; the caller decides
// whether to show it. type2, forceType and type3 are the server's values of those variables, or
// null. The result points at static text or into *forceType, so it lives as long as that does.
const char* FileTypeNameForAdd(FileSys* file, uint32_t word, int level, bool compress,
                               const StrPtr* type2, const StrPtr* forceType, const StrPtr* type3,
                               Error* e);
