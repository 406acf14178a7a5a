// Builds and sets the Python exception of each kind of failure site; the texts and the exception's
// argument are what scripts match on, so they change only with the module's api level.
#include "python/adapter/errors.h"

#include "python/adapter/packageclasses.h"
#include "python/adapter/result.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

// Appends "\n\t" label repr(item) for every item of list (null: nothing); false with an exception
// set when a repr fails.
bool AppendEntries(PyObject* list, const char* label, StrBuf* out) {
  if (list == nullptr) return true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* repr = PyObject_Repr(PyList_GET_ITEM(list, i));
    if (repr == nullptr) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(repr, &size);
    if (text == nullptr) {
      Py_DECREF(repr);
      return false;
    }
    *out << "\n\t" << label;
    out->Append(text, static_cast<int>(size));
    Py_DECREF(repr);
  }
  return true;
}

void RaiseZ7Exception(const ErrorSite& site, const char* message) {
  StrBuf text;
  text << "[" << site.where << "] " << message;

  Z7Result& result = *site.result;
  StrBuf errors;
  StrBuf warnings;
  if (!AppendEntries(result.Errors(), "[Error]: ", &errors) ||
      !AppendEntries(result.Warnings(), "[Warning]: ", &warnings)) {
    return;
  }
  if (errors.Length() > 0) text << "\n" << errors;
  if (site.exceptionLevel > 1 && warnings.Length() > 0) {
    text << "\n" << warnings << "\n\n";
  } else if (errors.Length() > 0) {
    text << "\n\n";
  }

  PyObject* str = PyUnicode_DecodeUTF8(text.Text(), text.Length(), "replace");
  if (str == nullptr) return;
  if (site.apiLevel < 68) {
    PyErr_SetObject(Z7ExceptionClass(), str);
    Py_DECREF(str);
    return;
  }
  // The lists themselves, so the exception shows exactly what the attributes show.
  PyObject* value = PyList_New(4);
  if (value == nullptr) {
    Py_DECREF(str);
    return;
  }
  PyObject* lists[] = {result.Errors(), result.Warnings(), result.Messages()};
  PyList_SET_ITEM(value, 0, str);
  for (int i = 0; i < 3; ++i) {
    PyList_SET_ITEM(value, i + 1, Py_NewRef(lists[i] != nullptr ? lists[i] : Py_None));
  }
  PyErr_SetObject(Z7ExceptionClass(), value);
  Py_DECREF(value);
}

}  // namespace

PyObject* RaiseError(const ErrorSite& site, const char* text) {
  switch (site.kind) {
    case ErrorSite::kModuleFunction:
      PyErr_SetString(PyExc_RuntimeError, text);
      break;
    case ErrorSite::kAdapterRefusal:
      if (site.exceptionLevel == 0) {
        PyErr_SetString(PyExc_ValueError, text);
        break;
      }
      RaiseZ7Exception(site, text);
      break;
    case ErrorSite::kAdapter:
      RaiseZ7Exception(site, text);
      break;
    case ErrorSite::kAdapterState:
      PyErr_SetString(Z7ExceptionClass(), text);
      break;
    case ErrorSite::kOutOfMemory:
      PyErr_Format(PyExc_MemoryError, "[%s] %s", site.where, text);
      break;
  }
  return nullptr;
}

PyObject* RaiseError(const ErrorSite& site, const Error& e) {
  StrBuf text;
  e.Fmt(&text, Error::kFmtNewline);
  return RaiseError(site, text.Text());
}
