// The three classes the package "Z7" defines and the module uses process-wide: the exception it
// raises, and the base classes an output handler and a progress object are checked against. Taken
// from the package once, by PyInit_Z7API, and held for the life of the process.
#pragma once

#include "python/compat.h"

// Borrowed references; null only before the module's init has found them.
PyObject* Z7ExceptionClass();
PyObject* OutputHandlerClass();
PyObject* ProgressClass();

// The package's Spec class and the __init__ and __new__ it was defined with, as the package's
// import found them; null when the package defines no Spec class. Borrowed. A form's Spec is made
// without calling the class while Z7.Spec is still this class and still has these two (see
// SpecManager::NewSpecFor), so the package's Spec.__init__ and MakeSpecAsDefined must stay alike.
PyObject* SpecClass();
PyObject* SpecInit();
newfunc SpecNew();

// Takes the three from the package's dictionary (null: the package could not be imported). False
// with error (the module's exception "Z7API.Error") set to "Could not find Z7.<name>." for the
// first one the package does not define. Spec is taken as well when the package defines it as a
// class (no error when it does not).
bool TakePackageClasses(PyObject* packageDict, PyObject* error);
