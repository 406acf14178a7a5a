// Starting a thread where the work can also be done without one: a system out of threads (or of
// memory for one) answers false, and the caller does the work itself, on its own thread. And the
// one rule at the top of every worker thread: a forced unwind passes, anything else is caught.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

// What tests make every thread start meet, as a loaded system would: a start refused. Nothing but
// a test sets it; left alone it costs a relaxed load per start.
class ThreadStartFaults {
 public:
  // The thread starts still granted; once it is 0 every later start is refused, as a system out of
  // threads refuses it. Negative (the default): every start goes to the system.
  static inline std::atomic<int> startsLeft{-1};

  // Whether the start about to be made is to be taken as refused (one granted start is used up).
  static bool StartRefused() {
    int n = startsLeft.load(std::memory_order_relaxed);
    while (n > 0 && !startsLeft.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 0;
  }
};

// Starts body on *thread, which must not be running a thread already.
template <class Body>
bool TryStartThread(std::thread* thread, Body&& body) {
  if (ThreadStartFaults::StartRefused()) return false;
  try {
    *thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Runs body on a detached thread; false when none could start and body was not run.
template <class Body>
bool TryDetachThread(Body&& body) {
  std::thread thread;
  if (!TryStartThread(&thread, std::forward<Body>(body))) return false;
  thread.detach();
  return true;
}

// Runs body as the work of a worker thread (or of the caller doing a worker's work): true when it
// returned, false when it threw, whatever it threw, so nothing leaves a worker. The one exception
// is let go: the unwind of a thread being ended (pthread_exit; a host's interpreter ends a thread
// that asks for its lock while it finalizes), which must not be swallowed or the process aborts.
template <class Body>
bool RunOnWorker(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
  return true;
}
