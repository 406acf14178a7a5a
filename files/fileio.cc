// The path-level operations of the host's files: status, times, permissions, truncation, links,
// extended attributes and the long-path form. Deletes and renames live in fileio_rename.cc.
#include "files/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "files/fileiodir.h"
#include "files/fileiosymlink.h"
#include "files/pathsys.h"
#include "support/error.h"
#include "support/strbufdict.h"

namespace {

constexpr const char kXattrPrefix[] = "user.";
constexpr size_t kXattrPrefixLength = sizeof kXattrPrefix - 1;

}  // namespace

FileIO::FileIO() {
  // The mask is read once per process, at the first file object of the host.
  CreationMask();
}

FileIO::~FileIO() = default;

// --- Status and times

namespace {

// The status bits of the name in dirFd (AT_FDCWD: a path) and, when it has any beyond
// STAT_SYMLINK, in st what stat (following a link) finds there. errno tells why a status failed.
int StatPathAt(int dirFd, const char* name, struct stat* st) {
  int bits = 0;
  if (FileSys::SymlinksSupported()) {
    // Only a link needs a second look: for anything else the two calls describe the same file, and
    // where nothing is at the path stat would find nothing either.
    if (::fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return bits;
    if (S_ISLNK(st->st_mode)) {
      bits |= STAT_SYMLINK;
      // stat follows the link the way the kernel resolves it, relative targets against the link's
      // own directory.
      if (::fstatat(dirFd, name, st, 0) != 0) return bits;
    }
  } else if (::fstatat(dirFd, name, st, 0) != 0) {
    return bits;
  }
  bits |= STAT_EXISTS;
  if (st->st_mode & S_IWUSR) bits |= STAT_WRITABLE;
  if (st->st_mode & S_IXUSR) bits |= STAT_EXEC;
  if (S_ISDIR(st->st_mode)) bits |= STAT_DIR;
  if (!S_ISREG(st->st_mode)) bits |= STAT_SPECIAL;
  if (st->st_size == 0) bits |= STAT_EMPTY;
  return bits;
}

int StatPath(const char* path, struct stat* st) { return StatPathAt(AT_FDCWD, path, st); }

// Which FileSize a class answers with, for StatAll: the followed status's size, 0, or none known.
enum class SizeKind { kStatus, kZero, kOwn };

SizeKind SizeKindOf(const FileIO& file) {
  if (file.HostStatus()) return SizeKind::kStatus;
  const std::type_info& cls = typeid(file);
  if (cls == typeid(FileIODir) || cls == typeid(FileIOSymlink)) return SizeKind::kZero;
  return SizeKind::kOwn;
}

}  // namespace

int FileIO::Stat() {
  if (RefuseNulPath(nullptr)) return 0;
  struct stat st;
  return StatPath(path_.Text(), &st);
}

void FileIO::StatAll(StatResult* out) { StatAllAt(AT_FDCWD, nullptr, out); }

FileSys::PathStatus FileIO::LookAt(int dirFd, const char* name, const char* path) {
  struct stat st;
  PathStatus status;
  if (dirFd == AT_FDCWD || !name) {
    status.bits = StatPath(path, &st);
  } else {
    status.bits = StatPathAt(dirFd, name, &st);
    // Nothing at the name in a directory removed since it was opened says nothing of what has been
    // made at its path meanwhile.
    struct stat dir;
    if (!status.bits && errno == ENOENT && ::fstat(dirFd, &dir) == 0 && dir.st_nlink == 0)
      status.bits = StatPath(path, &st);
  }
  if (status.bits & STAT_EXISTS) {
    status.modTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    status.size = static_cast<int64_t>(st.st_size);
  }
  return status;
}

void FileIO::StatAllAt(int dirFd, const char* name, StatResult* out) {
  if (SizeKindOf(*this) == SizeKind::kOwn) {
    FileSys::StatAll(out);
    return;
  }
  PathStatus status;
  if (!RefuseNulPath(nullptr)) status = LookAt(dirFd, name, path_.Text());
  StatAllFrom(status, out);
}

bool FileIO::StatAllFrom(const PathStatus& status, StatResult* out) {
  const SizeKind size = SizeKindOf(*this);
  if (size == SizeKind::kOwn) return false;
  out->bits = status.bits;
  // StatModeTime's and FileSize's stat: for anything but a link lstat found what it would, and a
  // link's target is what Stat's second look found (nothing, when it found nothing).
  const bool found = (status.bits & STAT_EXISTS) != 0;
  out->modTime = found ? PreciseTime::ToLocal(status.modTime) : -1;
  out->size = found ? status.size : -1;
  if (size == SizeKind::kZero) out->size = 0;
  // The link's answers: 0 where a status fails.
  if (typeid(*this) == typeid(FileIOSymlink) && out->modTime < 0) out->modTime = 0;
  return true;
}

int64_t FileIO::StatModeTime() {
  struct stat st;
  if (RefuseNulPath(nullptr) || ::stat(path_.Text(), &st) != 0) return -1;
  return PreciseTime::ToLocal(st.st_mtim.tv_sec);
}

int64_t FileIO::StatAccessTime() {
  struct stat st;
  if (RefuseNulPath(nullptr) || ::stat(path_.Text(), &st) != 0) return -1;
  return PreciseTime::ToLocal(st.st_atim.tv_sec);
}

PreciseTime FileIO::StatModeTimeHP() {
  struct stat st;
  if (RefuseNulPath(nullptr) || ::stat(path_.Text(), &st) != 0)
    return pathFlags_ ? PreciseTime(0, 0) : PreciseTime(-1, 0);
  // The file times of the system this follows carry milliseconds; keep the same precision.
  uint32_t ns = static_cast<uint32_t>(st.st_mtim.tv_nsec / 1000000 * 1000000);
  return PreciseTime(PreciseTime::ToLocal(st.st_mtim.tv_sec), ns);
}

namespace {

// Sets only the last-write time, through fd when it is not -1, else by path; 0, or the error code.
int SetWriteTime(int fd, const char* path, int64_t seconds, int64_t ms) {
  if (seconds == -1) return EINVAL;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path, times, 0);
  return rc == 0 ? 0 : errno;
}

}  // namespace

