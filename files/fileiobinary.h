// FileIOBinary, the variant for binary files, and FileHandle, the open file behind it: open, read,
// write, seek and close over a file descriptor, with "-" standing for the standard streams.
#pragma once

#include <cstdint>
#include <memory>

#include "files/fileio.h"

// Open flags, numbered as the system's C run-time numbers them (access in bits 0-1).
enum FileOpenFlags : int {
  OPEN_RDONLY = 0,
  OPEN_WRONLY = 1,
  OPEN_RDWR = 2,
  OPEN_APPEND = 0x8,
  OPEN_RANDOM = 0x10,
  OPEN_SEQUENTIAL = 0x20,
  OPEN_TEMPORARY = 0x40,
  OPEN_CREAT = 0x100,
  OPEN_TRUNC = 0x200,
  OPEN_EXCL = 0x400,
  OPEN_SHORT_LIVED = 0x1000,
  OPEN_OBTAIN_DIR = 0x2000,
  OPEN_BINARY = 0x8000,
};

// An open file over a descriptor. A handle without OPEN_BINARY is in text mode: reads turn CR LF
// into LF (a lone CR stays) and writes put a CR before every LF, through a buffer of twice
// filesys.bufsize; a text handle opened for reading and writing drops a Ctrl-Z that ends the file.
// Every system call is retried on EINTR.
class FileHandle {
 public:
  // The open flags of the FileIOBinary open for each FileOpenMode.
  static int BinaryFlags(int mode);

  // Opens path. Access from flags & 3 (3 fails with EINVAL); OPEN_CREAT, OPEN_TRUNC and OPEN_EXCL
  // choose open-existing, open-always, truncate-existing, create-always or create-new. A created
  // file is read-only when mode, less the process file-creation mask, lacks owner write, else it
  // gets 0666 less the mask (its final permissions are settled by the file's Close). With
  // OPEN_TEMPORARY the name is removed at once, so the file lives only while the handle is open.
  // The access-pattern hints (OPEN_RANDOM, OPEN_SEQUENTIAL, OPEN_SHORT_LIVED) and OPEN_OBTAIN_DIR
  // need nothing here. Null on failure with errno set. pathFlags are not used by this host.
  static FileHandle* Open(const char* path, int flags, int mode, int pathFlags);
  // The same with a relative path taken below the directory dirfd (AT_FDCWD: the current one).
  // An exclusive create (OPEN_CREAT | OPEN_EXCL) opens the new regular file it made.
  static FileHandle* OpenAt(int dirfd, const char* path, int flags, int mode);
  // Standard input (0), output (1) or error (2); never closed. Null for any other n.
  static FileHandle* OpenStd(int n, int flags);
  // Writes n bytes of data; with OPEN_APPEND at the end of the file. Partial writes are continued
  // (and interrupted ones retried) until all n are written, and n is returned. When the system
  // fails part-way (a full disk, a file-size limit, an I/O error) the count of data bytes that did
  // get out is returned (for a text handle the data bytes whose translated form was written), -1
  // when none did; LastWriteError() then gives the failure's code. -1 with errno EBADF for a null
  // h.
  static int Write(FileHandle* h, const char* data, int n);
  // Reads up to n bytes: the count, 0 at the end, -1 with errno set. A binary handle makes one
  // call. A text handle returns fewer than n only at the end of the file; a CR that ends the
  // caller's buffer is joined with a following LF (reading on when needed).
  static int Read(FileHandle* h, char* buffer, int n);
  // Moves to offset from the start; a text handle forgets what it had read ahead. 0, or -1 with
  // errno set.
  static int Seek(FileHandle* h, int64_t offset);
  // Closes the descriptor unless it is a standard stream and deletes the record. 0, or -1 with
  // errno set.
  static int Close(FileHandle* h);
  // The one-byte range lock at the highest offset, an open-file-description lock (two handles of
  // one process conflict, and closing another descriptor of the file keeps it). Kinds: 0 release,
  // 1 shared (wait), 2 exclusive (wait), 3 shared (fail at once), 4 exclusive (fail at once).
  // 0, or -1 with errno set.
  static int Lock(FileHandle* h, int kind);

  int fd() const { return fd_; }
  int openFlags() const { return openFlags_; }
  // The creation mode given at open.
  int perm() const { return perm_; }
  bool isStdStream() const { return isStdStream_; }
  bool isText() const { return (openFlags_ & OPEN_BINARY) == 0; }
  // The error code of the last Write that fell short, 0 after one that wrote everything.
  int LastWriteError() const { return writeError_; }

 private:
  FileHandle(int fd, int flags, int perm, bool std);

  int TextRead(char* out, int n);
  int TextWrite(const char* data, int n);

  int fd_;
  int openFlags_;
  int perm_;
  bool isStdStream_;
  int writeError_ = 0;
  // Text mode only: the buffer, and the read-ahead still unread in it.
  std::unique_ptr<char[]> buffer_;
  int capacity_ = 0;
  int cursor_ = 0;
  int avail_ = 0;
};

