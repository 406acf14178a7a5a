// The type Z7API.Z7ActionMergeData: one action resolve handed to a script's resolver. Only the
// binding makes these objects, so the type has no new function and Python cannot instantiate it.
#pragma once

#include "python/compat.h"

class ActionMergeInfo;

struct Z7ActionMergeDataObject {
  PyObject_HEAD
      // Owned; the deallocator deletes it. Detached from its dialogue once the resolver returned.
      ActionMergeInfo* payload;
};

extern PyTypeObject Z7ActionMergeDataType;
