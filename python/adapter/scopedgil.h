// ScopedGil: takes the interpreter lock on a thread that may or may not hold it, for the length of
// a scope; ReleasedGil gives it up for a blocking call; the finalizing test every callback into
// Python makes before it takes the lock; and the count of the module's threads that run the
// library without the lock, which the module's exit hook waits on.
//
// Once the interpreter is finalizing, a thread other than the finalizing one that asks for the lock
// is ended on the spot (pthread_exit, which unwinds the C++ frames as abi::__forced_unwind): a
// noexcept frame or a catch (...) that does not rethrow on the way aborts the process. So no thread
// asks for it then: it parks until the process ends, as the interpreter's own blocking calls do. A
// thread can still be ended when the finalizing starts while it waits for the lock; the frames
// above these classes let that unwind pass.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "python/compat.h"

// Whether the interpreter is shutting down: no callback may run Python then (taking the lock could
// end the calling thread). Safe without the lock. The version difference lives in the
// compatibility header.
inline bool InterpreterFinalizing() { return Z7PyIsFinalizing(); }

// How many threads have parked (below) in this process; the module's tests read it.
inline std::atomic<int>& ParkedThreads() {
  static constinit std::atomic<int> count{0};
  return count;
}

// Never returns: the thread waits for the process to end.
[[noreturn]] inline void ParkUntilProcessEnds() {
  ParkedThreads().fetch_add(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class ScopedGil {
 public:
  // A thread that holds the lock already (the finalizing one among them) gets it at once; another
  // one parks once the interpreter is finalizing. May unwind (see above).
  ScopedGil() {
    if (InterpreterFinalizing() && !Z7PyHoldsLock()) ParkUntilProcessEnds();
    state_ = PyGILState_Ensure();
  }
  ~ScopedGil() { PyGILState_Release(state_); }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// How many threads of this module run library code with the lock given up (between ReleaseGil
// and TakeBackGil, nested releases counted each). A script's daemon thread may be in a command
// when the main thread returns: the module's exit hook waits for this to reach 0 before the
// process runs its exit handlers, which tear down what such a thread uses. Trivially destructible,
// so it outlives every exit handler.
inline std::atomic<int>& CallsWithoutLock() {
  static constinit std::atomic<int> count{0};
  return count;
}

// The calling thread's share of that count.
inline int& ThreadCallsWithoutLock() {
  static constinit thread_local int count = 0;
  return count;
}

// In the child of a fork only the forking thread goes on: the count is its share alone.
inline void CountCallsOfForkingThread() { CallsWithoutLock().store(ThreadCallsWithoutLock()); }

// Waits until no thread of this module runs library code without the lock, at most limit; true
// when none does. Needs no interpreter (it runs after the interpreter is gone).
inline bool WaitForCallsWithoutLock(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (CallsWithoutLock().load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The lock given up by the calling thread, to be taken back by TakeBackGil.
struct GilRelease {
  // This thread is the finalizing one: no other can hold the lock once the interpreter finalizes.
  bool byFinalizingThread;
  PyThreadState* saved;
};

inline GilRelease ReleaseGil() {
  CallsWithoutLock().fetch_add(1);
  ++ThreadCallsWithoutLock();
  return GilRelease{InterpreterFinalizing(), PyEval_SaveThread()};
}

// Parks the thread instead when the interpreter began finalizing since the release; the library
// call it made is over either way. May unwind (see above).
inline void TakeBackGil(const GilRelease& release) {
  CallsWithoutLock().fetch_sub(1);
  --ThreadCallsWithoutLock();
  if (!release.byFinalizingThread && InterpreterFinalizing()) ParkUntilProcessEnds();
  PyEval_RestoreThread(release.saved);
}

// Releases the lock (held by the calling thread) for the length of a scope. The destructor may
// unwind, hence noexcept(false).
class ReleasedGil {
 public:
  ReleasedGil() : release_(ReleaseGil()) {}
  ~ReleasedGil() noexcept(false) { TakeBackGil(release_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  GilRelease release_;
};
