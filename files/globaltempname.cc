// Temporary names in the temporary directory.
#include "files/globaltempname.h"

#include <memory>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/envsettings.h"

namespace {
// A fixed count, unlike the names beside a file (filesys.maketmp).
constexpr int kTries = 10;
}  // namespace

void SetGlobalTempName(FileSys* file) {
  EnvSettings settings;
  settings.SetCharSet(file->pathCharset_);
  StrBuf dir(".");
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (const char* v = settings.Get(name)) {
      dir.Set(v);
      break;
    }
  }
  std::unique_ptr<PathSys> path = PathSys::MakeOwned();
  path->SetPathCharset(file->pathCharset_);
  for (int i = 0; i < kTries; ++i) {
    char name[FileSys::kTempNameSize];
    FileSys::FormatTempName(name);
    path->JoinLocal(dir, StrPtr(name));
    file->SetPath(*path);
    if (!(file->Stat() & (STAT_EXISTS | STAT_SYMLINK))) return;
  }
}
