// FileSys's temporary names and directory trees: fresh names beside a file, directory scans, the
// creation of missing parents, tree removal and the walk that removes empty parents.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/globaltempname.h"
#include "files/pathsys.h"
#include "files/permittedpaths.h"
#include "platform/platform.h"
#include "support/error.h"
#include "support/lockedreplace.h"
#include "support/strarray.h"
#include "support/tunables.h"

// --- Temporary names and directories

namespace {

// The flags a fresh object would compute for path, for the length check of the directory walks.
bool PathTooLongForFreshObject(const StrPtr& path, Error* e) {
  FileIOBinary probe;
  probe.SetPathChecked(path, e);
  return e->Test();
}

// A new path object of the host's class stepping by charset.
std::unique_ptr<PathSys> MakePath(int charset, const StrPtr& text) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->SetPathCharset(charset);
  p->Set(text);
  return p;
}

}  // namespace

void FileSys::FormatTempName(char* buffer) { FormatTempFileName(buffer, kTempNameSize); }

void FileSys::SetGlobalTempName() { ::SetGlobalTempName(this); }

bool FileSys::InsidePermittedPaths(const StrPtr& list, EnvSettings* settings) {
  return ::InsidePermittedPaths(this, list, settings);
}

void FileSys::SetTempNameBeside(const char* path) {
  int tries = TunableTable::Value(kTuneFilesysMaketmp);
  if (tries < 1) tries = 1;
  for (int i = 0; i < tries; ++i) {
    char name[kTempNameSize];
    FormatTempName(name);
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, StrPtr(path));
    p->StepToParent(nullptr);
    StrBuf parent(*p);
    p->JoinLocal(parent, StrPtr(name));
    SetPath(*p);
    if (!(Stat() & (STAT_EXISTS | STAT_SYMLINK))) return;
  }
}

namespace {

FileSys::EntryKind KindOfEntry(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileSys::kEntryFile;
    case DT_DIR:
      return FileSys::kEntryDir;
    case DT_UNKNOWN:
      return FileSys::kEntryUnknown;
    default:
      return FileSys::kEntryOther;
  }
}

// The entries of the directory at path (none when it cannot be read), with the listing's kinds
// when kinds is given, in byte order of the names.
StrArray* ListDirectory(const StrBuf& path, std::vector<uint8_t>* kinds) {
  StrArray* out = new StrArray();
  if (kinds) kinds->clear();
  DIR* d = opendir(path.Text());
  if (!d) return out;
  std::vector<std::pair<std::string, uint8_t>> names;
  while (struct dirent* ent = readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name, KindOfEntry(ent->d_type));
  }
  closedir(d);
  // The system lists in hash order; byte order keeps walks and listings stable.
  std::sort(names.begin(), names.end());
  if (kinds) kinds->reserve(names.size());
  for (const auto& [n, kind] : names) {
    out->Add(StrPtr(n.data(), static_cast<uint32_t>(n.size())));
    if (kinds) kinds->push_back(kind);
  }
  return out;
}

}  // namespace

StrArray* FileSys::ScanDirectory(Error* e) {
  if (RefuseNulPath(e)) return new StrArray();
  return ListDirectory(path_, nullptr);
}

StrArray* FileSys::ScanDirectoryKinds(std::vector<uint8_t>* kinds, Error* e) {
  kinds->clear();
  if (RefuseNulPath(e)) return new StrArray();
  return ListDirectory(path_, kinds);
}

void FileSys::MakeParentDirs(const StrPtr& path, Error* e) {
  MakeParentDirsNoting(path, nullptr, e);
}

