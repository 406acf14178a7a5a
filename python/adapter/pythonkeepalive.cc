// The break callback asked from a wait.
#include "python/adapter/pythonkeepalive.h"

#include "python/adapter/scopedgil.h"

int PythonKeepAlive::ShouldContinue() {
  if (InterpreterFinalizing()) return 1;
  ScopedGil gil;
  return AskLocked();
}

int PythonKeepAlive::AskLocked() {
  if (!callback_ || !PyCallable_Check(callback_)) return 1;
  // The callback may replace itself (setbreak) while it runs; this object stays alive until the
  // adapter's blocking call has returned, and the reference keeps the callable alive meanwhile.
  PyObject* callback = Py_NewRef(callback_);
  PyObject* result = PyObject_CallNoArgs(callback);
  Py_DECREF(callback);
  if (!result) {
    PyErr_Clear();
    return 1;
  }
  int answer = 1;
  if (PyLong_Check(result)) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(result, &overflow);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0 && value == 0) answer = 0;
  }
  Py_DECREF(result);
  return answer;
}
