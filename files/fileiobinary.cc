// Binary files over file descriptors: FileHandle and FileIOBinary.
#include "files/fileiobinary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "files/digest.h"
#include "support/error.h"

// --- FileHandle
// -------------------------------------------------------------------------------------

int FileHandle::BinaryFlags(int mode) {
  switch (mode) {
    case FOM_READ:
      return OPEN_BINARY;
    case FOM_WRITE:
    case FOM_UWRITE:
      return OPEN_BINARY | OPEN_TRUNC | OPEN_CREAT | OPEN_WRONLY;
    case FOM_RW:
      return OPEN_BINARY | OPEN_CREAT | OPEN_RDWR;
    default:
      return OPEN_BINARY;
  }
}

FileHandle* FileHandle::Open(const char* path, int flags, int mode, int) {
  if (!(flags & OPEN_BINARY)) {
    errno = EINVAL;
    return nullptr;
  }
  int oflags = O_CLOEXEC;
  switch (flags & 3) {
    case OPEN_RDONLY:
      oflags |= O_RDONLY;
      break;
    case OPEN_WRONLY:
      oflags |= O_WRONLY;
      break;
    case OPEN_RDWR:
      oflags |= O_RDWR;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  const int disposition = flags & (OPEN_CREAT | OPEN_TRUNC | OPEN_EXCL);
  if ((disposition & OPEN_CREAT) && (disposition & OPEN_EXCL))
    oflags |= O_CREAT | O_EXCL;  // create new
  else if (disposition & OPEN_CREAT)
    oflags |= O_CREAT | ((disposition & OPEN_TRUNC) ? O_TRUNC : 0);  // create always / open always
  else if (disposition & OPEN_TRUNC)
    oflags |= O_TRUNC;  // truncate existing
  // Whatever the caller's creation mode, a new file starts as the umask allows; Close applies the
  // permission kind the caller asked for.
  (void)mode;
  int fd;
  do {
    fd = ::open(path, oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return new FileHandle(fd, flags, 0666, false);
}

FileHandle* FileHandle::OpenStd(int n, int flags) {
  if (n < 0 || n > 2) return nullptr;
  return new FileHandle(n, flags | OPEN_BINARY, 0, true);
}

int FileHandle::Write(FileHandle* h, const char* data, int n) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  if (n <= 0) return 0;
  if ((h->openFlags_ & OPEN_APPEND) && ::lseek(h->fd_, 0, SEEK_END) < 0) return -1;
  int done = 0;
  while (done < n) {
    ssize_t w = ::write(h->fd_, data + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(w);
  }
  return done;
}

int FileHandle::Read(FileHandle* h, char* buffer, int n) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  if (n <= 0) return 0;
  for (;;) {
    ssize_t r = ::read(h->fd_, buffer, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    // A pipe whose writer has gone is the end of the data.
    if (errno == EPIPE) return 0;
    return -1;
  }
}

int FileHandle::Close(FileHandle* h) {
  if (!h) return 0;
  int rc = 0;
  if (!h->isStdStream_ && ::close(h->fd_) != 0 && errno != EINTR) rc = -1;
  delete h;
  return rc;
}

int FileHandle::Lock(FileHandle* h, int kind) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  struct flock fl = {};
  fl.l_whence = SEEK_SET;
  // The highest offset a signed off_t reaches: the data bytes themselves are never locked.
  fl.l_start = static_cast<off_t>(INT64_MAX);
  fl.l_len = 1;
  int cmd;
  switch (kind) {
    case 0:
      fl.l_type = F_UNLCK;
      cmd = F_OFD_SETLK;
      break;
    case 1:
      fl.l_type = F_RDLCK;
      cmd = F_OFD_SETLKW;
      break;
    case 2:
      fl.l_type = F_WRLCK;
      cmd = F_OFD_SETLKW;
      break;
    case 3:
      fl.l_type = F_RDLCK;
      cmd = F_OFD_SETLK;
      break;
    case 4:
      fl.l_type = F_WRLCK;
      cmd = F_OFD_SETLK;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int rc;
  do {
    rc = ::fcntl(h->fd_, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

// --- FileIOBinary
// -----------------------------------------------------------------------------------

FileIOBinary::FileIOBinary() = default;

FileIOBinary::~FileIOBinary() {
  StopInterruptCleanup();
  Cleanup();
  if (handle_) {
    // A standard stream stays "open" after Close; only the record goes.
    FileHandle::Close(handle_);
    handle_ = nullptr;
  }
}

void FileIOBinary::Open(int mode, Error* e) {
  mode_ = mode;
  lastOpenError_ = 0;
  stdStream_ = 0;
  position_ = 0;
  int flags = FileHandle::BinaryFlags(mode);
  if (type_ & TYPE_M_EXCL) flags |= OPEN_EXCL;

  if (path_ == "-") {
    if (mode == FOM_WRITE) std::fflush(stdout);
    handle_ = FileHandle::OpenStd(mode == FOM_READ ? 0 : 1, flags);
    stdStream_ = 1;
    if (!handle_) e->SetOsError(FileOpenModeText(mode), path_.Text());
    return;
  }

  handle_ = FileHandle::Open(path_.Text(), flags, 0600, pathFlags_);
  if (!handle_) {
    lastOpenError_ = errno;
    e->SetOsError(FileOpenModeText(mode), path_.Text());
    if ((flags & OPEN_CREAT) && (flags & OPEN_EXCL)) ClearDeleteOnClose();
    return;
  }
  if (sizeHint_ != 0) {
    Seek(sizeHint_ - 1, e);
    if (e->Test()) return;
    Write("", 1, e);
    if (e->Test()) return;
    Seek(0, e);
  }
}

void FileIOBinary::Write(const char* data, int length, Error* e) {
  if (!handle_) {
    errno = EBADF;
    e->SetOsError("Write", path_.Text());
    return;
  }
  int n = FileHandle::Write(handle_, data, length);
  if (n < 0) {
    e->SetOsError("write", path_.Text());
    return;
  }
  position_ += n;
  if (digest_ && n > 0) digest_->UpdateBytes(data, static_cast<uint32_t>(n));
}

int FileIOBinary::Read(char* buffer, int length, Error* e) {
  if (!handle_) {
    errno = EBADF;
    e->SetOsError("Read", path_.Text());
    return -1;
  }
  int n = FileHandle::Read(handle_, buffer, length);
  if (n < 0) {
    e->SetOsError("read", path_.Text());
    return n;
  }
  position_ += n;
  if (digest_ && n > 0) digest_->UpdateBytes(buffer, static_cast<uint32_t>(n));
  return n;
}

void FileIOBinary::Close(Error* e) {
  if (stdStream_ || !handle_) return;
  if (type_ & TYPE_M_SYNC) SyncHook();
  int rc = FileHandle::Close(handle_);
  handle_ = nullptr;
  if (rc != 0) e->SetOsError("close", path_.Text());
  if (mode_ == FOM_WRITE) {
    if (modTime_ != 0) SetModTime(modTime_, e);
    Chmod(perms_, e);
  }
}

void FileIOBinary::Seek(int64_t offset, Error* e) {
  if (!handle_) {
    errno = EBADF;
    e->SetOsError("Seek", path_.Text());
    return;
  }
  if (::lseek(handle_->fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    e->SetOsError("Seek", path_.Text());
    return;
  }
  position_ = offset;
}

int64_t FileIOBinary::FileSize() {
  struct stat st;
  if (::stat(path_.Text(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileIOBinary::OpenFailedBusy() { return lastOpenError_ == EEXIST || lastOpenError_ == EACCES; }
