// The system-call end of FaultInjection: a test binary linked with -Wl,--wrap=<call> for each call
// faultinject.def lists (faultinject.cmake adds the options) routes every call its own code makes
// through these wrappers, which pass it on unchanged unless an injection is live and the call is
// the chosen one. Calls made inside shared libraries (the C++ library's filesystem functions,
// stdio) are not routed, so test helpers that use those are never counted. The openat2 system call
// made through syscall() is not caught.
#include "platform/testing/faultinject.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

// The real calls and their wrappers, declared from the one list, so a wrapper below whose
// signature differs from its row does not compile.
extern "C" {
#define Z7_FAULT_CALL(result, name, parameters) \
  result __real_##name parameters;              \
  result __wrap_##name parameters;
#include "platform/testing/faultinject.def"
}

namespace {

using platform::testing::FaultOpName;

struct State {
  std::mutex mu;
  std::string root;  // with a trailing '/'
  unsigned mask = 0;
  int failAt = 0;
  int err = 0;
  int count = 0;
  bool fired = false;
  std::string failedOp;
  std::vector<std::string> seen;
  std::vector<bool> fds;  // descriptors opened from paths below root
  std::vector<std::string> fdPaths;
};

std::atomic<bool> gArmed{false};

// The one injection's state, shared by the wrappers and the live FaultInjection; never destroyed,
// so a call made while the process exits still finds it.
State& InjectionState() {
  static State* s = new State;
  return *s;
}

// The absolute form of path as seen from dirfd (no normalisation: the roots tests use are the
// paths they give).
std::string Absolute(int dirfd, const char* path) {
  if (!path) return std::string();
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) base = buf;
  } else {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n > 0) base.assign(buf, static_cast<size_t>(n));
  }
  return path[0] ? base + "/" + path : base;
}

bool Below(const State& s, const std::string& path) {
  return path.compare(0, s.root.size(), s.root) == 0 || path == s.root.substr(0, s.root.size() - 1);
}

bool Tracked(const State& s, int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < s.fds.size() && s.fds[static_cast<size_t>(fd)];
}

void Track(State& s, int fd, bool on, const std::string& path = std::string()) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= s.fds.size()) {
    s.fds.resize(static_cast<size_t>(fd) + 1, false);
    s.fdPaths.resize(static_cast<size_t>(fd) + 1);
  }
  s.fds[static_cast<size_t>(fd)] = on;
  s.fdPaths[static_cast<size_t>(fd)] = path;
}

// Counts one operation; true when it is the one to fail (errno is then set).
bool Fail(State& s, unsigned op, const std::string& what) {
  if (!(s.mask & op)) return false;
  ++s.count;
  const std::string line = std::string(FaultOpName(op)) + " " + what;
  s.seen.push_back(line);
  if (s.fired || s.count != s.failAt) return false;
  s.fired = true;
  s.failedOp = line;
  errno = s.err ? s.err : (op == platform::testing::kFaultWrite ? ENOSPC : EIO);
  return true;
}

// For a call on a path: whether to fail it.
bool FailPath(unsigned op, int dirfd, const char* path) {
  if (!gArmed.load(std::memory_order_acquire)) return false;
  const std::string abs = Absolute(dirfd, path);
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!Below(s, abs)) return false;
  return Fail(s, op, abs);
}

// For a call on a descriptor: whether to fail it.
bool FailFd(unsigned op, int fd) {
  if (!gArmed.load(std::memory_order_acquire)) return false;
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!Tracked(s, fd)) return false;
  return Fail(s, op, s.fdPaths[static_cast<size_t>(fd)]);
}

// After a successful open: remember the descriptor when its path is below the root.
void Opened(int fd, int dirfd, const char* path) {
  if (fd < 0 || !gArmed.load(std::memory_order_acquire)) return;
  const std::string abs = Absolute(dirfd, path);
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Below(s, abs)) Track(s, fd, true, abs);
}

// A rename is one operation: counted once, by its target, when either end is below the root.
bool FailRename(int fromDir, const char* from, int toDir, const char* to) {
  if (!gArmed.load(std::memory_order_acquire)) return false;
  const std::string target = Absolute(toDir, to);
  const std::string source = Absolute(fromDir, from);
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!Below(s, target) && !Below(s, source)) return false;
  return Fail(s, platform::testing::kFaultRename, target);
}

bool HasMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (HasMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (FailPath(platform::testing::kFaultOpen, AT_FDCWD, path)) return -1;
  const int fd = __real_open(path, flags, mode);
  Opened(fd, AT_FDCWD, path);
  return fd;
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (HasMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (FailPath(platform::testing::kFaultOpen, dirfd, path)) return -1;
  const int fd = __real_openat(dirfd, path, flags, mode);
  Opened(fd, dirfd, path);
  return fd;
}

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (FailFd(platform::testing::kFaultRead, fd)) return -1;
  return __real_read(fd, buf, n);
}

ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t offset) {
  if (FailFd(platform::testing::kFaultRead, fd)) return -1;
  return __real_pread(fd, buf, n, offset);
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (FailFd(platform::testing::kFaultWrite, fd)) return -1;
  return __real_write(fd, buf, n);
}

ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (FailFd(platform::testing::kFaultWrite, fd)) return -1;
  return __real_pwrite(fd, buf, n, offset);
}

