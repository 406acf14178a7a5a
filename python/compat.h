// The differences between the Python versions this module is built for (3.11 and newer), kept in
// one place so the rest of the module is written once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

// The fields every type object of the module starts with, by name in declaration order: a type of
// the type Type, named "Z7API." name, with instances of the C type instance and no items. A type
// object lists its further fields after it, by name in declaration order too. (The head's own
// macro ends in the comma before tp_name.)
#define Z7_TYPE_OBJECT_HEAD(name, instance)                                  \
  .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0).tp_name = "Z7API." name, \
  .tp_basicsize = sizeof(instance), .tp_itemsize = 0

// Whether the interpreter is shutting down: no callback may run Python code from then on. The
// function became public in 3.13; before that only the underscored name exists.
inline bool Z7PyIsFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the calling thread holds the interpreter lock (has an attached thread state). Safe on any
// thread, with or without the lock; unlike PyGILState_Check it does not answer yes for every thread
// once a subinterpreter exists. From 3.12 the current thread state is kept per thread (the accessor
// became public in 3.13). Up to 3.11 it is one value for the whole process, the state of whichever
// thread holds the lock: the thread's own state, as the lock's bookkeeping notes it, must be that
// one. A thread whose current state is not the one noted for it (a second state of its own, in a
// subinterpreter) answers no even while it holds the lock.
inline bool Z7PyHoldsLock() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && _PyThreadState_UncheckedGet() == own;
#endif
}

// Takes the pending exception off the thread as one exception object (a new reference, null when
// none is set), so it can be parked and raised again unchanged. 3.12 replaced the type, value and
// traceback triple by the exception object alone and deprecated the old calls.
inline PyObject* Z7PyTakeException() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

// Sets exc (stolen; null clears) as the pending exception again, traceback included.
inline void Z7PyRestoreException(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// A new empty dict with room for n keys without growing. The presizing call is not part of the
// stable API, but the cpython headers of 3.11 to 3.13 declare it; elsewhere a plain dict is made.
inline PyObject* Z7PyDictNewPresized(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(n);
#else
  (void)n;
  return PyDict_New();
#endif
}
