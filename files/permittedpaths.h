// The check of a file's path against a client's list of permitted directories.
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
