// The path-level operations of the host's files: status, times, permissions, truncation, deletes,
// renames (with the route for nested paths) and extended attributes.
#include "files/fileio.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "files/fileiobinary.h"
#include "files/pathsys.h"
#include "platform/platform.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/strarray.h"
#include "support/strbufdict.h"
#include "support/tunables.h"

namespace {

constexpr const char kXattrPrefix[] = "user.";
constexpr size_t kXattrPrefixLength = sizeof kXattrPrefix - 1;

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
int RenameOnce(const char* from, const char* to, bool replace) {
  int rc = g_rename_call(from, to, replace ? 0u : RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL && !replace) {
    struct stat st;
    if (::lstat(to, &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    rc = g_rename_call(from, to, 0);
  }
  return rc;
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
// way. 0, or -1 with errno set; on failure no temporary file is left and the source is kept.
int MoveAcross(const char* from, const char* to, bool replace) {
  struct stat st;
  if (::lstat(from, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = EXDEV;
    return -1;
  }
  const std::string temp = TempPathBeside(to);
  int err = 0;
  if (S_ISLNK(st.st_mode)) {
    StrBuf target;
    if (FileIO::ReadLinkPath(from, &target) < 0 || ::symlink(target.Text(), temp.c_str()) != 0)
      return -1;
  } else {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
      err = errno;
      ::close(in);
      errno = err;
      return -1;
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
  if (!err && RenameOnce(temp.c_str(), to, replace) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    errno = err;
    return -1;
  }
  if (::unlink(from) != 0) {
    err = errno;
    // The source stays; a target that did not exist before is taken away again, so the move
    // either happened or did not.
    if (!replace) ::unlink(to);
    errno = err;
    return -1;
  }
  return 0;
}

std::unique_ptr<PathSys> MakePath(int charset) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->SetPathCharset(charset);
  return p;
}

}  // namespace

FileIO::FileIO() {
  // The mask is read once per process, at the first file object of the host.
  CreationMask();
}

FileIO::~FileIO() = default;

// --- Status and times
// -------------------------------------------------------------------------------

int FileIO::Stat() {
  int bits = 0;
  struct stat st;
  if (SymlinksSupported() && ::lstat(path_.Text(), &st) == 0 && S_ISLNK(st.st_mode))
    bits |= STAT_SYMLINK;
  // stat follows the link the way the kernel resolves it, relative targets against the link's own
  // directory.
  if (::stat(path_.Text(), &st) != 0) return bits;
  bits |= STAT_EXISTS;
  if (st.st_mode & S_IWUSR) bits |= STAT_WRITABLE;
  if (st.st_mode & S_IXUSR) bits |= STAT_EXEC;
  if (S_ISDIR(st.st_mode)) bits |= STAT_DIR;
  if (!S_ISREG(st.st_mode)) bits |= STAT_SPECIAL;
  if (st.st_size == 0) bits |= STAT_EMPTY;
  return bits;
}

int64_t FileIO::StatModeTime() {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0) return -1;
  return PreciseTime::ToLocal(st.st_mtim.tv_sec);
}

int64_t FileIO::StatAccessTime() {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0) return -1;
  return PreciseTime::ToLocal(st.st_atim.tv_sec);
}

PreciseTime FileIO::StatModeTimeHP() {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0) return pathFlags_ ? PreciseTime(0, 0) : PreciseTime(-1, 0);
  // The file times of the system this follows carry milliseconds; keep the same precision.
  uint32_t ns = static_cast<uint32_t>(st.st_mtim.tv_nsec / 1000000 * 1000000);
  return PreciseTime(PreciseTime::ToLocal(st.st_mtim.tv_sec), ns);
}

namespace {

// Sets only the last-write time; 0, or -1 with errno set.
int SetWriteTime(const char* path, int64_t seconds, int64_t ms) {
  if (seconds == -1) {
    errno = EINVAL;
    return -1;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  return ::utimensat(AT_FDCWD, path, times, 0);
}

}  // namespace

void FileIO::SetModTime(int64_t seconds, Error* e) {
  if (SetWriteTime(path_.Text(), PreciseTime::FromLocal(seconds), 0) != 0 && e)
    e->SetOsError("utime", path_.Text());
}

void FileIO::ChmodTime(Error* e) {
  if (modTime_ != 0) SetModTime(modTime_, e);
}

void FileIO::ChmodTimeHP(const PreciseTime& time, Error* e) {
  if (SetWriteTime(path_.Text(), PreciseTime::FromLocal(time.Seconds()),
                   time.Nanoseconds() / 1000000) != 0 &&
      e)
    e->SetOsError("utime", path_.Text());
}

// --- Permissions, attributes, owner
// ---------------------------------------------------------------------

void FileIO::Chmod(int kind, Error* e) {
  if ((type_ & kTypeKindMask) == TYPE_SYMLINK) return;
  mode_t mode = static_cast<mode_t>(PermMode(kind, type_));
  // A read-only attribute leaves a directory usable; here a directory without its search bits
  // could no longer be entered, so whoever may read it may search it too.
  struct stat st;
  if (::stat(path_.Text(), &st) == 0 && S_ISDIR(st.st_mode)) mode |= (mode & 0444) >> 2;
  mode &= static_cast<mode_t>(~CreationMask());
  if (::chmod(path_.Text(), mode) != 0 && e) e->SetOsError("chmod", path_.Text());
}

void FileIO::SetFileAttribute(int, Error* e) {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0 ||
      ::chmod(path_.Text(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    if (e) e->SetOsError("SetFileAttribute", path_.Text());
  }
}

int FileIO::OwnerUid() {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0) return 0;
  return static_cast<int>(st.st_uid);
}

namespace {

// Writes each variable of attrs as an attribute of path; an empty value removes the attribute.
// 0, or the errno of the first failure.
int WriteEaList(const char* path, StrDict* attrs) {
  StrPtr name, value;
  for (int i = 0; attrs->EntryAt(i, &name, &value); ++i) {
    std::string full = std::string(kXattrPrefix) + name.ToString();
    if (value.Length() == 0) {
      if (::removexattr(path, full.c_str()) != 0 && errno != ENODATA) return errno;
    } else if (::setxattr(path, full.c_str(), value.Text(), value.Length(), 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// Stores every attribute of path in the "user." namespace with a non-empty value into attrs, the
// prefix stripped. 0, or an errno; a file system without attributes counts as none.
int ReadEaList(const char* path, StrDict* attrs) {
  std::string names;
  for (;;) {
    ssize_t n = ::listxattr(path, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : errno;
    names.resize(static_cast<size_t>(n));
    if (n == 0) return 0;
    n = ::listxattr(path, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return errno;
  }
  std::string value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    size_t len = std::strlen(name);
    at += len + 1;
    if (std::strncmp(name, kXattrPrefix, kXattrPrefixLength) != 0) continue;
    for (;;) {
      ssize_t n = ::getxattr(path, name, nullptr, 0);
      if (n < 0) {
        if (errno == ENODATA) break;  // removed meanwhile
        return errno;
      }
      value.resize(static_cast<size_t>(n));
      n = ::getxattr(path, name, value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        if (n > 0)
          attrs->StoreValue(
              StrPtr(name + kXattrPrefixLength, static_cast<uint32_t>(len - kXattrPrefixLength)),
              StrPtr(value.data(), static_cast<uint32_t>(value.size())));
        break;
      }
      if (errno != ERANGE) return errno;
    }
  }
  return 0;
}

}  // namespace

void FileIO::SetExtendedAttribute(const StrPtr& name, const StrPtr* value, Error* e) {
  StrBufDict one;
  one.StoreValue(name, value ? *value : StrPtr());
  int err = WriteEaList(path_.Text(), &one);
  if (err && e) {
    errno = err;
    e->SetOsError("SetExtendedAttribute", path_.Text());
  }
}

void FileIO::SetExtendedAttributes(StrDict* attrs, Error* e) {
  int err = WriteEaList(path_.Text(), attrs);
  if (err && e) {
    errno = err;
    e->SetOsError("SetExtendedAttributes", path_.Text());
  }
}

void FileIO::GetExtendedAttributes(StrDict* attrs, Error* e) {
  int err = ReadEaList(path_.Text(), attrs);
  if (err && e) {
    errno = err;
    e->SetOsError("GetExtendedAttributes", path_.Text());
  }
}

void FileIO::GetExtendedAttribute(const StrPtr& name, StrBuf* value, Error* e) {
  value->Clear();
  StrBufDict all;
  GetExtendedAttributes(&all, e);
  if (e->Test()) return;
  if (const StrPtr* found = all.FindRequired(name, e)) value->Set(*found);
}

// --- Truncation
// -------------------------------------------------------------------------------------

void FileIO::Truncate(int64_t length, Error* e) {
  if (!(Stat() & STAT_EXISTS)) return;
  int rc;
  do {
    rc = ::truncate(path_.Text(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) e->SetOsError("truncate", path_.Text());
}

void FileIO::Truncate(Error* e) { Truncate(0, e); }

// --- Deletes
// ----------------------------------------------------------------------------------------

int FileIO::UnlinkPath(const char* path) {
  int rc;
  do {
    rc = ::unlink(path);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

// The file's own write permission plays no part in deleting it here, so unlike a system with a
// read-only attribute nothing is changed first: a chmod would follow a link and change its target.
void FileIO::Unlink(Error* e) {
  if (path_.Length() == 0) return;
  if (UnlinkPath(path_.Text()) == 0) return;
  if (errno == EACCES) {
    const int tries = RenameMax();
    for (int i = 0; i < tries; ++i) {
      SleepMs(RenameWait());
      if (UnlinkPath(path_.Text()) == 0) return;
      if (errno != EACCES) break;
    }
  }
  if (e && !e->Test()) e->SetOsError("unlink", path_.Text());
}

void FileIO::UnlinkOnce(Error* e) {
  if (path_.Length() == 0) return;
  if (UnlinkPath(path_.Text()) != 0 && e && !e->Test()) e->SetOsError("unlink", path_.Text());
}

// --- Renames
// ----------------------------------------------------------------------------------------

int FileIO::RenamePath(const char* from, const char* to, bool replace) {
  int rc = RenameOnce(from, to, replace);
  if (rc != 0 && errno == EXDEV) rc = MoveAcross(from, to, replace);
  return rc == 0 ? 0 : -1;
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
void FileIO::Rename(FileSys* target, Error* e) {
  Chmod(PERM_RW, e);
  if (e->Test()) return;
  const bool wasWritable = (target->Stat() & STAT_WRITABLE) != 0;
  const StrBuf to(*target->Path());
  struct stat targetBefore;
  const bool targetExisted = ::lstat(to.Text(), &targetBefore) == 0;
  const bool samePath = SamePath(path_, to);
  const bool replace = !samePath && !IsRealDirectory(path_.Text());
  if (!samePath && !replace) target->Unlink(nullptr);

  // A file renamed onto its own path stays where it is.
  bool done = path_ == to || RenamePath(path_.Text(), to.Text(), replace) == 0;
  StrBuf tempPath(path_);
  if (!done && (Contains(path_, to) || Contains(to, path_))) {
    RenameAwayToTemp(&tempPath, target, e);
    if (!e->Test()) RenameFromTemp(&tempPath, target, e);
    if (e->Test()) {
      PutBackFromTemp(tempPath);
      return;
    }
    done = RenamePath(tempPath.Text(), to.Text(), replace) == 0;
  }
  const int tries = RenameMax();
  for (int i = 0; !done && i < tries; ++i) {
    SleepMs(RenameWait());
    if (!samePath && !replace) target->Unlink(nullptr);
    done = RenamePath(tempPath.Text(), to.Text(), replace) == 0;
  }
  if (!done) {
    const int err = errno;
    PutBackFromTemp(tempPath);
    StrBuf what;
    what << "failed to rename " << to << " after " << tries << " attempts";
    errno = err;
    e->SetOsError("rename", what.Text());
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

// --- Links
// ------------------------------------------------------------------------------------------

int FileIO::IsLinkPath(const char* path, bool* isDir) {
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (!S_ISLNK(st.st_mode)) {
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return 0;
  }
  if (isDir) *isDir = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return 1;
}

int FileIO::ReadLinkPath(const char* path, StrBuf* out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < buf.size()) {
      out->Append(buf.data(), static_cast<uint32_t>(n));
      return static_cast<int>(n);
    }
    // The text may have been cut: try again with more room.
    if (buf.size() >= (1u << 20)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    buf.resize(buf.size() * 2);
  }
}

int FileIO::MakeLinkPath(const char* target, const char* link) {
  if (!SymlinksSupported()) {
    errno = ENOTSUP;
    return -1;
  }
  return ::symlink(target, link) == 0 ? 0 : -1;
}

// --- The long-path form
// ------------------------------------------------------------------------------

void FileIO::LongPathForm(const StrPtr& path, int pathFlags, const StrPtr& cwd, StrBuf* out) {
  if (!(pathFlags & PATH_LONG)) {
    out->Set(path);
    return;
  }
  StrBuf text((pathFlags & PATH_UNC) ? "\\\\?\\UNC" : "\\\\?\\");
  if (PathIsRelative(path)) {
    std::unique_ptr<PathSys> joined(PathSys::MakeOfKind(PathSys::Kind::kNT));
    joined->JoinLocal(cwd, path);
    text.Append(*joined);
  } else if ((pathFlags & PATH_UNC) && path.Length() > 0) {
    text.Append(path.Text() + 1, path.Length() - 1);
  } else {
    text.Append(path);
  }
  for (uint32_t i = 0; i < text.Length(); ++i)
    if (text[i] == '/') text.Text()[i] = '\\';
  out->Set(text);
}
