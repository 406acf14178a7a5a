// The permitted-directories check: purely on path texts, with ".." refused outright so that no
// path can step out of a permitted directory by its text.
#include "files/permittedpaths.h"

#include <cstring>
#include <memory>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/hostinfo.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasDotDotComponent(const StrPtr& path) {
  const char* p = path.Text();
  const uint32_t n = path.Length();
  for (uint32_t i = 0; i + 2 <= n; ++i) {
    if (p[i] != '.' || p[i + 1] != '.') continue;
    if ((i == 0 || IsSeparator(p[i - 1])) && (i + 2 == n || IsSeparator(p[i + 2]))) return true;
  }
  return false;
}

}  // namespace

bool InsidePermittedPaths(FileSys* file, const StrPtr& list, EnvSettings* settings) {
  if (list.Length() == 0) return true;
  const StrPtr& path = *file->Path();
  if (HasDotDotComponent(path)) return false;

  StrBuf cwd;
  bool haveCwd = false;
  auto currentDir = [&]() -> bool {
    if (!haveCwd) haveCwd = HostInfo::GetCwd(&cwd, settings);
    return haveCwd;
  };

  std::unique_ptr<PathSys> tested = PathSys::MakeOwned();
  tested->SetPathCharset(file->pathCharset_);
  if (!FileSys::PathIsRelative(path)) {
    tested->Set(path);
  } else {
    if (!currentDir()) return false;
    tested->JoinLocal(cwd, path);
  }

  const char* p = list.Text();
  const char* end = p + list.Length();
  while (p < end) {
    const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
    const char* stop = semi ? semi : end;
    StrBuf entry(p, static_cast<uint32_t>(stop - p));
    p = stop + 1;
    if (entry.Length() == 0) continue;
    if (entry[0] == '.') {
      if (!currentDir()) continue;
      StrBuf joined(cwd);
      joined.Append(entry.Text() + 1, entry.Length() - 1);
      entry.Set(joined);
    }
    if (tested->IsUnder(entry)) return true;
  }
  return false;
}
