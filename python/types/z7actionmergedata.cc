// The type object of Z7ActionMergeData: the actions, type, hint and extra information of one action
// resolve. A kept object whose resolve is over answers None for the actions and the type.
#include "python/types/z7actionmergedata.h"

#include "python/adapter/mergeinfo.h"
#include "python/compat.h"

namespace {

// The cast is unchecked, so self must be a Z7ActionMergeData. The slots and getters get that from
// the interpreter, while DetachZ7ActionMergeData relies on its caller.
ActionMergeInfo* PayloadOf(PyObject* self) {
  return reinterpret_cast<Z7ActionMergeDataObject*>(self)->payload;
}

void ActionMergeDataDealloc(PyObject* self) {
  // The payload goes first, because tp_free releases the memory that holds the pointer to it.
  delete PayloadOf(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* ActionMergeDataRepr(PyObject* self) {
  StrBuf text;
  PayloadOf(self)->Repr(&text);
  // Bytes that are not valid UTF-8 become U+FFFD, so odd text cannot make repr() raise a decoding
  // error.
  return PyUnicode_DecodeUTF8(text.Text(), static_cast<Py_ssize_t>(text.Length()), "replace");
}

// One getter serves four attributes, told apart by a letter fixed at compile time. Case counts:
// 't' asks for the action of theirs, 'T' for the type of the resolve.
template <char Which>
PyObject* GetAction(PyObject* self, void*) {
  return PayloadOf(self)->ActionText(Which);
}

PyObject* GetHint(PyObject* self, void*) {
  const StrBuf& hint = PayloadOf(self)->Hint();
  return PyUnicode_DecodeUTF8(hint.Text(), static_cast<Py_ssize_t>(hint.Length()), "replace");
}

PyObject* GetInfo(PyObject* self, void*) { return PayloadOf(self)->Info(); }

PyGetSetDef kActionMergeDataGetSet[] = {
    {"merge_action", GetAction<'m'>, nullptr,
     "str: what accepting the merge does (None once the resolve is over)", nullptr},
    {"yours_action", GetAction<'y'>, nullptr,
     "str: what accepting yours does (None once the resolve is over)", nullptr},
    {"their_action", GetAction<'t'>, nullptr,
     "str: what accepting theirs does (None once the resolve is over)", nullptr},
    {"type", GetAction<'T'>, nullptr,
     "str: the kind of resolve, such as a file type or a move (None once the resolve is over)",
     nullptr},
    {"merge_hint", GetHint, nullptr,
     "str: the suggested answer: \"ay\", \"at\", \"am\", \"s\" or \"q\"", nullptr},
    {"info", GetInfo, nullptr,
     "object: the last result the command produced before the resolve, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* NewZ7ActionMergeData(std::unique_ptr<ActionMergeInfo> payload) {
  PyObject* object = Z7ActionMergeDataType.tp_alloc(&Z7ActionMergeDataType, 0);
  if (!object) return nullptr;
  // Ownership moves only once the allocation has succeeded. On the early return above, the
  // unique_ptr still owns the payload and deletes it.
  reinterpret_cast<Z7ActionMergeDataObject*>(object)->payload = payload.release();
  return object;
}

void DetachZ7ActionMergeData(PyObject* object) {
  // Null is accepted and ignored. The object keeps owning its payload after Detach, so the getters
  // of a kept object still have something to call.
  if (object) PayloadOf(object)->Detach();
}

PyTypeObject Z7ActionMergeDataType = {
    Z7_TYPE_OBJECT_HEAD("Z7ActionMergeData", Z7ActionMergeDataObject),
    .tp_dealloc = ActionMergeDataDealloc,
    .tp_repr = ActionMergeDataRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Z7ActionMergeData - contains action merge information for resolve",
    .tp_getset = kActionMergeDataGetSet,
};
