// Object handling shared by the fuzz targets that drive the adapter with an embedded interpreter.
#pragma once

#include "python/compat.h"

namespace python::testing {

// A new reference, released by its holder.
struct PyRef {
  PyObject* p;
  explicit PyRef(PyObject* o = nullptr) : p(o) {}
  ~PyRef() { Py_XDECREF(p); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
};

// Python's == of two objects, two nulls being equal: 1 or 0, or -1 when the comparison raised.
inline int PyEqual(PyObject* a, PyObject* b) {
  if (!a || !b) return a == b;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

}  // namespace python::testing
