// The module functions that set up personal servers: dvcs_init and dvcs_clone.
#pragma once

#include "python/compat.h"

// Both hold the interpreter lock for their whole run (the server commands they run included), and
// return the list of informational messages the work produced, as str. Failures raise
// RuntimeError; argument parsing raises the interpreter's TypeError.
PyObject* DvcsInit(PyObject* module, PyObject* args, PyObject* keywords);
PyObject* DvcsClone(PyObject* module, PyObject* args, PyObject* keywords);

// Each doc opens with a text signature, which help() and inspect show; __doc__ is the text after
// it.
inline constexpr const char kDvcsInitDoc[] =
    "dvcs_init($module, /, user=None, client=None, directory=None, port=None, casesensitive=None, "
    "unicode=None)\n--\n\nInitialize local server";
inline constexpr const char kDvcsCloneDoc[] =
    "dvcs_clone($module, /, user=None, client=None, directory=None, depth=0, verbose=None, "
    "port=None, remote=None, file=None, noarchive=None, progress=None)\n--\n\nClone local server";
