// Whole-file reads, lock files and replacement through a renamed temporary file, in plain POSIX
// over the platform steps: the support library sits below the file layer, so it cannot use FileSys
// here.
#include "support/lockedreplace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/replacesteps.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgfiles.h"
#include "support/oserror.h"
#include "support/tunables.h"

namespace {

// How often a waiting locker looks whether the lock came free within its one-second attempt.
constexpr int kLockPollMs = 10;
constexpr int kLockAttemptMs = 1000;

thread_local int t_temp_counter = 0;

// A temporary name's step needs to be hard to guess, not fresh from the kernel's generator each
// time: each thread draws a seed from it once and steps a generator of its own. The process and
// thread ids are kept per thread too. A fork, counted by the child's handler, makes the child's
// thread draw and look again, so parent and child never share a sequence or an id.
std::atomic<unsigned> g_fork_count{0};

void CountFork() { g_fork_count.fetch_add(1, std::memory_order_relaxed); }

struct TempNameSource {
  bool ready = false;
  unsigned forks = 0;
  int pid = 0;
  int tid = 0;
  uint64_t state = 0;
};

thread_local TempNameSource t_name_source;

TempNameSource& NameSource() {
  static const int registered = pthread_atfork(nullptr, nullptr, &CountFork);
  (void)registered;
  TempNameSource& s = t_name_source;
  const unsigned forks = g_fork_count.load(std::memory_order_relaxed);
  if (!s.ready || s.forks != forks) {
    s.ready = true;
    s.forks = forks;
    s.pid = CurrentProcessId();
    s.tid = CurrentThreadId();
    s.state = static_cast<uint64_t>(RandomInRange(0, 0x7fffffff)) << 31 ^
              static_cast<uint64_t>(RandomInRange(0, 0x7fffffff));
  }
  return s;
}

// 1 to 100 (splitmix64).
int NextStep(TempNameSource* s) {
  uint64_t z = (s->state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return 1 + static_cast<int>(z % 100);
}

int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock a holder keeps on its lock file: the whole file, exclusive.
bool TryOfdLock(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

enum class StaleResult { kRemoved, kHeld, kFailed };

// Removes a lock file whose age says it was left behind, unless a live process still holds it.
// Only the process that got the file's lock removes it, and only while the path still names that
// same file, so two lockers clearing one stale file can never remove a fresh lock made meanwhile.
// On kFailed, *unlinkError is the errno of the unlink that failed.
StaleResult RemoveStaleLock(const std::string& lockPath, int* unlinkError) {
  auto unlinkLock = [&]() {
    if (::unlink(lockPath.c_str()) == 0 || errno == ENOENT) return StaleResult::kRemoved;
    *unlinkError = errno;
    return StaleResult::kFailed;
  };
  int fd = OpenNoIntr(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return StaleResult::kRemoved;
    // A lock file we may not open cannot be probed; as the age says, it is left behind.
    return unlinkLock();
  }
  if (!TryOfdLock(fd)) {
    int err = errno;
    ::close(fd);
    // Without lock support on this file system only the age can tell.
    if (err != EAGAIN && err != EACCES) return unlinkLock();
    return StaleResult::kHeld;
  }
  struct stat mine, now;
  StaleResult result = StaleResult::kRemoved;
  if (::fstat(fd, &mine) == 0 && ::lstat(lockPath.c_str(), &now) == 0 &&
      mine.st_dev == now.st_dev && mine.st_ino == now.st_ino) {
    result = unlinkLock();
  }
  ::close(fd);
  return result;
}

// Removes an unfinished temporary file when Ctrl-C ends the process while it is written.
class TempFileGuard {
 public:
  explicit TempFileGuard(const std::string& path) : path_(path) {
    InterruptDispatcher::Add(&TempFileGuard::OnInterrupt, this);
  }
  ~TempFileGuard() { InterruptDispatcher::Remove(this); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  static void OnInterrupt(void* self) {
    ::unlink(static_cast<TempFileGuard*>(self)->path_.c_str());
  }
  const std::string& path_;
};

}  // namespace

int ReadSmallFile(const char* path, std::string* text, size_t limit) {
  return platform::ReadWholeFile(path, text, limit);
}

void FormatTempFileName(char* buffer, size_t size) {
  int maxtmp = TunableTable::Value(kTuneFilesysMaxtmp);
  if (maxtmp < 1) maxtmp = 1;
  TempNameSource& source = NameSource();
  int64_t next = (static_cast<int64_t>(NextStep(&source)) + t_temp_counter) % maxtmp;
  t_temp_counter = static_cast<int>(next);
  std::snprintf(buffer, size, "t%dt%dt%d.tmp", source.pid, source.tid, t_temp_counter);
}

// --- Lock files

int FileLock::TryCreate() {
  int fd =
      OpenNoIntr(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  // Where the file system has no such locks the lock file still works by its existence alone.
  TryOfdLock(fd);
  fd_ = fd;
  InterruptDispatcher::Add(&FileLock::OnInterrupt, this);
  return 0;
}

bool FileLock::Acquire(const StrPtr& path, Error* e) {
  Release();
  lockPath_.assign(path.Text(), path.Length());
  lockPath_ += ".lck";
  const int attempts = TunableTable::Value(kTuneFilesysLocktry) - 1;
  const int64_t delay = TunableTable::Value(kTuneFilesysLockdelay);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    struct stat st;
    if (::lstat(lockPath_.c_str(), &st) == 0 && st.st_mtime > 0 &&
        CurrentTimeSeconds() - static_cast<int64_t>(st.st_mtime) > delay) {
      int unlinkError = 0;
      StaleResult r = RemoveStaleLock(lockPath_, &unlinkError);
      if (r == StaleResult::kRemoved) continue;
      if (r == StaleResult::kFailed) {
        e->SetOsError("unlink", lockPath_.c_str(), unlinkError);
        return false;
      }
    }
    // One attempt lasts about a second, but a lock released meanwhile is taken at once.
    for (int waited = 0;; waited += kLockPollMs) {
      int err = TryCreate();
      if (err == 0) return true;
      if (err != EEXIST) {
        Error why;
        why.SetOsError("open for write", lockPath_.c_str(), err);
        e->Set(MsgFiles::LockUnrecoverable).AddTextArg(lockPath_.c_str()).AddArg(why.FmtText());
        return false;
      }
      if (waited >= kLockAttemptMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
  }
  e->Set(MsgFiles::LockTooManyTries).AddTextArg(lockPath_.c_str());
  return false;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  InterruptDispatcher::Remove(this);
  // Unlink before close: a locker probing this file for staleness gets its lock only after the
  // path no longer names it, and then leaves the path alone.
  ::unlink(lockPath_.c_str());
  ::close(fd_);
  fd_ = -1;
}

void FileLock::OnInterrupt(void* self) {
  FileLock* lock = static_cast<FileLock*>(self);
  if (lock->fd_ >= 0) ::unlink(lock->lockPath_.c_str());
}

// --- Replacing a file

bool ReplaceFileText(const char* path, std::string_view text, unsigned mode, Error* e) {
  std::string target = path;
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path, nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const std::string dir = platform::DirectoryOf(target);
  std::string temp;
  int fd = -1;
  int tries = TunableTable::Value(kTuneFilesysMaketmp);
  if (tries < 1) tries = 1;
  for (int i = 0; i < tries && fd < 0; ++i) {
    char name[64];
    FormatTempFileName(name, sizeof name);
    // Appended in place: prepending a literal to a temporary string makes g++ 12 at -O3 warn of an
    // overlapping copy (-Wrestrict) inside the standard library's operator+.
    temp = dir;
    if (dir != "/") temp += '/';
    temp += name;
    fd = OpenNoIntr(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    e->SetOsError("open for write", temp.c_str());
    return false;
  }
  TempFileGuard guard(temp);
  platform::ReplaceStep failed;
  int err = platform::FinishReplacement(fd, temp, target, text, static_cast<mode_t>(mode), &failed);
  if (err) {
    if (failed == platform::ReplaceStep::kRename)
      e->SetOsError("rename", target.c_str(), err);
    else
      e->SetOsError("write", temp.c_str(), err);
    return false;
  }
  return true;
}
