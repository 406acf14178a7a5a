// The one place where the module turns a failure (an Error, a command's collected errors, a refused
// setting) into a Python exception: which exception, its text and what it carries are decided here.
#pragma once

#include "python/compat.h"

class Error;
class Z7Result;

// Who raises, which decides the exception. An adapter names the operation (where) and hands over
// its result collector and levels; a module function with no adapter gives nothing.
struct ErrorSite {
  enum Kind {
    // A module function with no adapter (dvcs_init, dvcs_clone): RuntimeError with the text alone.
    kModuleFunction,
    // Z7Exception "[where] text" followed by the collected errors (and, at exception level 2 and
    // above, the warnings); from api level 68 its argument is [text, errors, warnings, messages].
    kAdapter,
    // An adapter operation refused before it did anything: kAdapter, but at exception level 0,
    // where commands raise nothing, ValueError with the text alone, so it does not look done.
    kAdapterRefusal,
    // An attribute that cannot change in the adapter's present state: Z7Exception, the text alone.
    kAdapterState,
    // The library ran out of memory under an operation, with or without an adapter: MemoryError
    // "[where] text".
    kOutOfMemory,
  };

  static ErrorSite ModuleFunction() { return ErrorSite{}; }
  static ErrorSite OutOfMemory(const char* where) {
    ErrorSite site;
    site.kind = kOutOfMemory;
    site.where = where;
    return site;
  }

  Kind kind = kModuleFunction;
  const char* where = "";
  Z7Result* result = nullptr;  // the adapter's; null for a module function
  int exceptionLevel = 0;
  int apiLevel = 0;
};

// Raises text as site says; null, for the caller to return.
PyObject* RaiseError(const ErrorSite& site, const char* text);
// Raises e's messages, a newline after each, as site says; null, for the caller to return.
PyObject* RaiseError(const ErrorSite& site, const Error& e);
