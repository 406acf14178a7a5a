// The package's process-wide classes, kept in new references that are never released: the module
// cannot be unloaded, and a later import of it takes them again from the package.
#include "python/adapter/packageclasses.h"

#include "support/strbuf.h"

namespace {

PyObject* gZ7Exception = nullptr;
PyObject* gOutputHandler = nullptr;
PyObject* gProgress = nullptr;
PyObject* gSpec = nullptr;
PyObject* gSpecInit = nullptr;
newfunc gSpecNew = nullptr;

// Looks name up in the package's dictionary and keeps a new reference in *slot; false with error
// set when the package does not define it.
bool TakePackageClass(PyObject* packageDict, const char* name, PyObject* error, PyObject** slot) {
  PyObject* found = packageDict != nullptr ? PyDict_GetItemString(packageDict, name) : nullptr;
  if (found == nullptr) {
    StrBuf text;
    text << "Could not find Z7." << name << ".";
    PyErr_SetString(error, text.Text());
    return false;
  }
  Py_XSETREF(*slot, Py_NewRef(found));
  return true;
}

}  // namespace

PyObject* Z7ExceptionClass() { return gZ7Exception; }
PyObject* OutputHandlerClass() { return gOutputHandler; }
PyObject* ProgressClass() { return gProgress; }
PyObject* SpecClass() { return gSpec; }
PyObject* SpecInit() { return gSpecInit; }
newfunc SpecNew() { return gSpecNew; }

bool TakePackageClasses(PyObject* packageDict, PyObject* error) {
  if (!TakePackageClass(packageDict, "Z7Exception", error, &gZ7Exception) ||
      !TakePackageClass(packageDict, "OutputHandler", error, &gOutputHandler) ||
      !TakePackageClass(packageDict, "Progress", error, &gProgress)) {
    return false;
  }
  Py_CLEAR(gSpec);
  Py_CLEAR(gSpecInit);
  gSpecNew = nullptr;
  PyObject* spec = packageDict != nullptr ? PyDict_GetItemString(packageDict, "Spec") : nullptr;
  if (spec == nullptr || !PyType_Check(spec)) return true;
  PyObject* init = PyObject_GetAttrString(spec, "__init__");
  if (init == nullptr) PyErr_Clear();
  if (init == nullptr || !PyFunction_Check(init)) {
    Py_XDECREF(init);
    return true;
  }
  gSpec = Py_NewRef(spec);
  gSpecInit = init;
  gSpecNew = reinterpret_cast<PyTypeObject*>(spec)->tp_new;
  return true;
}
