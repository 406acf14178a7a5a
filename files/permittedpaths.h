// The check of a file's path against a client's list of permitted directories: by its text, and by
// where the links on its way lead.
#pragma once

#include "support/strbuf.h"

class EnvSettings;
class FileSys;

// Whether the file's path lies under one of the directories of list (entries separated by ';',
// empty entries skipped). An empty list permits everything. A path with ".." as a whole component
// (at its start or after '/' or '\') is never permitted. A relative path is taken below the current
// directory as the settings give it (HostInfo::GetCwd with settings, or a temporary EnvSettings
// when null); so is an entry beginning with '.', which means the current directory followed by the
// rest of the entry after its first byte. "Under" is PathSys::IsUnder of the host's path class: a
// directory holds itself and what lies below it, component by component. No file is looked at.
// FileSys::InsidePermittedPaths is the way callers reach it.
bool InsidePermittedPaths(FileSys* file, const StrPtr& list, EnvSettings* settings = nullptr);

// Whether the file's path, read as InsidePermittedPaths reads it, still lies under one of the
// directories of list once the symbolic links on its way are followed. An empty list permits
// everything; a path with a ".." component is never permitted.
//
// What is resolved is the deepest part of the path that exists: the directories an operation on
// the path walks through, and with throughFinalLink the path itself (for an operation that reads
// through a link at the path; without it a link there is what the operation acts on, so where it
// points does not matter). Its real path must lie under the real path of an entry (an entry may
// itself be reached through a link). A part that cannot be walked (missing, not a directory, no
// search permission, a name too long) is left unresolved, since no operation can walk it either.
//
// Where the kernel has beneath-resolution (platform/beneath.h) the common case takes one lookup
// below the entry; a lookup it refuses (an absolute link, a link to another entry) is decided by
// the real paths. Like every check made before the operation, it holds for the moment it is made.
bool ResolvesInsidePermittedPaths(FileSys* file, const StrPtr& list, bool throughFinalLink,
                                  EnvSettings* settings = nullptr);