void FileSys::MakeParentDirsNoting(const StrPtr& path, StrArray* made, Error* e) {
  if (RefuseNulPath(path, e)) return;
  if (pathFlags_ == 0 && PathTooLongForFreshObject(path, e)) return;
  std::unique_ptr<PathSys> p = MakePath(pathCharset_, path);
  if (!p->StepToParent(nullptr) || p->Length() == 0) return;
  StrBuf parent(*p);
  struct stat st;
  // A link is left as it is. Anything else lstat sees is what stat would see (there is no link
  // to follow), so one look decides.
  if (lstat(parent.Text(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return;
    if (S_ISDIR(st.st_mode) && st.st_nlink > 0) return;
  }
  MakeParentDirsNoting(parent, made, e);
  if (e->Test()) return;
  if (mkdir(parent.Text(), 0777) != 0) {
    const int err = errno;
    if (stat(parent.Text(), &st) != 0 && err != EEXIST) e->SetOsError("mkdir", parent.Text(), err);
  } else if (made) {
    made->Add(parent);
  }
}

void FileSys::RemoveMadeDirs(const StrArray& made) {
  // A directory something else has been put in since is no longer only ours: rmdir leaves it.
  for (int i = made.Size() - 1; i >= 0; --i) ::rmdir(made.At(i)->Text());
}

namespace {

// Whether path names the process's working directory (the same directory, however spelled).
bool IsWorkingDirectory(const char* path) {
  struct stat here, there;
  return ::stat(".", &here) == 0 && ::stat(path, &there) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

// On this host a directory's own permissions decide whether its entries can be deleted: the owner
// gets write and search permission before the entries go.
void LetOwnerEmpty(const char* directory) {
  struct stat st;
  if (::lstat(directory, &st) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
    ::chmod(directory, (st.st_mode & 07777) | S_IRWXU);
}

// The path without separators at its end (a lone "/" stays).
StrBuf WithoutTrailingSeparators(const StrPtr& path) {
  uint32_t n = path.Length();
  while (n > 1 && path[n - 1] == platform::kDirSep) --n;
  return StrBuf(StrPtr(path.Text(), n));
}

}  // namespace

void FileSys::RemoveTree(const char* directory, Error* e) {
  std::unique_ptr<FileSys> f(MakeForType(TYPE_BINARY));
  if (!f) return;
  f->SetPath(StrPtr(directory));
  int st = f->Stat();
  if (!(st & STAT_EXISTS)) return;
  if (st & STAT_SYMLINK) {
    f->Unlink(e);
    return;
  }
  LetOwnerEmpty(directory);
  std::unique_ptr<StrArray> names(f->ScanDirectory(e));
  for (int i = 0; i < names->Size() && !e->Test(); ++i) {
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, StrPtr());
    p->JoinLocal(StrPtr(directory), *names->At(i));
    f->SetPath(*p);
    int est = f->Stat();
    if (est & STAT_SYMLINK)
      f->Unlink(e);
    else if (est & STAT_DIR)
      RemoveTree(p->Text(), e);
    else
      f->Unlink(e);
  }
  if (e->Test()) return;
  // The system this follows cannot remove a directory some process works in; this one can, and
  // would leave the process in a directory that no longer exists.
  int err = EBUSY;
  if (!IsWorkingDirectory(directory)) err = ::rmdir(directory) == 0 ? 0 : errno;
  // The argument is the system's text for the failure, as the C run-time's rmdir reports it.
  if (err != 0) e->SetOsError("rmdir", std::strerror(err), err);
}

// Walks up from the parent of path removing empty directories. It never removes the stop
// directory or anything that is not below it (a stop directory given with a trailing separator
// included), nor the working directory (with keepCwd_ as the text compares, and always as the same
// directory: removing it would strand the process), nor a linked directory.
void FileSys::RemoveEmptyParents(const StrPtr& path, Error* e) {
  if (RefuseNulPath(path, e)) return;
  const StrBuf stop = WithoutTrailingSeparators(stopDir_);
  StrBuf current(path);
  for (;;) {
    if (pathFlags_ == 0 && PathTooLongForFreshObject(current, e)) return;
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, current);
    if (!p->StepToParent(nullptr) || p->Length() == 0) return;
    StrBuf q(*p);
    if (keepCwd_) {
      char cwd[2048];
      if (!getcwd(cwd, sizeof cwd)) {
        e->SetOsError("getcwd", std::strerror(errno));
        return;
      }
      if (q.CompareByCaseMode(StrPtr(cwd)) == 0) return;
    }
    if (stop.Length()) {
      if (WithoutTrailingSeparators(q).CompareByCaseMode(stop) == 0) return;
      // Above or beside the stop directory. (A relative path and an absolute stop directory cannot
      // be compared as texts; there only equality stops the walk.)
      if (PathIsRelative(q) == PathIsRelative(stop) && !p->IsUnder(stop)) return;
    }
    struct stat st;
    // A linked directory is never removed.
    if (lstat(q.Text(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (IsWorkingDirectory(q.Text())) return;
    if (rmdir(q.Text()) != 0) {
      // A directory that holds nothing but the Finder's .DS_Store counts as empty.
      std::unique_ptr<FileSys> probe(MakeForType(TYPE_BINARY));
      if (!probe) return;
      probe->SetPath(q);
      std::unique_ptr<StrArray> names(probe->ScanDirectory(e));
      if (names->Size() != 1 || *names->At(0) != ".DS_Store") return;
      std::unique_ptr<PathSys> ds = MakePath(pathCharset_, StrPtr());
      ds->JoinLocal(q, StrPtr(".DS_Store"));
      probe->SetPath(*ds);
      probe->Unlink(nullptr);
      if (rmdir(q.Text()) != 0) return;
    }
    current.Set(q);
  }
}