void FileIO::SetModTime(int64_t seconds, Error* e) {
  if (RefuseNulPath(e)) return;
  const int err = SetWriteTime(attrFd_, path_.Text(), PreciseTime::FromLocal(seconds), 0);
  if (err && e) e->SetOsError("utime", path_.Text(), err);
}

void FileIO::ChmodTime(Error* e) {
  if (modTime_ != 0) SetModTime(modTime_, e);
}

void FileIO::ChmodTimeHP(const PreciseTime& time, Error* e) {
  if (RefuseNulPath(e)) return;
  const int err = SetWriteTime(-1, path_.Text(), PreciseTime::FromLocal(time.Seconds()),
                               time.Nanoseconds() / 1000000);
  if (err && e) e->SetOsError("utime", path_.Text(), err);
}

// --- Permissions, attributes, owner

void FileIO::Chmod(int kind, Error* e) {
  if ((type_ & kTypeKindMask) == TYPE_SYMLINK || RefuseNulPath(e)) return;
  mode_t mode = static_cast<mode_t>(PermMode(kind, type_));
  const mode_t mask = static_cast<mode_t>(~CreationMask());
  // A file open for writing is never a directory.
  if (attrFd_ >= 0) {
    if (::fchmod(attrFd_, mode & mask) != 0 && e) e->SetOsError("chmod", path_.Text(), errno);
    return;
  }
  if (ChmodShortcut* known = chmodShortcut_) {
    // Rename's regular file of this process's user: the change cannot be refused, and one to the
    // mode the file has already changes nothing.
    known->reached = true;
    known->mode = mode & mask;
    if (known->defer || (known->fileMode & 07777) == known->mode) return;
    if (::chmod(path_.Text(), known->mode) != 0 && e) e->SetOsError("chmod", path_.Text(), errno);
    return;
  }
  // A read-only attribute leaves a directory usable; here a directory without its search bits
  // could no longer be entered, so whoever may read it may search it too.
  struct stat st;
  if (::stat(path_.Text(), &st) == 0 && S_ISDIR(st.st_mode)) mode |= (mode & 0444) >> 2;
  mode &= mask;
  if (::chmod(path_.Text(), mode) != 0 && e) e->SetOsError("chmod", path_.Text());
}

void FileIO::SetFileAttribute(int, Error* e) {
  if (RefuseNulPath(e)) return;
  struct stat st;
  if (::stat(path_.Text(), &st) != 0 ||
      ::chmod(path_.Text(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    if (e) e->SetOsError("SetFileAttribute", path_.Text());
  }
}

int FileIO::OwnerUid() {
  struct stat st;
  if (RefuseNulPath(nullptr) || ::stat(path_.Text(), &st) != 0) return 0;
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
  if (RefuseNulPath(e)) return;
  StrBufDict one;
  one.StoreValue(name, value ? *value : StrPtr());
  int err = WriteEaList(path_.Text(), &one);
  if (err && e) e->SetOsError("SetExtendedAttribute", path_.Text(), err);
}

void FileIO::SetExtendedAttributes(StrDict* attrs, Error* e) {
  if (RefuseNulPath(e)) return;
  int err = WriteEaList(path_.Text(), attrs);
  if (err && e) e->SetOsError("SetExtendedAttributes", path_.Text(), err);
}

void FileIO::GetExtendedAttributes(StrDict* attrs, Error* e) {
  if (RefuseNulPath(e)) return;
  int err = ReadEaList(path_.Text(), attrs);
  if (err && e) e->SetOsError("GetExtendedAttributes", path_.Text(), err);
}

void FileIO::GetExtendedAttribute(const StrPtr& name, StrBuf* value, Error* e) {
  value->Clear();
  StrBufDict all;
  GetExtendedAttributes(&all, e);
  if (e->Test()) return;
  if (const StrPtr* found = all.FindRequired(name, e)) value->Set(*found);
}

// --- Truncation

void FileIO::Truncate(int64_t length, Error* e) {
  if (RefuseNulPath(e)) return;
  if (!(Stat() & STAT_EXISTS)) return;
  int rc;
  do {
    rc = ::truncate(path_.Text(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) e->SetOsError("truncate", path_.Text());
}

void FileIO::Truncate(Error* e) { Truncate(0, e); }

// --- Links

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
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      out->Append(buf.data(), static_cast<uint32_t>(n));
      return 0;
    }
    // The text may have been cut: try again with more room.
    if (buf.size() >= (1u << 20)) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

int FileIO::MakeLinkPath(const char* target, const char* link) {
  if (!SymlinksSupported()) return ENOTSUP;
  return ::symlink(target, link) == 0 ? 0 : errno;
}

// --- The long-path form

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
