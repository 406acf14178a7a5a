// The package's process-wide classes, kept in new references that are never released: the module
// cannot be unloaded, and a later import of it takes them again from the package.
#include "python/adapter/packageclasses.h"

#include "support/strbuf.h"

namespace {

PyObject* gZ7Exception = nullptr;
PyObject* gOutputHandler = nullptr;
PyObject* gProgress = nullptr;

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

bool TakePackageClasses(PyObject* packageDict, PyObject* error) {
  return TakePackageClass(packageDict, "Z7Exception", error, &gZ7Exception) &&
         TakePackageClass(packageDict, "OutputHandler", error, &gOutputHandler) &&
         TakePackageClass(packageDict, "Progress", error, &gProgress);
}
