// The type Z7API.Z7Map: a view map owned by a Python object, subclassed by the package's Map.
#pragma once

#include "python/compat.h"

class ViewMap;

// Owns the map; kept apart from the object so later helpers can carry more than the map.
struct Z7MapHolder {
  ViewMap* map;
};

struct Z7MapObject {
  PyObject_HEAD Z7MapHolder* payload;  // owned
};

extern PyTypeObject Z7MapType;
