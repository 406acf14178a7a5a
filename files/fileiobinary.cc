// Binary files over file descriptors: FileHandle and FileIOBinary.
#include "files/fileiobinary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "files/digest.h"
#include "support/error.h"

// --- FileHandle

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

FileHandle::FileHandle(int fd, int flags, int perm, bool std)
    : fd_(fd), openFlags_(flags), perm_(perm), isStdStream_(std) {
  if (isText()) {
    capacity_ = 2 * FileSys::BufferSize();
    buffer_.reset(new char[static_cast<size_t>(capacity_)]);
  }
}

namespace {

// Closes fd keeping the errno of the failure that made the caller give up.
void CloseKeepingErrno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
}

ssize_t ReadRetrying(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes all n bytes: a short count from the system (a full disk, a file-size limit) is followed
// by another write for the rest, which then fails with the reason. Returns the count written, fewer
// than n only after a failure, whose code goes into *err.
size_t WriteAll(int fd, const char* data, size_t n, int* err) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    // Nothing taken and no reason given: retrying would spin, and no room is what it means.
    if (w == 0) {
      *err = ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

// A text file opened for reading and writing must not keep a Ctrl-Z that ends it: the writes that
// follow would land after the end-of-text mark. 0, or -1 with errno set.
int DropTrailingCtrlZ(int fd) {
  off_t last = ::lseek(fd, -1, SEEK_END);
  if (last < 0) return errno == EINVAL ? 0 : -1;  // an empty file
  char c;
  ssize_t r = ReadRetrying(fd, &c, 1);
  if (r < 0) return -1;
  if (r == 1 && c == 0x1A) {
    int rc;
    do {
      rc = ::ftruncate(fd, last);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
  }
  return ::lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0;
}

}  // namespace

FileHandle* FileHandle::Open(const char* path, int flags, int mode, int) {
  return OpenAt(AT_FDCWD, path, flags, mode);
}

FileHandle* FileHandle::OpenAt(int dirfd, const char* path, int flags, int mode) {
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
  if (flags & OPEN_APPEND) oflags |= O_APPEND;
  // Only the owner-write bit of the caller's mode counts, as a read-only attribute would; the rest
  // of a new file's mode is the umask's and Close applies the permission kind asked for.
  const unsigned wanted = static_cast<unsigned>(mode) & ~FileSys::CreationMask();
  const mode_t createMode = (wanted & S_IWUSR) ? 0666 : 0444;
  // A FIFO opened for writing waits for a reader, and no interrupt ends that wait: the open never
  // waits (without a reader it fails with ENXIO), and the handle blocks as usual once it is made.
  // What an exclusive create opens is the new regular file it made, never a FIFO.
  const bool writing = (flags & 3) != OPEN_RDONLY;
  const bool createsNew = (oflags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  const bool unblock = writing && !createsNew;
  if (unblock) oflags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::openat(dirfd, path, oflags, createMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (unblock) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      CloseKeepingErrno(fd);
      return nullptr;
    }
  }
  if ((flags & OPEN_TEMPORARY) && ::unlinkat(dirfd, path, 0) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  if (!(flags & OPEN_BINARY) && (flags & 3) == OPEN_RDWR && DropTrailingCtrlZ(fd) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  return new FileHandle(fd, flags, mode, false);
}

FileHandle* FileHandle::OpenStd(int n, int flags) {
  if (n < 0 || n > 2) return nullptr;
  return new FileHandle(n, flags, 0, true);
}

int FileHandle::Write(FileHandle* h, const char* data, int n) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  h->writeError_ = 0;
  if (n <= 0) return 0;
  if ((h->openFlags_ & OPEN_APPEND) && ::lseek(h->fd_, 0, SEEK_END) < 0) {
    h->writeError_ = errno;
    return -1;
  }
  if (h->isText()) return h->TextWrite(data, n);
  size_t done = WriteAll(h->fd_, data, static_cast<size_t>(n), &h->writeError_);
  if (done == 0) return -1;
  return static_cast<int>(done);
}

int FileHandle::TextWrite(const char* data, int n) {
  int consumed = 0;  // data bytes whose translated form was written
  int at = 0;        // data bytes taken into the buffer
  while (at < n) {
    int fill = 0;
    const int chunkStart = at;
    // A line feed takes two bytes, so the buffer may end up full.
    while (at < n && fill < capacity_ - 1) {
      const char c = data[at++];
      if (c == '\n') buffer_[fill++] = '\r';
      buffer_[fill++] = c;
    }
    const size_t written = WriteAll(fd_, buffer_.get(), static_cast<size_t>(fill), &writeError_);
    if (written == static_cast<size_t>(fill)) {
      consumed += at - chunkStart;
      continue;
    }
    // Count the data bytes of what did get out: every LF written had a CR of ours before it, and a
    // CR of ours written without its LF stands for no data byte.
    int added = 0;
    for (size_t i = 0; i < written; ++i)
      if (buffer_[i] == '\n') ++added;
    if (written > 0 && buffer_[written - 1] == '\r' && buffer_[written] == '\n') ++added;
    consumed += static_cast<int>(written) - added;
    break;
  }
  // Every chunk is written whole unless the system fails, so nothing written means a failure.
  return consumed == 0 ? -1 : consumed;
}

int FileHandle::Read(FileHandle* h, char* buffer, int n) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  if (n <= 0) return 0;
  if (h->isText()) return h->TextRead(buffer, n);
  ssize_t r = ReadRetrying(h->fd_, buffer, static_cast<size_t>(n));
  if (r >= 0) return static_cast<int>(r);
  // A pipe whose writer has gone is the end of the data.
  if (errno == EPIPE) return 0;
  return -1;
}

int FileHandle::TextRead(char* out, int n) {
  int count = 0;
  bool lastWasCr = false;
  while (count < n || lastWasCr) {
    if (avail_ == 0) {
      const int want = n < capacity_ ? n : capacity_;
      ssize_t r = ReadRetrying(fd_, buffer_.get(), static_cast<size_t>(want));
      if (r < 0) return -1;
      if (r == 0) break;
      cursor_ = 0;
      avail_ = static_cast<int>(r);
    }
    if (lastWasCr) {
      lastWasCr = false;
      if (buffer_[cursor_] == '\n') {
        ++cursor_;
        --avail_;
        out[count - 1] = '\n';
      }
      continue;
    }
    int take = n - count < avail_ ? n - count : avail_;
    const char* from = buffer_.get() + cursor_;
    if (const void* cr = std::memchr(from, '\r', static_cast<size_t>(take))) {
      take = static_cast<int>(static_cast<const char*>(cr) - from) + 1;
      lastWasCr = true;
    }
    std::memcpy(out + count, from, static_cast<size_t>(take));
    cursor_ += take;
    avail_ -= take;
    count += take;
  }
  return count;
}

int FileHandle::Seek(FileHandle* h, int64_t offset) {
  if (!h) {
    errno = EBADF;
    return -1;
  }
  if (::lseek(h->fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  // Bytes read ahead belong to the old position.
  h->cursor_ = 0;
  h->avail_ = 0;
  return 0;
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
  // Kinds 0 to 4: release; shared, exclusive (both waiting); shared, exclusive (failing at once).
  static const struct {
    short type;
    int cmd;
  } kKinds[] = {{F_UNLCK, F_OFD_SETLK},
                {F_RDLCK, F_OFD_SETLKW},
                {F_WRLCK, F_OFD_SETLKW},
                {F_RDLCK, F_OFD_SETLK},
                {F_WRLCK, F_OFD_SETLK}};
  if (kind < 0 || kind > 4) {
    errno = EINVAL;
    return -1;
  }
  struct flock fl = {};
  fl.l_whence = SEEK_SET;
  // The highest offset a signed off_t reaches: the data bytes themselves are never locked.
  fl.l_start = static_cast<off_t>(INT64_MAX);
  fl.l_len = 1;
  fl.l_type = kKinds[kind].type;
  const int cmd = kKinds[kind].cmd;
  int rc;
  do {
    rc = ::fcntl(h->fd_, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

// --- FileIOBinary

FileIOBinary::FileIOBinary() = default;

FileIOBinary::~FileIOBinary() {
  StopInterruptCleanup();
  Cleanup();
  // A standard stream stays "open" after Close; only the record goes.
  DropHandle();
}

void FileIOBinary::DropHandle() {
  if (!handle_) return;
  FileHandle::Close(handle_);
  handle_ = nullptr;
}

int FileIOBinary::OpenHandle(int mode, int flags, bool flushStdout, Error* e) {
  const int createIn = createIn_;
  createIn_ = -1;
  DropHandle();
  stdStream_ = 0;
  position_ = 0;
  if (RefuseNulPath(e)) return EINVAL;
  if (path_ == "-") {
    if (flushStdout && mode == FOM_WRITE) std::fflush(stdout);
    handle_ = FileHandle::OpenStd(mode == FOM_READ ? 0 : 1, flags);
    stdStream_ = 1;
    if (!handle_) {
      e->SetOsError(FileOpenModeText(mode), path_.Text(), EBADF);
      return EBADF;
    }
    return 0;
  }
  if (createIn >= 0 && (flags & (OPEN_CREAT | OPEN_EXCL)) == (OPEN_CREAT | OPEN_EXCL)) {
    const char* slash = std::strrchr(path_.Text(), '/');
    handle_ = FileHandle::OpenAt(createIn, slash ? slash + 1 : path_.Text(), flags, 0600);
  } else {
    handle_ = FileHandle::Open(path_.Text(), flags, 0600, pathFlags_);
  }
  if (!handle_) {
    const int err = errno;
    e->SetOsError(FileOpenModeText(mode), path_.Text(), err);
    if ((flags & OPEN_CREAT) && (flags & OPEN_EXCL)) ClearDeleteOnClose();
    return err;
  }
  return 0;
}

void FileIOBinary::Open(int mode, Error* e) {
  mode_ = mode;
  lastOpenError_ = 0;
  int flags = FileHandle::BinaryFlags(mode);
  if (type_ & TYPE_M_EXCL) flags |= OPEN_EXCL;
  if (createIn_ >= 0) {
    if (mode == FOM_WRITE && path_ != "-")
      flags |= OPEN_EXCL;
    else
      createIn_ = -1;
  }
  if (const int err = OpenHandle(mode, flags, true, e)) {
    if (!stdStream_) lastOpenError_ = err;
    return;
  }
  highWater_ = 0;
  roomMade_ = false;
  if (sizeHint_ == 0 || stdStream_) return;
  // A write open has just emptied the file, and a small file is written whole long before its
  // blocks could scatter: only a large hint is worth the room made ahead, which the close gives
  // back as far as the content did not fill it.
  if (EmptiedAtOpen() && sizeHint_ < kPreExtendMin) return;
  PreExtend(e);
}

// The zero byte goes straight to the descriptor at its offset, without moving the file's position:
// it is not the caller's data, so an attached digest never sees it, and a variant whose Seek does
// not reach the descriptor (a compressing one) still writes its first byte at 0. Content the file
// already has up to the hint is never overwritten (a read/write open of a longer file keeps its
// bytes).
void FileIOBinary::PreExtend(Error* e) {
  struct stat st;
  if (mode_ != FOM_WRITE && ::fstat(handle_->fd(), &st) == 0 && st.st_size >= sizeHint_) return;
  ssize_t n;
  do {
    n = ::pwrite(handle_->fd(), "", 1, static_cast<off_t>(sizeHint_ - 1));
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    e->SetOsError("write", path_.Text(), n < 0 ? errno : ENOSPC);
    return;
  }
  roomMade_ = EmptiedAtOpen();
}

// The file is sizeHint_ long at least, and what lies past the furthest write is the hint's room,
// never content, since the open emptied the file.
void FileIOBinary::GiveBackRoom(Error* e) {
  int rc;
  do {
    rc = ::ftruncate(handle_->fd(), static_cast<off_t>(highWater_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) e->SetOsError("truncate", path_.Text(), errno);
}

void FileIOBinary::Truncate(int64_t length, Error* e) {
  // A cut decides the length: the close keeps it.
  highWater_ = length;
  FileIO::Truncate(length, e);
}

void FileIOBinary::Write(const char* data, int length, Error* e) {
  if (!handle_) {
    e->SetOsError("Write", path_.Text(), EBADF);
    return;
  }
  const int n = FileHandle::Write(handle_, data, length);
  if (n > 0) {
    position_ += n;
    if (position_ > highWater_) highWater_ = position_;
    if (digest_) digest_->UpdateBytes(data, static_cast<uint32_t>(n));
  }
  // A short count is a failure too: the rest of the data is not in the file, and a caller that went
  // on (closing, renaming a replacement over its target) would lose it.
  if (n < length) e->SetOsError("write", path_.Text(), handle_->LastWriteError());
}

int FileIOBinary::Read(char* buffer, int length, Error* e) {
  if (!handle_) {
    e->SetOsError("Read", path_.Text(), EBADF);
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
  // The time and the mode go onto the open descriptor, which names the file without another look
  // at its path; their reports still follow the close's, as when they were set after it.
  Error attributes;
  // Before the time is set: cutting the file would move it.
  if (roomMade_ && highWater_ < sizeHint_) GiveBackRoom(&attributes);
  roomMade_ = false;
  if (mode_ == FOM_WRITE) {
    attrFd_ = handle_->fd();
    if (modTime_ != 0) SetModTime(modTime_, &attributes);
    Chmod(perms_, &attributes);
    attrFd_ = -1;
  }
  const int rc = FileHandle::Close(handle_);
  const int closeError = rc != 0 ? errno : 0;
  handle_ = nullptr;
  if (rc != 0) e->SetOsError("close", path_.Text(), closeError);
  if (attributes.Test()) e->MergeFrom(attributes);
}

void FileIOBinary::Seek(int64_t offset, Error* e) {
  if (!handle_) {
    e->SetOsError("Seek", path_.Text(), EBADF);
    return;
  }
  if (FileHandle::Seek(handle_, offset) != 0) {
    e->SetOsError("Seek", path_.Text());
    return;
  }
  position_ = offset;
}

void FileIOBinary::CopyRange(int64_t sourceOffset, int64_t length, FileSys* target,
                             int64_t targetOffset, Error* e) {
  if (length <= 0 || e->Test()) return;
  auto* to = dynamic_cast<FileIOBinary*>(target);
  // Only the plain variant on both sides: a derived one may translate what it writes.
  const bool plain =
      to && typeid(*this) == typeid(FileIOBinary) && typeid(*to) == typeid(FileIOBinary) &&
      handle_ && to->handle_ && !handle_->isText() && !to->handle_->isText() && !stdStream_ &&
      !to->stdStream_ && !digest_ && !to->digest_ && (to->handle_->openFlags() & OPEN_APPEND) == 0;
  if (!plain) {
    FileSys::CopyRange(sourceOffset, length, target, targetOffset, e);
    return;
  }
  loff_t in = static_cast<loff_t>(sourceOffset);
  loff_t out = static_cast<loff_t>(targetOffset);
  int64_t left = length;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(handle_->fd(), &in, to->handle_->fd(), &out,
                                        static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the source (0), or a pair the system will not copy: the rest goes the plain way,
    // which finds the true end itself (some files report 0 here while they have bytes to read).
    if (n <= 0) break;
    left -= n;
  }
  const int64_t copied = length - left;
  if (targetOffset + copied > to->highWater_) to->highWater_ = targetOffset + copied;
  if (left > 0) {
    FileSys::CopyRange(sourceOffset + copied, left, target, targetOffset + copied, e);
    return;
  }
  Seek(sourceOffset + copied, e);
  if (!e->Test()) to->Seek(targetOffset + copied, e);
}

int64_t FileIOBinary::FileSize() {
  struct stat st;
  if (RefuseNulPath(nullptr) || ::stat(path_.Text(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileIOBinary::OpenStatus(int64_t* modTime, int64_t* size) {
  struct stat st;
  if (!handle_ || stdStream_ || ::fstat(handle_->fd(), &st) != 0) return false;
  *modTime = PreciseTime::ToLocal(st.st_mtim.tv_sec);
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

void FileIOBinary::StartWriteBack(int64_t offset, int64_t length) {
  if (!handle_ || stdStream_ || mode_ == FOM_READ || offset < 0 || length < 0) return;
  // Advice only: a failure here changes nothing the later writes, close or rename report.
  (void)::sync_file_range(handle_->fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

bool FileIOBinary::OpenFailedBusy() { return lastOpenError_ == EEXIST || lastOpenError_ == EACCES; }
