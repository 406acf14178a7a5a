// The Z7Adapter methods beyond the main road (settings, forms, protocol, ignore test, tunables,
// break callback, conversion), for the method table in z7adapter.cc.
#pragma once

#include <Python.h>

PyObject* AdapterEnv(PyObject* self, PyObject* arg);
PyObject* AdapterSetEnv(PyObject* self, PyObject* args);
PyObject* AdapterFormatSpec(PyObject* self, PyObject* args);
PyObject* AdapterParseSpec(PyObject* self, PyObject* args);
PyObject* AdapterDefineSpec(PyObject* self, PyObject* args);
PyObject* AdapterProtocol(PyObject* self, PyObject* args);
PyObject* AdapterDisableTmpCleanup(PyObject* self, PyObject* args);
PyObject* AdapterIsIgnored(PyObject* self, PyObject* args);
PyObject* AdapterSetTunable(PyObject* self, PyObject* args);
PyObject* AdapterGetTunable(PyObject* self, PyObject* args);
PyObject* AdapterSetBreak(PyObject* self, PyObject* arg);
PyObject* AdapterConvert(PyObject* self, PyObject* args);
