// The module functions that set up personal servers: dvcs_init and dvcs_clone.
#pragma once

#include "python/compat.h"

// Both hold the interpreter lock for their whole run (the server commands they run included), and
// return the list of informational messages the work produced, as str. Failures raise
// RuntimeError; argument parsing raises the interpreter's TypeError.
PyObject* DvcsInit(PyObject* module, PyObject* args, PyObject* keywords);
PyObject* DvcsClone(PyObject* module, PyObject* args, PyObject* keywords);

inline constexpr const char kDvcsInitDoc[] = "Initialize local server";
inline constexpr const char kDvcsCloneDoc[] = "Clone local server";
