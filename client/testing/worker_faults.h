// Sets the faults the client's worker pools meet (client/workerfaults.h, and the refused thread
// starts of support/trythread.h) for a scope, and puts them back to none. Test code only.
#pragma once

#include "client/workerfaults.h"
#include "support/trythread.h"

namespace client::testing {

class ScopedWorkerFaults {
 public:
  // starts: the thread starts granted before every later one is refused; works: the pieces of work
  // run before one fails with std::bad_alloc. Negative: no such fault.
  ScopedWorkerFaults(int starts, int works) {
    ThreadStartFaults::startsLeft = starts;
    WorkerFaults::worksLeft = works;
  }
  ~ScopedWorkerFaults() {
    ThreadStartFaults::startsLeft = -1;
    WorkerFaults::worksLeft = -1;
  }
  ScopedWorkerFaults(const ScopedWorkerFaults&) = delete;
  ScopedWorkerFaults& operator=(const ScopedWorkerFaults&) = delete;
};

}  // namespace client::testing