int __wrap_ftruncate(int fd, off_t length) {
  if (FailFd(platform::testing::kFaultWrite, fd)) return -1;
  return __real_ftruncate(fd, length);
}

int __wrap_fsync(int fd) {
  if (FailFd(platform::testing::kFaultWrite, fd)) return -1;
  return __real_fsync(fd);
}

ssize_t __wrap_copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t n,
                               unsigned flags) {
  if (FailFd(platform::testing::kFaultRead, in)) return -1;
  if (FailFd(platform::testing::kFaultWrite, out)) return -1;
  return __real_copy_file_range(in, inOffset, out, outOffset, n, flags);
}

int __wrap_stat(const char* path, struct stat* st) {
  if (FailPath(platform::testing::kFaultStat, AT_FDCWD, path)) return -1;
  return __real_stat(path, st);
}

int __wrap_lstat(const char* path, struct stat* st) {
  if (FailPath(platform::testing::kFaultStat, AT_FDCWD, path)) return -1;
  return __real_lstat(path, st);
}

int __wrap_fstat(int fd, struct stat* st) {
  if (FailFd(platform::testing::kFaultStat, fd)) return -1;
  return __real_fstat(fd, st);
}

int __wrap_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  // An empty path with AT_EMPTY_PATH is the descriptor's own status.
  if ((flags & AT_EMPTY_PATH) && path && !path[0]) {
    if (FailFd(platform::testing::kFaultStat, dirfd)) return -1;
  } else if (FailPath(platform::testing::kFaultStat, dirfd, path)) {
    return -1;
  }
  return __real_fstatat(dirfd, path, st, flags);
}

int __wrap_rename(const char* from, const char* to) {
  if (FailRename(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return __real_rename(from, to);
}

int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (FailRename(fromDir, from, toDir, to)) return -1;
  return __real_renameat2(fromDir, from, toDir, to, flags);
}

int __wrap_unlink(const char* path) {
  if (FailPath(platform::testing::kFaultUnlink, AT_FDCWD, path)) return -1;
  return __real_unlink(path);
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  if (FailPath(platform::testing::kFaultUnlink, dirfd, path)) return -1;
  return __real_unlinkat(dirfd, path, flags);
}

int __wrap_chmod(const char* path, mode_t mode) {
  if (FailPath(platform::testing::kFaultChmod, AT_FDCWD, path)) return -1;
  return __real_chmod(path, mode);
}

int __wrap_fchmod(int fd, mode_t mode) {
  if (FailFd(platform::testing::kFaultChmod, fd)) return -1;
  return __real_fchmod(fd, mode);
}

int __wrap_utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  if (path && FailPath(platform::testing::kFaultChmod, dirfd, path)) return -1;
  return __real_utimensat(dirfd, path, times, flags);
}

int __wrap_futimens(int fd, const struct timespec times[2]) {
  if (FailFd(platform::testing::kFaultChmod, fd)) return -1;
  return __real_futimens(fd, times);
}

int __wrap_close(int fd) {
  bool fail = false;
  if (gArmed.load(std::memory_order_acquire)) {
    State& s = InjectionState();
    std::lock_guard<std::mutex> lock(s.mu);
    if (Tracked(s, fd)) {
      fail = Fail(s, platform::testing::kFaultClose, s.fdPaths[static_cast<size_t>(fd)]);
      Track(s, fd, false);
    }
  }
  // The descriptor is gone either way, as after a close that reports an I/O error.
  const int saved = errno;
  const int r = __real_close(fd);
  if (fail) {
    errno = saved;
    return -1;
  }
  return r;
}

}  // extern "C"

namespace platform::testing {

const char* FaultOpName(unsigned op) {
  switch (op) {
    case kFaultOpen:
      return "open";
    case kFaultRead:
      return "read";
    case kFaultWrite:
      return "write";
    case kFaultStat:
      return "stat";
    case kFaultRename:
      return "rename";
    case kFaultUnlink:
      return "unlink";
    case kFaultChmod:
      return "chmod";
    case kFaultClose:
      return "close";
    default:
      return "?";
  }
}

FaultInjection::FaultInjection(const std::string& root, unsigned mask, int failAt, int err) {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.root = root.empty() || root.back() != '/' ? root + "/" : root;
  s.mask = mask;
  s.failAt = failAt;
  s.err = err;
  s.count = 0;
  s.fired = false;
  s.failedOp.clear();
  s.seen.clear();
  s.fds.assign(s.fds.size(), false);
  gArmed.store(true, std::memory_order_release);
}

FaultInjection::~FaultInjection() {
  gArmed.store(false, std::memory_order_release);
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fds.assign(s.fds.size(), false);
}

std::vector<std::string> FaultInjection::Seen() const {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.seen;
}

int FaultInjection::Count() const {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.count;
}

bool FaultInjection::Fired() const {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fired;
}

int FaultInjection::OpenDescriptors() const {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<int>(std::count(s.fds.begin(), s.fds.end(), true));
}

std::string FaultInjection::FailedOp() const {
  State& s = InjectionState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.failedOp;
}

}  // namespace platform::testing
