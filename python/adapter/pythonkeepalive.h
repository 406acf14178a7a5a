// PythonKeepAlive: the script's break callback (set with "setbreak"), asked whether a waiting
// command may go on.
#pragma once

#include <Python.h>

#include "support/keepalive.h"

// Asked by the adapter's SignalKeepAlive at each poll step of a wait, never installed on the client
// itself: the signal check must keep running at its own step.
//
// Threads: ShouldContinue takes the interpreter lock; AskLocked needs it held. Construction and
// destruction need the lock.
class PythonKeepAlive : public KeepAlive {
 public:
  // Holds a reference to callback (may be null).
  explicit PythonKeepAlive(PyObject* callback) : callback_(Py_XNewRef(callback)) {}
  ~PythonKeepAlive() override { Py_XDECREF(callback_); }
  PythonKeepAlive(const PythonKeepAlive&) = delete;
  PythonKeepAlive& operator=(const PythonKeepAlive&) = delete;

  // 0 (stop) when the callback answers an int equal to 0; 1 (go on) for any other answer, for a
  // callback that raised (the exception is cleared) and when there is no callable callback.
  int ShouldContinue() override;
  // The same with the lock already held.
  int AskLocked();
  // 0: the transport keeps its own step.
  int PollPeriod() override { return 0; }

 private:
  PyObject* callback_;
};
