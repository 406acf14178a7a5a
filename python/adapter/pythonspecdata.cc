// The form store over a Python dict: lines in and out as str, list fields as lists, comments kept
// inside the lists so a form comes back as it went out.
#include "python/adapter/pythonspecdata.h"

#include "files/spec/specdef.h"
#include "support/error.h"
#include "support/errorid.h"

namespace {

constexpr const char* kNotString = "PythonSpecData::GetLine: value is not of type String";
constexpr const char* kNotStringOrList =
    "PythonSpecData::GetLine: value is not of type String or List";

// A failure inside Python while storing a form value: the form must not look stored.
constexpr ErrorId kPythonStoreFailed{MakeErrorCode(E_FAILED, 0, 0, 0, 1),
                                     "Cannot store form field '%field%' in the dictionary."};

void ReportStoreFailure(const SpecField* field, Error* e) {
  e->Set(kPythonStoreFailed).AddArg(field->tag);
}

}  // namespace

PyObject* PythonSpecData::FieldKey(const SpecField* field) const {
  const auto at = static_cast<size_t>(field->position);
  if (field->position >= 0 && at < keyCount_ && keys_[at]) return Py_NewRef(keys_[at]);
  return PyUnicode_DecodeUTF8(field->tag.Text(), field->tag.Length(), "replace");
}

const StrPtr* PythonSpecData::GetLine(const SpecField* field, int index, const char** comment) {
  *comment = nullptr;
  // A warning turned into an error earlier in this form stays the one the caller sees; the rest of
  // the form reads as empty.
  if (PyErr_Occurred()) return nullptr;
  PyObject* key = FieldKey(field);
  if (!key) return nullptr;
  PyObject* value = PyDict_GetItemWithError(dict_, key);  // borrowed
  Py_DECREF(key);
  if (!value) return nullptr;

  PyObject* line = nullptr;
  if (field->IsListType()) {
    if (PyList_Check(value)) {
      if (index < 0 || index >= PyList_GET_SIZE(value)) return nullptr;
      line = PyList_GET_ITEM(value, index);
      if (!PyUnicode_Check(line)) {
        PyErr_WarnEx(PyExc_TypeError, kNotString, 1);
        return nullptr;
      }
    } else if (PyUnicode_Check(value)) {
      if (index != 0) return nullptr;
      line = value;
    } else {
      PyErr_WarnEx(PyExc_TypeError, kNotStringOrList, 1);
      return nullptr;
    }
  } else {
    if (!PyUnicode_Check(value)) {
      PyErr_WarnEx(PyExc_TypeError, kNotString, 1);
      return nullptr;
    }
    line = value;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(line, &size);
  if (!text) return nullptr;
  lineBuf_.Set(text, static_cast<uint32_t>(size));
  return &lineBuf_;
}

PyObject* PythonSpecData::ListOf(const SpecField* field) {
  PyObject* key = FieldKey(field);
  if (!key) return nullptr;
  PyObject* list = PyDict_GetItemWithError(dict_, key);
  if (!list && !PyErr_Occurred()) {
    PyObject* fresh = PyList_New(0);
    if (fresh && PyDict_SetItem(dict_, key, fresh) == 0) list = fresh;
    Py_XDECREF(fresh);  // the dict holds it
  } else if (list && !PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "form field '%s' holds a %.100s, not a list", field->tag.Text(),
                 Py_TYPE(list)->tp_name);
    list = nullptr;
  }
  Py_DECREF(key);
  return list;
}

void PythonSpecData::SetLine(const SpecField* field, int, const StrPtr& line, Error* e) {
  PyObject* value = PyUnicode_DecodeUTF8(line.Text(), line.Length(), "replace");
  if (!value) {
    ReportStoreFailure(field, e);
    return;
  }
  int rc = -1;
  if (field->IsListType()) {
    PyObject* list = ListOf(field);
    if (list) rc = PyList_Append(list, value);
  } else {
    PyObject* key = FieldKey(field);
    if (key) rc = PyDict_SetItem(dict_, key, value);
    Py_XDECREF(key);
  }
  Py_DECREF(value);
  if (rc < 0) ReportStoreFailure(field, e);
}

void PythonSpecData::SetComment(const SpecField* field, int, const StrPtr& comment, int ownLine,
                                Error* e) {
  if (!field->IsListType()) return;
  PyObject* list = ListOf(field);
  if (!list) {
    ReportStoreFailure(field, e);
    return;
  }
  Py_ssize_t size = PyList_GET_SIZE(list);
  PyObject* last = size > 0 ? PyList_GET_ITEM(list, size - 1) : nullptr;
  int rc;
  if (ownLine || !last || !PyUnicode_Check(last)) {
    // A trailing comment with no entry before it has nothing to trail: it keeps a line of its own.
    PyObject* item = PyUnicode_DecodeUTF8(comment.Text(), comment.Length(), "replace");
    rc = item ? PyList_Append(list, item) : -1;
    Py_XDECREF(item);
  } else {
    Py_ssize_t lastSize = 0;
    const char* lastText = PyUnicode_AsUTF8AndSize(last, &lastSize);
    StrBuf joined;
    if (lastText) joined.Append(lastText, static_cast<int>(lastSize));
    joined << " " << comment;
    PyObject* item =
        lastText ? PyUnicode_DecodeUTF8(joined.Text(), joined.Length(), "replace") : nullptr;
    rc = item ? PyList_SetItem(list, size - 1, item) : -1;  // steals item
  }
  if (rc < 0) ReportStoreFailure(field, e);
}

void PythonSpecData::CheckLine(const SpecField*, int, const StrPtr&, Error*) {}
