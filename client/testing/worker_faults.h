// Sets the faults the client's worker pools meet (client/workerfaults.h) for a scope, and puts
// them back to none. Test code only.
#pragma once

#include "client/workerfaults.h"

namespace client::testing {

class ScopedWorkerFaults {
 public:
  // starts: the thread starts granted before every later one is refused; works: the pieces of work
  // run before one fails with std::bad_alloc. Negative: no such fault.
  ScopedWorkerFaults(int starts, int works) {
    WorkerFaults::startsLeft = starts;
    WorkerFaults::worksLeft = works;
  }
  ~ScopedWorkerFaults() {
    WorkerFaults::startsLeft = -1;
    WorkerFaults::worksLeft = -1;
  }
  ScopedWorkerFaults(const ScopedWorkerFaults&) = delete;
  ScopedWorkerFaults& operator=(const ScopedWorkerFaults&) = delete;
};

}  // namespace client::testing
