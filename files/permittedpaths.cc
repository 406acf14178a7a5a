// The permitted-directories check: first on path texts, with ".." refused outright so that no path
// can step out of a permitted directory by its text; then on what the links on the way resolve to,
// so that no link can lead out either.
#include "files/permittedpaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "platform/beneath.h"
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

// The file's path as the check reads it (below the working directory when relative) and the list's
// entries (an entry beginning with '.' below the working directory). False when a relative path
// has no working directory to lie below.
bool ReadPathAndList(FileSys* file, const StrPtr& list, EnvSettings* settings, PathSys* tested,
                     std::vector<StrBuf>* entries) {
  StrBuf cwd;
  bool haveCwd = false;
  bool cwdRead = false;
  auto currentDir = [&]() -> bool {
    if (!cwdRead) {
      haveCwd = HostInfo::GetCwd(&cwd, settings);
      cwdRead = true;
    }
    return haveCwd;
  };

  const StrPtr& path = *file->Path();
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
    entries->push_back(entry);
  }
  return true;
}

// The errors of a lookup that stops at a part no operation could walk through either.
bool Unwalkable(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG;
}

// Cuts the last component off path; false when nothing is left to cut.
bool CutLast(StrBuf* path, StrBuf* last) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->Set(*path);
  if (!p->StepToParent(last)) return false;
  path->Set(*p);
  if (last) {
    while (last->Length() && (*last)[last->Length() - 1] == '/')
      last->SetLength(last->Length() - 1);
    last->PutTerminator();
  }
  return true;
}

enum class Beneath { kInside, kUndecided };

// The deepest existing part of target looked up below entry by the kernel, which refuses every way
// out. kUndecided when the lookup left the entry (which a link back inside also does), the entry
// cannot be opened, or the call is missing.
Beneath LookUpBeneath(const StrBuf& entry, const StrBuf& target) {
  std::unique_ptr<PathSys> t = PathSys::MakeOwned();
  t->Set(target);
  StrBuf rel;
  if (!t->ToCanonical(entry, &rel)) return Beneath::kUndecided;
  while (rel.Length() && rel[0] == '/') rel.Set(StrPtr(rel.Text() + 1, rel.Length() - 1));
  const int rootFd = ::open(entry.Text(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Beneath::kUndecided;
  Beneath result = Beneath::kUndecided;
  for (;;) {
    if (rel.Length() == 0) {
      result = Beneath::kInside;
      break;
    }
    int err = 0;
    const int fd = platform::OpenBeneath(rootFd, rel.Text(), O_PATH, &err);
    if (fd >= 0) {
      ::close(fd);
      result = Beneath::kInside;
      break;
    }
    if (!Unwalkable(err)) break;
    if (!CutLast(&rel, nullptr)) rel.Clear();
  }
  ::close(rootFd);
  return result;
}

// The real path of the deepest existing part of path, with the rest of the text after it. False
// when even that cannot be found.
bool RealPathOfDeepest(const StrBuf& path, StrBuf* out) {
  StrBuf at(path);
  StrBuf rest;
  for (;;) {
    if (char* real = ::realpath(at.Text(), nullptr)) {
      out->Set(real);
      std::free(real);
      if (rest.Length()) {
        if (out->Length() == 0 || (*out)[out->Length() - 1] != '/') out->AppendChar('/');
        out->Append(rest);
      }
      return true;
    }
    // A loop is no way out: nothing can walk it.
    if (!Unwalkable(errno) && errno != ELOOP) return false;
    StrBuf last;
    if (!CutLast(&at, &last) || at.Length() == 0) return false;
    if (rest.Length()) {
      last.AppendChar('/');
      last.Append(rest);
    }
    rest.Set(last);
  }
}

}  // namespace

bool InsidePermittedPaths(FileSys* file, const StrPtr& list, EnvSettings* settings) {
  if (list.Length() == 0) return true;
  if (HasDotDotComponent(*file->Path())) return false;
  std::unique_ptr<PathSys> tested = PathSys::MakeOwned();
  std::vector<StrBuf> entries;
  if (!ReadPathAndList(file, list, settings, tested.get(), &entries)) return false;
  for (const StrBuf& entry : entries)
    if (tested->IsUnder(entry)) return true;
  return false;
}

bool ResolvesInsidePermittedPaths(FileSys* file, const StrPtr& list, bool throughFinalLink,
                                  EnvSettings* settings) {
  if (list.Length() == 0) return true;
  if (HasDotDotComponent(*file->Path())) return false;
  std::unique_ptr<PathSys> tested = PathSys::MakeOwned();
  std::vector<StrBuf> entries;
  if (!ReadPathAndList(file, list, settings, tested.get(), &entries)) return false;

  StrBuf target(*tested);
  if (!throughFinalLink) CutLast(&target, nullptr);

  for (const StrBuf& entry : entries)
    if (tested->IsUnder(entry) && LookUpBeneath(entry, target) == Beneath::kInside) return true;

  StrBuf realTarget;
  if (!RealPathOfDeepest(target, &realTarget)) return false;
  std::unique_ptr<PathSys> real = PathSys::MakeOwned();
  real->Set(realTarget);
  for (const StrBuf& entry : entries) {
    StrBuf realEntry;
    if (RealPathOfDeepest(entry, &realEntry) && real->IsUnder(realEntry)) return true;
  }
  return false;
}
