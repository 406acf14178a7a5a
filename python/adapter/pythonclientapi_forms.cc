// PythonClientAPI's form operations: form text parsed into a Z7.Spec, a dict formatted into form
// text, by the definitions of the adapter's spec manager.
#include "python/adapter/pythonclientapi.h"
#include "support/error.h"

namespace {

bool FormFailed(const Error& e) { return e.GetSeverity() >= E_WARN; }

// The spec manager holds no definition of the type: False at exception level 0, else Z7Exception
// at where.
PyObject* NoDefinition(PythonClientAPI* api, const char* where, const char* type) {
  if (api->exceptionLevel_ == 0) Py_RETURN_FALSE;
  StrBuf text;
  text << "No spec definition for " << type << " objects.";
  api->RaiseException(where, text.Text());
  return nullptr;
}

}  // namespace

PyObject* PythonClientAPI::ParseSpec(const char* type, const char* form) {
  const StrPtr* definition = specs_.GetSpecDef(StrPtr(type));
  if (!definition) return NoDefinition(this, "Z7.parse_spec()", type);
  Error e;
  PyObject* spec = specs_.FormTextToSpec(*definition, StrPtr(form), &e);
  if (spec) return spec;
  if (PyErr_Occurred()) return nullptr;
  if (exceptionLevel_ == 0) Py_RETURN_FALSE;
  RaiseException("Z7.parse_spec()", e);
  return nullptr;
}

PyObject* PythonClientAPI::FormatSpec(const char* type, PyObject* dict) {
  if (!specs_.GetSpecDef(StrPtr(type))) return NoDefinition(this, "Z7.format_spec()", type);
  StrBuf form;
  Error e;
  specs_.SpecToString(StrPtr(type), dict, &form, &e);
  // A warning about a field's value that the filter turned into an error.
  if (PyErr_Occurred()) return nullptr;
  if (!FormFailed(e)) return PyUnicode_DecodeUTF8(form.Text(), form.Length(), "replace");
  if (exceptionLevel_ == 0) Py_RETURN_NONE;
  StrBuf message;
  e.Fmt(&message);
  StrBuf text;
  text << "Error converting hash to a string." << message;
  RaiseException("Z7.format_spec()", text.Text());
  return nullptr;
}
