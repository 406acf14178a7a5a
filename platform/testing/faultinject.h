// Test-only: makes the Nth file operation on paths below a chosen directory fail, so a test can run
// a piece of code once per operation it performs with a failure at that one. The operations are
// caught at the system-call boundary (the linker's --wrap, see faultinject.cc), so every layer
// above, whatever object it reads or writes through, sees the failure as the system would give it.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// The operations counted; a mask of these chooses which are.
enum FaultOp : unsigned {
  kFaultOpen = 1u << 0,    // open, openat
  kFaultRead = 1u << 1,    // read, pread, copy_file_range (the reading end)
  kFaultWrite = 1u << 2,   // write, pwrite, ftruncate, fsync
  kFaultStat = 1u << 3,    // stat, lstat, fstat
  kFaultRename = 1u << 4,  // rename, renameat2
  kFaultUnlink = 1u << 5,  // unlink, unlinkat
  kFaultChmod = 1u << 6,   // chmod, fchmod, utimensat, futimens
  kFaultClose = 1u << 7,   // close (the descriptor is closed; the call reports EIO)
  kFaultAll = 0xFFu,
};

// The name of one kind ("read").
const char* FaultOpName(unsigned op);

// While it lives, counts the operations of the kinds in mask on paths below root (and on the
// descriptors opened from such paths); the failAt-th of them (1-based; 0: none) fails with errno
// err (the kind's usual error when err is 0: EIO, ENOSPC for writes) and does nothing else. One
// at a time per process.
class FaultInjection {
 public:
  FaultInjection(const std::string& root, unsigned mask, int failAt, int err = 0);
  ~FaultInjection();
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;

  // The operations counted so far, as "read /path" (in order).
  std::vector<std::string> Seen() const;
  // How many were counted.
  int Count() const;
  // Whether the failure was given.
  bool Fired() const;
  // The descriptors opened from paths below the root (while this lived) that are still open.
  int OpenDescriptors() const;
  // What the failed operation was ("" before it fired).
  std::string FailedOp() const;
};

}  // namespace platform::testing
