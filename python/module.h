// What the module's parts share: the three classes taken from the package "Z7" when the module is
// imported. They are written once by PyInit_Z7API and held for the life of the process.
#pragma once

#include "python/compat.h"

// Borrowed references; null only before the module's init has found them.
PyObject* Z7ExceptionClass();
PyObject* OutputHandlerClass();
PyObject* ProgressClass();
