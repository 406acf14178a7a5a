// LoggerBridge: where the binding's diagnostics go. One per adapter; it decides by the adapter's
// debug level whether a text is emitted and sends it to the script's logger object or to standard
// error.
#pragma once

#include <Python.h>

#include "support/strbuf.h"

// Emission thresholds: a text is emitted when the debug level is above its threshold.
inline constexpr int kLogAdapterSteps = 0;  // the adapter's own steps and filed messages
inline constexpr int kLogUserSteps = 1;     // the Python client user's callbacks
inline constexpr int kLogFormFields = 2;    // each field stored by SpecManager::InsertItem
inline constexpr int kLogItemDetail = 2;    // the detail line of a callback's item

// Threads: the debug level is a plain int read without a lock; the logger pointer is written only
// with the interpreter lock held (the `logger` attribute) and compared without it. Log may be
// called from any thread, with or without the interpreter lock.
class LoggerBridge {
 public:
  // Debug level 0 and the logger None. Needs the interpreter lock.
  LoggerBridge();
  // Releases the logger object. Needs the interpreter lock.
  ~LoggerBridge();
  LoggerBridge(const LoggerBridge&) = delete;
  LoggerBridge& operator=(const LoggerBridge&) = delete;

  int DebugLevel() const { return debugLevel_; }
  void SetDebugLevel(int level) { debugLevel_ = level; }

  // A new reference to the logger object (None when none). Needs the interpreter lock.
  PyObject* GetLogger() const;
  // Keeps a reference to logger (null counts as None) and releases the old one. Needs the lock.
  void SetLogger(PyObject* logger);

  // Emits text at level (a method name of the logger: "debug", "info", "warning", "error",
  // "critical") when the debug level is above threshold: to the logger through Log, or, with no
  // logger, to standard error followed by a newline. Any thread, lock held or not.
  void Emit(int threshold, const char* level, const StrPtr& text) const;
  void Emit(int threshold, const char* level, const char* text) const {
    Emit(threshold, level, StrPtr(text));
  }

  // Calls the logger's method named level with text as a str. Takes the interpreter lock itself
  // (the caller may already hold it). A call that raises writes "Failed to call <level> on logger
  // with (<text>)" to standard error and clears the exception. Once the interpreter is finalizing
  // nothing is called: the text goes to standard error.
  void Log(const char* level, const StrPtr& text) const;

  // Writes text and a newline to standard error and flushes it.
  static void WriteStderr(const StrPtr& text);

 private:
  int debugLevel_ = 0;
  PyObject* logger_;  // one reference held; Py_None when none
};
