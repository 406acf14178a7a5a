// The type object of Z7Map: creation with an empty view map and the deallocator that deletes it.
// The map's methods come with the rest of the map surface.
#include "python/types/z7map.h"

#include <new>

#include "files/map/viewmap.h"

namespace {

PyObject* MapNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* holder = new (std::nothrow) Z7MapHolder{new (std::nothrow) ViewMap};
  if (holder == nullptr || holder->map == nullptr) {
    delete holder;
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  reinterpret_cast<Z7MapObject*>(self)->payload = holder;
  return self;
}

int MapInit(PyObject*, PyObject*, PyObject*) { return 0; }

void MapDealloc(PyObject* self) {
  Z7MapHolder* holder = reinterpret_cast<Z7MapObject*>(self)->payload;
  if (holder != nullptr) {
    delete holder->map;
    delete holder;
  }
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject Z7MapType = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0).tp_name = "Z7API.Z7Map",
    .tp_basicsize = sizeof(Z7MapObject),
    .tp_itemsize = 0,
    .tp_dealloc = MapDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Z7Map - client mapping interface",
    .tp_init = MapInit,
    .tp_new = MapNew,
};
