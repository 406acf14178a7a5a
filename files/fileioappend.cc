// The appended text file: writes at the end under the exclusive range lock, and the copy-and-empty
// that stands for its rename.
#include "files/fileioappend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/debug.h"
#include "support/error.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The drive letter a path names, or the working directory's when it names none; 0 for neither.
char DriveOf(const StrPtr& path) {
  if (path.Length() >= 2 && path[1] == ':') return path[0];
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) && cwd[0] && cwd[1] == ':') return cwd[0];
  return 0;
}

// Whether the two paths lie on one drive; a server-share path never does.
int SameDrive(const StrPtr& a, const StrPtr& b) {
  auto unc = [](const StrPtr& p) {
    return p.Length() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
  };
  if (unc(a) || unc(b)) return 0;
  return DriveOf(a) == DriveOf(b) ? 1 : 0;
}

}  // namespace

FileIOAppend::FileIOAppend(LineEndMode lineEnd) : FileIOBuffer(lineEnd) {}

// The base destructors close; an append file's close applies nothing.
FileIOAppend::~FileIOAppend() {
  StopInterruptCleanup();
  mode_ = FOM_READ;
}

int FileIOAppend::AppendFlags(int mode) const {
  int flags;
  switch (mode) {
    case FOM_WRITE:
      flags = OPEN_CREAT | OPEN_APPEND | OPEN_WRONLY;
      break;
    case FOM_RW:
      flags = OPEN_CREAT | OPEN_APPEND | OPEN_RDWR;
      break;
    case FOM_UWRITE:
      flags = OPEN_BINARY | OPEN_CREAT | OPEN_APPEND | OPEN_WRONLY;
      break;
    case FOM_READ:
    default:
      flags = OPEN_BINARY;
      break;
  }
  // Text handles write the CR LF line end; any other line end is written as the caller gives it.
  if (lineEnd_ != LineEndCRLF) flags |= OPEN_BINARY;
  return flags;
}

void FileIOAppend::Open(int mode, Error* e) {
  mode_ = mode;
  cursor_ = avail_ = waiting_ = 0;
  EnsureBuffer();
  OpenHandle(mode, AppendFlags(mode), false, e);
}

void FileIOAppend::Write(const char* data, int length, Error* e) {
  if (!handle_) {
    e->SetOsError("Write", path_.Text(), EBADF);
    return;
  }
  if (FileHandle::Lock(handle_, 2) != 0) {
    e->SetOsError("lock", path_.Text());
    return;
  }
  FileIOBinary::Write(data, length, e);
  if (FileHandle::Lock(handle_, 0) != 0) e->SetOsError("unlock", path_.Text());
}

void FileIOAppend::Close(Error* e) {
  mode_ = FOM_READ;
  FileIOBuffer::Close(e);
}

int64_t FileIOAppend::FileSize() {
  if (!handle_) return -1;
  if (FileHandle::Lock(handle_, 1) != 0) return FileIOBinary::FileSize();
  struct stat st;
  const int64_t size = ::fstat(handle_->fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  FileHandle::Lock(handle_, 0);
  return size;
}

void FileIOAppend::Rename(FileSys* target, Error* e) {
  if (RefuseNulPath(e) || RefuseNulPath(*target->Path(), e)) return;
  if (DebugOn(kDebugServer, 4))
    DebugOut::Printf("Rename failed, doing copy/truncate instead: %s %s %d\n", path_.Text(),
                     target->Path()->Text(), SameDrive(path_, *target->Path()));
  // Writers take the exclusive lock around every append; holding it from the copy to the
  // truncation keeps an append in between from being copied nowhere and then cut away.
  FileHandle* guard = FileHandle::Open(path_.Text(), OPEN_BINARY | OPEN_RDWR, 0600, pathFlags_);
  if (guard && FileHandle::Lock(guard, 2) != 0) {
    FileHandle::Close(guard);
    guard = nullptr;
  }
  CopyContentTo(target, PERM_RO, e);
  if (!e->Test()) Truncate(e);
  if (guard) {
    FileHandle::Lock(guard, 0);
    FileHandle::Close(guard);
  }
}
