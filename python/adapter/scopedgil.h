// ScopedGil: takes the interpreter lock on a thread that may or may not hold it, for the length of
// a scope; and the finalizing test every callback into Python makes before it takes the lock.
#pragma once

#include <Python.h>

// Whether the interpreter is shutting down: no callback may run Python then (taking the lock could
// end the calling thread). Safe without the lock.
inline bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

class ScopedGil {
 public:
  ScopedGil() : state_(PyGILState_Ensure()) {}
  ~ScopedGil() { PyGILState_Release(state_); }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;

 private:
  PyGILState_STATE state_;
};
