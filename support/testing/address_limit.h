// Holding a process to a limit of address space, for tests of what the code does when memory or a
// thread's stack cannot be had. Test code only: the limit is meant for a child process that ends
// with the test.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace support::testing {

// A sanitizer's allocator reserves its memory up front and dies rather than fail under a limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space the process has mapped now.
inline size_t AddressSpaceInUse() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  in >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Allows the process headroom bytes of address space beyond what it has mapped now.
inline bool LimitAddressSpace(size_t headroom) {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = AddressSpaceInUse() + headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace support::testing
