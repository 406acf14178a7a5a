// PythonClientProgress: a progress indicator of the client engine that forwards each step to the
// script's progress object.
#pragma once

#include <Python.h>

#include "client/api/clientprogress.h"

class PythonClientUser;

// Each step takes the interpreter lock, calls one method of the progress object ("setDescription",
// "setTotal", "update", "done") and parks a raised exception on the user; later steps still run.
// The object holds its own reference to the progress object, so a script that replaces the
// adapter's progress during the command leaves this indicator working on the one it began with.
//
// Threads: called on the thread running the command without the interpreter lock. Made and deleted
// there too; the destructor never asks for the lock (the interpreter may end a thread that asks,
// and a destructor cannot let that pass): the user releases the reference after the command.
class PythonClientProgress : public ClientProgress {
 public:
  // user is not owned and must outlive this object; progress gets a reference of its own. Needs the
  // interpreter lock.
  PythonClientProgress(PythonClientUser* user, PyObject* progress);
  ~PythonClientProgress() override;
  PythonClientProgress(const PythonClientProgress&) = delete;
  PythonClientProgress& operator=(const PythonClientProgress&) = delete;

  void SetDescription(const StrPtr& description, int units) override;
  void SetTotal(int total) override;
  // 0, or 1 when the call failed.
  int Update(int position) override;
  void Done(int status) override;

 private:
  // Calls method with the arguments built by format; false when it raised (the exception parked).
  bool Call(const char* method, const char* format, ...);

  PythonClientUser* user_;  // not owned
  PyObject* progress_;      // one reference
};
