// OpenBeneath over the openat2 system call, which the C library does not wrap.
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

std::atomic<bool> enabled{true};

// A lookup that a rename elsewhere keeps disturbing is given up after this many tries.
constexpr int kRaceRetries = 8;

}  // namespace

int OpenBeneath(int dirfd, const char* path, int flags, int* err) {
  if (!enabled.load(std::memory_order_relaxed)) {
    *err = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) {
      *err = 0;
      return static_cast<int>(fd);
    }
    const int code = errno;
    if (code == EINTR || (code == EAGAIN && attempt < kRaceRetries)) continue;
    *err = code;
    return -1;
  }
}

void SetOpenBeneathEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

}  // namespace platform
