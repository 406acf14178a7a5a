// The diff a client user shows for two files: the lines of their diff when both are text, else one
// line saying that they differ. The script bindings share it so that both show the same thing.
#pragma once

#include <vector>

#include "support/strbuf.h"

class Error;
class FileSys;

// The line shown for two files that differ and are not both text.
inline constexpr char kFilesDifferLine[] = "(... files differ ...)";

// Whether file is of a text kind (text, unicode, utf16, utf8), which is diffed line by line.
bool DiffableAsText(const FileSys* file);

// Appends to lines what a user is shown for left against right under diffFlags (the flags text as
// the server sends it, e.g. "u" or "c3"). Text files: the diff, written to a fresh temporary file
// (in the directory TEMP, TMP or TMPDIR names) and read back line by line, without the line ends.
// Other files: kFilesDifferLine when their contents differ, nothing when they are the same. A
// failure (a file that cannot be read, a temporary file that cannot be written or read) stays in e
// and may leave lines holding what was read before it; the temporary file is gone on every path.
void DiffToLines(FileSys* left, FileSys* right, const char* diffFlags, std::vector<StrBuf>* lines,
                 Error* e);
