// ScopedGil: takes the interpreter lock on a thread that may or may not hold it, for the length of
// a scope; and the finalizing test every callback into Python makes before it takes the lock.
#pragma once

#include "python/compat.h"

// Whether the interpreter is shutting down: no callback may run Python then (taking the lock could
// end the calling thread). Safe without the lock. The version difference lives in the
// compatibility header.
inline bool InterpreterFinalizing() { return Z7PyIsFinalizing(); }

class ScopedGil {
 public:
  ScopedGil() : state_(PyGILState_Ensure()) {}
  ~ScopedGil() { PyGILState_Release(state_); }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;

 private:
  PyGILState_STATE state_;
};
