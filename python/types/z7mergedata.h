// The type Z7API.Z7MergeData: one merge handed to a script's resolver. Only the binding makes
// these objects, so the type has no new function and Python cannot instantiate it.
#pragma once

#include "python/compat.h"

class MergeInfo;

struct Z7MergeDataObject {
  PyObject_HEAD
      // Owned. Null until resolves hand merges to scripts; the deallocator then deletes it.
      MergeInfo* payload;
};

extern PyTypeObject Z7MergeDataType;
