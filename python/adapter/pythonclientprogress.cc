// The progress indicator that calls the script's progress object.
#include "python/adapter/pythonclientprogress.h"

#include <cstdarg>

#include "python/adapter/pythonclientuser.h"
#include "python/adapter/scopedgil.h"
#include "support/strbuf.h"

PythonClientProgress::PythonClientProgress(PythonClientUser* user, PyObject* progress)
    : user_(user), progress_(Py_NewRef(progress)) {}

PythonClientProgress::~PythonClientProgress() {
  // The reference is deliberately left unreleased here, since an interpreter that is shutting down
  // must not be called.
  if (InterpreterFinalizing()) return;
  if (Z7PyHoldsLock()) {
    Py_DECREF(progress_);
  } else {
    user_->ReleaseLater(progress_);
  }
}

// The format needs its parentheses: PyObject_CallObject takes a tuple, and "(i)" with 5 builds
// (5,) where "i" would build a bare int.
bool PythonClientProgress::Call(const char* method, const char* format, ...) {
  if (InterpreterFinalizing()) return false;
  PythonClientUser::Callback callback(user_);
  va_list args;
  va_start(args, format);
  PyObject* arguments = Py_VaBuildValue(format, args);
  va_end(args);
  PyObject* result = nullptr;
  if (arguments) {
    PyObject* callable = PyObject_GetAttrString(progress_, method);
    if (callable) {
      result = PyObject_CallObject(callable, arguments);
      Py_DECREF(callable);
    }
    Py_DECREF(arguments);
  }
  // Arguments that could not be built, a missing method and a raising call all arrive here with
  // result null and the exception set.
  if (!result) {
    user_->ParkCurrentException();
    return false;
  }
  Py_DECREF(result);
  return true;
}

void PythonClientProgress::SetDescription(const StrPtr& description, int units) {
  if (InterpreterFinalizing()) return;
  PyObject* text;
  {
    // The str is made under a lock of its own, released at the end of this block because Call
    // takes the lock again.
    ScopedGil gil;
    text = PyUnicode_DecodeUTF8(description.Text(), description.Length(), "replace");
    if (!text) {
      user_->ParkCurrentException();
      return;
    }
  }
  // "N" hands the reference over to the argument tuple.
  Call("setDescription", "(Ni)", text, units);
}

void PythonClientProgress::SetTotal(int total) { Call("setTotal", "(i)", total); }

// What the script's update returns is discarded: returning False still gives 0, and only a failed
// call or a finalizing interpreter gives 1.
int PythonClientProgress::Update(int position) { return Call("update", "(i)", position) ? 0 : 1; }

void PythonClientProgress::Done(int status) { Call("done", "(i)", status); }
