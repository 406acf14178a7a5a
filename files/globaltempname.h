// Fresh names in the temporary directory for files that belong to no workspace: spill files, files
// handed to an external tool.
#pragma once

class FileSys;

// Sets the file's path to a fresh "t<pid>t<thread>t<n>.tmp" name in the temporary directory: the
// setting TEMP, else TMP, else TMPDIR, else "." (read through a new EnvSettings with the file's
// path charset, so the environment file and the registry may give it too). At most 10 names are
// tried; the first that names nothing (not even a dangling link) is kept, else the last one tried.
// FileSys::SetGlobalTempName is the way callers reach it.
void SetGlobalTempName(FileSys* file);
