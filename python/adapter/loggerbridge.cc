// The logger bridge: the debug-level test, the logger object, and the call into it under the
// interpreter lock.
#include "python/adapter/loggerbridge.h"

#include <cstdio>

#include "python/adapter/scopedgil.h"

LoggerBridge::LoggerBridge() : logger_(Py_NewRef(Py_None)) {}

LoggerBridge::~LoggerBridge() { Py_XDECREF(logger_); }

PyObject* LoggerBridge::GetLogger() const { return Py_NewRef(logger_); }

void LoggerBridge::SetLogger(PyObject* logger) {
  PyObject* old = logger_;
  logger_ = Py_NewRef(logger ? logger : Py_None);
  // Released last: the old logger's destructor may run Python that reads this bridge.
  Py_XDECREF(old);
}

void LoggerBridge::Emit(int threshold, const char* level, const StrPtr& text) const {
  if (debugLevel_ <= threshold) return;
  if (logger_ == Py_None) {
    WriteStderr(text);
    return;
  }
  Log(level, text);
}

void LoggerBridge::Log(const char* level, const StrPtr& text) const {
  if (InterpreterFinalizing()) {
    WriteStderr(text);
    return;
  }
  ScopedGil gil;
  // An exception of the caller's must survive the call into the logger.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The logger may be replaced by the call itself; keep this one alive through it.
  PyObject* logger = Py_NewRef(logger_);
  PyObject* arg = PyUnicode_DecodeUTF8(text.Text(), text.Length(), "replace");
  PyObject* result = arg ? PyObject_CallMethod(logger, level, "(O)", arg) : nullptr;
  if (!result) {
    PyErr_Clear();
    StrBuf line;
    line << "Failed to call " << level << " on logger with (" << text << ")";
    WriteStderr(line);
  }
  Py_XDECREF(result);
  Py_XDECREF(arg);
  Py_DECREF(logger);
  PyErr_Restore(type, value, traceback);
}

void LoggerBridge::WriteStderr(const StrPtr& text) {
  std::fwrite(text.Text(), 1, text.Length(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
