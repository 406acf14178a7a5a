// The deletes and renames of the host's files: both retry sys.rename.max times, sys.rename.wait ms
// apart; a rename replaces its target in one step, moves across file systems by copying, and takes
// the nested-path route when one path lies inside the other.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "files/fileio.h"
#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiounicode.h"
#include "files/pathsys.h"
#include "platform/platform.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/strarray.h"
#include "support/tunables.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int RenameMax() { return TunableTable::Value(kTuneSysRenameMax); }
int RenameWait() { return TunableTable::Value(kTuneSysRenameWait); }

// Same length and equal under the process case mode.
bool SamePath(const StrPtr& a, const StrPtr& b) {
  return a.Length() == b.Length() && a.CompareByCaseMode(b) == 0;
}

bool Contains(const StrPtr& hay, const StrPtr& needle) {
  return hay.View().find(needle.View()) != std::string_view::npos;
}

int SystemRename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

FileIO::RenameCall g_rename_call = &SystemRename;

// One rename through the replaceable call, with the flag RENAME_NOREPLACE unless replace. A file
// system that cannot honour that flag (EINVAL) gets a plain rename after a look for the target.
// 0, or the error code.
int RenameOnce(const char* from, const char* to, bool replace) {
  if (g_rename_call(from, to, replace ? 0u : RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL || replace) return err;
  struct stat st;
  if (::lstat(to, &st) == 0) return EEXIST;
  return g_rename_call(from, to, 0) == 0 ? 0 : errno;
}

// A fresh name in the directory of path, for a copy that is renamed into place.
std::string TempPathBeside(const char* path) {
  std::string dir(path);
  size_t cut = dir.rfind(platform::kDirSep);
  dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
  char name[FileSys::kTempNameSize];
  FileSys::FormatTempName(name);
  return dir + name;
}

// Copies the regular file from into the new file out; 0, or an errno.
int CopyBytes(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// The rename across file systems: the file (or link) is made again under a temporary name beside
// the target, renamed into place, and then the source is deleted. Directories are not moved this
// way. 0, or the error code; on failure no temporary file is left and the source is kept.
int MoveAcross(const char* from, const char* to, bool replace) {
  struct stat st;
  if (::lstat(from, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EXDEV;
  const std::string temp = TempPathBeside(to);
  int err = 0;
  if (S_ISLNK(st.st_mode)) {
    StrBuf target;
    if (int rc = FileIO::ReadLinkPath(from, &target)) return rc;
    if (::symlink(target.Text(), temp.c_str()) != 0) return errno;
  } else {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
      err = errno;
      ::close(in);
      return err;
    }
    err = CopyBytes(in, out);
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (!err) {
      // The copy keeps the source's times, as a move would.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    }
  }
  if (!err) err = RenameOnce(temp.c_str(), to, replace);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  if (::unlink(from) != 0) {
    err = errno;
    // The source stays; a target that did not exist before is taken away again, so the move
    // either happened or did not.
    if (!replace) ::unlink(to);
    return err;
  }
  return 0;
}

std::unique_ptr<PathSys> MakePath(int charset) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->SetPathCharset(charset);
  return p;
}

}  // namespace

// --- Deletes

int FileIO::UnlinkPath(const char* path) {
  for (;;) {
    if (::unlink(path) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The file's own write permission plays no part in deleting it here, so unlike a system with a
// read-only attribute nothing is changed first: a chmod would follow a link and change its target.
void FileIO::Unlink(Error* e) {
  if (path_.Length() == 0 || RefuseNulPath(e && !e->Test() ? e : nullptr)) return;
  int err = UnlinkPath(path_.Text());
  if (err == 0) return;
  if (err == EACCES) {
    const int tries = RenameMax();
    for (int i = 0; i < tries; ++i) {
      SleepMs(RenameWait());
      err = UnlinkPath(path_.Text());
      if (err == 0) return;
      if (err != EACCES) break;
    }
  }
  if (e && !e->Test()) e->SetOsError("unlink", path_.Text(), err);
}

void FileIO::UnlinkOnce(Error* e) {
  if (path_.Length() == 0 || RefuseNulPath(e && !e->Test() ? e : nullptr)) return;
  const int err = UnlinkPath(path_.Text());
  if (err != 0 && e && !e->Test()) e->SetOsError("unlink", path_.Text(), err);
}

// --- Renames

int FileIO::RenamePath(const char* from, const char* to, bool replace) {
  const int err = RenameOnce(from, to, replace);
  return err == EXDEV ? MoveAcross(from, to, replace) : err;
}

FileIO::RenameCall FileIO::SetRenameCall(RenameCall call) {
  RenameCall old = g_rename_call;
  g_rename_call = call ? call : &SystemRename;
  return old;
}

int FileIO::RenameRaw(const StrPtr& from, const StrPtr& to, FileSys*) {
  return RenamePath(from.Text(), to.Text());
}

bool FileIO::DirHasOtherContent(const StrPtr& d, StrArray* names, Error* e) {
  if (!names || names->Size() == 0) return false;
  if (names->Size() >= 2) return true;
  std::unique_ptr<PathSys> p = MakePath(pathCharset_);
  p->JoinLocal(d, *names->At(0));
  FileIOBinary sub;
  sub.SetPath(*p);
  if (!(sub.Stat() & STAT_DIR)) return false;
  std::unique_ptr<StrArray> inner(sub.ScanDirectory(e));
  if (e->Test()) return true;
  return DirHasOtherContent(*p, inner.get(), e);
}

void FileIO::RenameAwayToTemp(StrBuf* tempPath, FileSys* target, Error* e) {
  const StrPtr& to = *target->Path();
  // Only when this path is a directory prefix of the target's: the file must make way for a
  // directory of its own name.
  if (path_.Length() >= to.Length() || to[path_.Length()] != platform::kDirSep ||
      std::memcmp(to.Text(), path_.Text(), path_.Length()) != 0)
    return;
  char name[kTempNameSize];
  FormatTempName(name);
  tempPath->Append(name);
  if (RenameRaw(path_, *tempPath, target) != 0) {
    e->Set(MsgFiles::RenameTempFailed).AddArg(*tempPath);
    return;
  }
  MakeParentDirs(to, e);
  if (e->Test()) e->Set(MsgFiles::RenameMkdirFailed).AddArg(path_);
}

void FileIO::RenameFromTemp(StrBuf* tempPath, FileSys* target, Error* e) {
  const StrBuf to(*target->Path());
  if (!(target->Stat() & STAT_DIR) || !Contains(path_, to)) return;
  std::unique_ptr<StrArray> names(target->ScanDirectory(e));
  bool other = DirHasOtherContent(to, names.get(), e);
  if (e->Test()) {
    e->Set(MsgFiles::RenameDirSearchFailed).AddArg(to);
    return;
  }
  if (other) {
    e->Set(MsgFiles::RenameDirNotEmpty).AddArg(to);
    return;
  }
  char name[kTempNameSize];
  FormatTempName(name);
  tempPath->Set(to);
  tempPath->Append(name);
  if (RenameRaw(path_, *tempPath, target) != 0) {
    e->Set(MsgFiles::RenameTempFailed).AddArg(*tempPath);
    return;
  }
  RemoveEmptyParents(path_, e);
  if (e->Test()) e->Set(MsgFiles::RenameRmdirFailed).AddArg(path_);
}

namespace {

// Whether f is of a variant whose Chmod is FileIO's own, so that a rename may leave the file's
// mode to the target's Chmod. A variant that overrides Chmod (links, the Apple pair, which set
// modes of their own) must not be listed here; one that is not listed takes the general route.
bool KeepsPlainChmod(const FileSys& f) {
  const std::type_info& type = typeid(f);
  return type == typeid(FileIOBinary) || type == typeid(FileIOResource) ||
         type == typeid(FileIOCompress) || type == typeid(FileIOBuffer) ||
         type == typeid(FileIOUnicode) || type == typeid(FileIOUTF16) ||
         type == typeid(FileIOUTF8) || type == typeid(FileIOAppend);
}

bool IsRealDirectory(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void FileIO::PutBackFromTemp(const StrBuf& tempPath) {
  // Nothing was moved when the move aside itself failed: the file is still at its own path.
  struct stat st;
  if (tempPath == path_ || ::lstat(tempPath.Text(), &st) != 0) return;
  Error ignored;
  MakeParentDirs(path_, &ignored);
  if (RenamePath(tempPath.Text(), path_.Text()) == 0) return;
  path_.Set(tempPath);
}

// The system this follows cannot rename onto an existing file, so the target is deleted first and
// the rename then never replaces. Here a file is renamed over the target in one step instead: the
// outcome is the same, but when the rename fails the target is still there. Where the two paths
// name the same file under the case mode nothing is deleted and nothing replaced ("A" onto "a"
// must not overwrite "a"), and a directory, which a file-system rename could put in place of an
// empty directory, keeps the delete-first route.
//
// The source is first made writable. Here only a directory needs that to be moved, so for a regular
// file of this process's user (whose mode change could not be refused), between two objects of the
// variants whose Chmod is FileIO's (KeepsPlainChmod), the writable mode is only worked out, and the
// rename tried at once: when it works the target's Chmod sets the mode the file keeps, in one
// change or none when the file has it already; when it fails the source is made writable then and
// the rename goes on as below. The outcome and the reports are those of making it writable first.
void FileIO::Rename(FileSys* target, Error* e) {
  if (RefuseNulPath(e) || RefuseNulPath(*target->Path(), e)) return;
  const StrBuf to(*target->Path());
  const bool samePath = SamePath(path_, to);
  FileIO* const plainTarget =
      KeepsPlainChmod(*this) && KeepsPlainChmod(*target) ? static_cast<FileIO*>(target) : nullptr;
  struct stat source;
  int err = 0;
  bool triedAlready = false;
  if (!samePath && plainTarget && ::lstat(path_.Text(), &source) == 0 && S_ISREG(source.st_mode) &&
      source.st_uid == ::geteuid()) {
    ChmodShortcut writable;
    writable.fileMode = source.st_mode;
    writable.defer = true;
    chmodShortcut_ = &writable;
    Chmod(PERM_RW, e);
    chmodShortcut_ = nullptr;
    if (e->Test()) return;
    err = RenameOnce(path_.Text(), to.Text(), true);
    if (err == 0) {
      target->perms_ = perms_;
      ChmodShortcut moved;
      moved.fileMode = source.st_mode;
      plainTarget->chmodShortcut_ = &moved;
      target->Chmod(target->perms_, e);
      plainTarget->chmodShortcut_ = nullptr;
      // A target whose Chmod sets no mode leaves the file writable, as making it so first would.
      if (writable.reached && !moved.reached && (source.st_mode & 07777) != writable.mode &&
          ::chmod(to.Text(), writable.mode) != 0)
        e->SetOsError("chmod", to.Text(), errno);
      ClearDeleteOnClose();
      return;
    }
    // Nothing moved: the source is made writable now, as it would have been before.
    if (writable.reached && ::chmod(path_.Text(), writable.mode) != 0) {
      e->SetOsError("chmod", path_.Text(), errno);
      return;
    }
    triedAlready = true;
  } else {
    Chmod(PERM_RW, e);
    if (e->Test()) return;
  }
  const bool wasWritable = (target->Stat() & STAT_WRITABLE) != 0;
  struct stat targetBefore;
  const bool targetExisted = ::lstat(to.Text(), &targetBefore) == 0;
  const bool replace = !samePath && (triedAlready || !IsRealDirectory(path_.Text()));
  if (!samePath && !replace) target->Unlink(nullptr);

  // A file renamed onto its own path stays where it is.
  if (triedAlready)
    err = err == EXDEV ? MoveAcross(path_.Text(), to.Text(), replace) : err;
  else
    err = path_ == to ? 0 : RenamePath(path_.Text(), to.Text(), replace);
  StrBuf tempPath(path_);
  if (err != 0 && (Contains(path_, to) || Contains(to, path_))) {
    RenameAwayToTemp(&tempPath, target, e);
    if (!e->Test()) RenameFromTemp(&tempPath, target, e);
    if (e->Test()) {
      PutBackFromTemp(tempPath);
      return;
    }
    err = RenamePath(tempPath.Text(), to.Text(), replace);
  }
  const int tries = RenameMax();
  for (int i = 0; err != 0 && i < tries; ++i) {
    SleepMs(RenameWait());
    if (!samePath && !replace) target->Unlink(nullptr);
    err = RenamePath(tempPath.Text(), to.Text(), replace);
  }
  if (err != 0) {
    PutBackFromTemp(tempPath);
    StrBuf what;
    what << "failed to rename " << to << " after " << tries << " attempts";
    e->SetOsError("rename", what.Text(), err);
    target->perms_ = wasWritable ? PERM_RW : PERM_RO;
    // The target keeps what it had. Its exact mode is put back rather than a permission kind,
    // which would also change its execute bits (or a directory's search bits) and those of group
    // and other.
    struct stat targetNow;
    if (targetExisted && !S_ISLNK(targetBefore.st_mode) && ::lstat(to.Text(), &targetNow) == 0 &&
        (targetNow.st_mode & 07777) != (targetBefore.st_mode & 07777))
      ::chmod(to.Text(), targetBefore.st_mode & 07777);
    return;
  }
  target->perms_ = perms_;
  target->Chmod(target->perms_, e);
  ClearDeleteOnClose();
}
