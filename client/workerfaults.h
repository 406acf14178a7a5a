// WorkerFaults: what tests make the client's worker pools (the file workers, the content-matching
// search) meet, as a loaded system would: work that runs out of memory on a worker. Nothing but a
// test sets it; left alone it costs a relaxed load per piece of work. A refused thread start is
// ThreadStartFaults (support/trythread.h), which every thread start meets.
#pragma once

#include <atomic>

class WorkerFaults {
 public:
  // The pieces of work still run as they are; the one after them fails with std::bad_alloc before
  // it begins, once. Negative (the default): none does.
  static inline std::atomic<int> worksLeft{-1};

  // Whether the piece of work about to begin is the one to fail: the pool throws std::bad_alloc in
  // its place, where the work's own allocation failure would come from. The pools ask where they
  // decide the order of the work, so the one chosen is the same in every run.
  static bool WorkFails() {
    int n = worksLeft.load(std::memory_order_relaxed);
    while (n >= 0 && !worksLeft.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 0;
  }
};
