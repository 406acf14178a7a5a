// The type object of Z7ActionMergeData. Its payload and surface come with action resolves; the
// type is registered now, and without a new function it cannot be made from Python.
#include "python/types/z7actionmergedata.h"

namespace {

void ActionMergeDataDealloc(PyObject* self) {
  // Nothing makes a payload yet: the object always arrives here with payload null.
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject Z7ActionMergeDataType = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0).tp_name = "Z7API.Z7ActionMergeData",
    .tp_basicsize = sizeof(Z7ActionMergeDataObject),
    .tp_itemsize = 0,
    .tp_dealloc = ActionMergeDataDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Z7ActionMergeData - contains action merge information for resolve",
};