// A binary file: bytes as they are. Reads and writes go straight to the system, one call each (a
// write completes all its bytes, or reports why it could not). The destructor closes the file and,
// when it is marked delete-on-close, deletes it.
class FileIOBinary : public FileIO {
 public:
  FileIOBinary();
  ~FileIOBinary() override;

  // Opens path_ for mode (FileOpenMode). "-" is standard input for FOM_READ and standard output
  // otherwise. TYPE_M_EXCL in the type word makes a write open create the file exclusively; a
  // failed exclusive create clears delete-on-close (the existing file is not this object's). A size
  // hint pre-extends a file shorter than it (a write open only for a hint of kPreExtendMin or
  // more); a read open of such a file reports the failed write. A handle still open from an earlier
  // Open is closed first (nothing is applied to the file for it), so no descriptor is lost.
  void Open(int mode, Error* e) override;
  // Writes all length bytes. When the system takes fewer (a full disk, a file-size limit, an I/O
  // error), e gets the failure with the file's name; the bytes that did get out stay in the file.
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  // Nothing for a standard stream or a closed file. A write open ends with what was written: the
  // room a size hint made ahead is given back as far as the furthest Write (or a Truncate) did
  // not fill it. After a FOM_WRITE open then applies modTime_ (when set) and perms_, through the
  // descriptor just before it is closed (a failure of any of these is reported after a failed
  // close's).
  void Close(Error* e) override;
  void Seek(int64_t offset, Error* e) override;
  // Between two plain binary files with no digest attached the kernel copies the bytes
  // (copy_file_range) without them passing through this process; anything else, or a system that
  // will not, goes through Read and Write as FileSys does.
  void CopyRange(int64_t sourceOffset, int64_t length, FileSys* target, int64_t targetOffset,
                 Error* e) override;
  // The length it gives is the one a later Close keeps.
  void Truncate(int64_t length, Error* e) override;
  using FileIO::Truncate;
  int64_t Tell() override { return position_; }
  FileHandle* Handle() override { return handle_; }
  // The size of the file at the path (not through the handle), -1 when the status fails.
  int64_t FileSize() override;
  void SizeInto(int64_t* out) override { *out = FileSize(); }
  bool OpenStatus(int64_t* modTime, int64_t* size) override;
  void StartWriteBack(int64_t offset, int64_t length) override;
  // The last open failed because the file exists or access was denied.
  bool OpenFailedBusy() override;

  // errno of the last failed Open, 0 after a successful one.
  int LastOpenError() const { return lastOpenError_; }
  // Makes the next Open, when it is a FOM_WRITE open of a path other than "-", create the file
  // new: by the path's last component within dirfd, which the caller opened as the path's
  // directory and keeps open until that Open returns. The open fails with EEXIST when anything is
  // at the name, a link too (nothing is written through it), and then clears delete-on-close like
  // every failed exclusive create. Any other next Open forgets it.
  void CreateNextOpenIn(int dirfd) { createIn_ = dirfd; }

 protected:
  // The open of a handle with the given flags: "-" wraps the standard stream of mode's row (after
  // flushing standard output for FOM_WRITE when flushStdout), any other path is opened with mode
  // 0600. 0, or on failure the error code, with the operating-system message and the mode's text
  // in e. A failed exclusive create clears delete-on-close.
  int OpenHandle(int mode, int flags, bool flushStdout, Error* e);
  // Closes a handle left open, applying nothing.
  void DropHandle();
  // Pre-extends the file just opened to sizeHint_ bytes by writing a zero byte at the last
  // position, leaving the file's position where it was.
  void PreExtend(Error* e);
  // Cuts the file made sizeHint_ long back to highWater_.
  void GiveBackRoom(Error* e);
  // FOM_WRITE and FOM_UWRITE empty the file they open.
  bool EmptiedAtOpen() const { return mode_ == FOM_WRITE || mode_ == FOM_UWRITE; }

  // A write open below this hint makes no room ahead: writing a zero byte costs more calls than a
  // small file's whole content.
  static constexpr int64_t kPreExtendMin = 1 << 20;

  FileHandle* handle_ = nullptr;
  int stdStream_ = 0;
  int64_t position_ = 0;
  int lastOpenError_ = 0;
  // The end of the furthest Write since the open (or the length a Truncate gave), and whether a
  // write open made room ahead that the close gives back.
  int64_t highWater_ = 0;
  bool roomMade_ = false;
  // See CreateNextOpenIn; -1 when the next open goes by the path.
  int createIn_ = -1;
};

// The resource-fork variant: on this host a resource fork is an ordinary file, and the class
// behaves exactly as FileIOBinary.
class FileIOResource : public FileIOBinary {
 public:
  FileIOResource() = default;
};
