// The result collector: the five lists of one command and the filing of messages by severity.
#include "python/adapter/result.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "python/adapter/loggerbridge.h"
#include "python/adapter/messagepayload.h"
#include "python/adapter/specmanager.h"
#include "support/error.h"

// Gathers what one command yields in five Python lists and sorts each message into one of them by
// severity. Text goes through the spec manager's encoding before it is appended, and a message is
// also logged and kept as an object in the messages list. A list may be null after a failed
// allocation, a release or a hold; appending then raises RuntimeError until Reset or Restore
// supplies one.
Z7Result::Z7Result(SpecManager* specs, LoggerBridge* logger) : specs_(specs), logger_(logger) {
  Reset();
}

Z7Result::~Z7Result() {
  Py_XDECREF(output_);
  Py_XDECREF(warnings_);
  Py_XDECREF(errors_);
  Py_XDECREF(messages_);
  Py_XDECREF(track_);
}

void Z7Result::Reset() {
  bool failed = false;
  for (PyObject** list : {&output_, &warnings_, &errors_, &messages_, &track_}) {
    // The old list may be shared with an exception value or a caller: only our reference goes.
    Py_XSETREF(*list, PyList_New(0));
    if (!*list) {
      failed = true;
      // The exception is dropped because Reset returns nothing; the null list makes a later append
      // fail instead.
      PyErr_Clear();
    }
  }
  if (failed) std::fputs("[Z7Result::Z7Result] Error creating lists\n", stderr);
  fatal_ = false;
}

int Z7Result::AddOutput(PyObject* list, const char* text, size_t length) {
  if (!list) {
    PyErr_SetString(PyExc_RuntimeError, "result list not available");
    return -1;
  }
  PyObject* item = specs_->CreatePythonString(text, length);
  if (!item) return -1;
  int rc = PyList_Append(list, item);
  // The list took its own reference, so ours goes whether or not the append worked.
  Py_DECREF(item);
  return rc;
}

int Z7Result::AddOutput(PyObject* list, const char* text) {
  return AddOutput(list, text, text ? std::strlen(text) : 0);
}

int Z7Result::AddOutputObject(PyObject* object) {
  if (!output_) {
    PyErr_SetString(PyExc_RuntimeError, "result list not available");
    return -1;
  }
  if (PyList_Append(output_, object) < 0) return -1;
  // Dropped only after a successful append, so a caller that gets -1 still owns the object.
  Py_DECREF(object);
  return 0;
}

int Z7Result::AddMessage(const Error& e) {
  StrBuf text;
  e.Fmt(&text);
  PyObject* list;
  const char* level;
  switch (e.GetSeverity()) {
    case E_EMPTY:
    case E_INFO:
      list = output_;
      level = "info";
      break;
    case E_WARN:
      list = warnings_;
      level = "warning";
      break;
    case E_FAILED:
      list = errors_;
      level = "error";
      break;
    default:
      list = errors_;
      level = "critical";
      fatal_ = true;
      break;
  }
  int rc = AddOutput(list, text.Text(), text.Length());
  logger_->Emit(kLogAdapterSteps, level, text);
  if (rc < 0) return rc;
  // Failing from here on returns -1 although the text is already in its severity list.
  if (!messages_) {
    PyErr_SetString(PyExc_RuntimeError, "result list not available");
    return -1;
  }
  PyObject* message = NewZ7Message(std::make_unique<MessagePayload>(e, *specs_));
  if (!message) return -1;
  rc = PyList_Append(messages_, message);
  Py_DECREF(message);
  return rc;
}

PyObject* Z7Result::ReleaseOutput() {
  PyObject* list = output_;
  output_ = nullptr;
  return list;
}

int Z7Result::ResetTrack() {
  Py_XSETREF(track_, PyList_New(0));
  // On failure the previous track list is gone too.
  return track_ ? 0 : -1;
}

Z7Result::Held Z7Result::Hold() {
  Held held;
  PyObject** lists[] = {&output_, &warnings_, &errors_, &messages_, &track_};
  for (int i = 0; i < 5; ++i) {
    // The reference moves without a count change. Held has no destructor, so lists never given to
    // Restore would leak.
    held.lists[i] = *lists[i];
    *lists[i] = nullptr;
  }
  held.fatal = fatal_;
  return held;
}

void Z7Result::Restore(const Held& held) {
  PyObject** lists[] = {&output_, &warnings_, &errors_, &messages_, &track_};
  // Takes over the references in held without adding any, so one Held may be restored only once.
  // The array order must match Hold's.
  for (int i = 0; i < 5; ++i) Py_XSETREF(*lists[i], held.lists[i]);
  fatal_ = held.fatal;
}
