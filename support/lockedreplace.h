// Reading and replacing the small text files the settings and the ticket and trust files live in:
// a lock file beside the file serialises writers, and a finished temporary file renamed over the
// file gives readers the old or the new text, never a part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/strbuf.h"

class Error;

// The largest settings, ticket or trust file read; a larger one is not read at all.
inline constexpr size_t kMaxSmallFileSize = 16u << 20;

// Reads the regular file at path whole into text. Returns 0; ENOENT when nothing is there; EISDIR
// for a directory and EINVAL for any other file that is not a regular one (opened without waiting,
// so a FIFO never blocks the reader); EFBIG for a file over limit; another errno when it cannot be
// read. text is empty unless the result is 0.
int ReadSmallFile(const char* path, std::string* text, size_t limit = kMaxSmallFileSize);

// The lock of one file: a file named after it with ".lck" appended, created exclusively. While it
// is held the creator also keeps an open-file-description lock on it, so a lock file is taken as
// left behind only when it is older than filesys.lockdelay seconds and no live process holds that
// lock (a slow holder keeps its lock however long it takes). Acquire tries filesys.locktry - 1
// times about a second apart, watching for the lock to come free in the meantime. The lock file is
// deleted by Release, by the destructor, and by the interrupt clean-up when Ctrl-C ends the
// process.
//
// One object holds at most one lock; one thread at a time.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock of the file at path. True when held; otherwise e holds
  // MsgFiles::LockTooManyTries (fatal) when the attempts ran out, MsgFiles::LockUnrecoverable when
  // the lock file cannot be made for another reason (the "open for write" failure as its error), or
  // the "unlink" message when a left-behind lock file cannot be removed.
  bool Acquire(const StrPtr& path, Error* e);
  // Deletes the lock file; nothing when no lock is held.
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& LockPath() const { return lockPath_; }

 private:
  static void OnInterrupt(void* self);
  // 0 when the lock file was made, EEXIST while another holds it, or the errno of the failure.
  int TryCreate();

  std::string lockPath_;
  int fd_ = -1;
};

// A fresh temporary file name "t<process id>t<thread id>t<n>.tmp", n the calling thread's counter
// stepped by a random 1 to 100 modulo filesys.maxtmp. buffer holds at least 40 bytes.
void FormatTempFileName(char* buffer, size_t size);

// Replaces the content of the file at path with text: a new temporary file beside it, given exactly
// the mode bits passed (the process umask does not narrow them), written, flushed to disk and
// renamed over path.
// When path is a symbolic link the link stays and the file it names is replaced. On failure the
// file at path is as it was, the temporary file is gone and e holds the operating-system message
// ("open for write", "write" or "rename" with the path). True on success. Call it while holding
// the file's FileLock when other writers may change the file in between.
bool ReplaceFileText(const char* path, std::string_view text, unsigned mode, Error* e);
