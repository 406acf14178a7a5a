// WorkerFaults: what tests make the client's worker pools (the file workers, the content-matching
// search) meet, as a loaded system would: a thread start refused, or work that runs out of memory
// on a worker. Nothing but a test sets them; left alone they cost a relaxed load per start and per
// piece of work.
#pragma once

#include <atomic>

class WorkerFaults {
 public:
  // The thread starts still granted; once it is 0 every later start is refused, as a system out of
  // threads refuses it. Negative (the default): every start goes to the system.
  static inline std::atomic<int> startsLeft{-1};
  // The pieces of work still run as they are; the one after them fails with std::bad_alloc before
  // it begins, once. Negative (the default): none does.
  static inline std::atomic<int> worksLeft{-1};

  // Whether the start about to be made is to be taken as refused.
  static bool StartRefused() {
    int n = startsLeft.load(std::memory_order_relaxed);
    while (n > 0 && !startsLeft.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 0;
  }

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
