// The type Z7API.Z7Adapter: a Python object owning one PythonClientAPI, with its methods and the
// three attribute tables that its attribute functions consult.
#pragma once

#include "python/compat.h"

class PythonClientAPI;

struct Z7AdapterObject {
  PyObject_HEAD PythonClientAPI* payload;  // owned; made in new, deleted in dealloc
};

extern PyTypeObject Z7AdapterType;
