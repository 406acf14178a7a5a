// The type object of Z7MergeData. Its payload and surface come with resolves; the type is
// registered now so scripts see the whole module, and without a new function it cannot be made
// from Python.
#include "python/types/z7mergedata.h"

namespace {

void MergeDataDealloc(PyObject* self) {
  // Nothing makes a payload yet: the object always arrives here with payload null.
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject Z7MergeDataType = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0).tp_name = "Z7API.Z7MergeData",
    .tp_basicsize = sizeof(Z7MergeDataObject),
    .tp_itemsize = 0,
    .tp_dealloc = MergeDataDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Z7MergeData - contains merge information for resolve",
};
