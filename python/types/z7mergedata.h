// The type Z7API.Z7MergeData: one merge handed to a script's resolver. Only the binding makes
// these objects, so the type has no new function and Python cannot instantiate it.
#pragma once

#include "python/compat.h"

class MergeInfo;

struct Z7MergeDataObject {
  PyObject_HEAD
      // Owned; the deallocator deletes it. Detached from its merge once the resolver returned.
      MergeInfo* payload;
};

extern PyTypeObject Z7MergeDataType;
