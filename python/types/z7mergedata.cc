// The type object of Z7MergeData: the names, paths and hint of one merge and "run_merge", which
// runs the user's merge program on its files. A kept object whose resolve is over answers None for
// the paths and False for "run_merge".
#include "python/types/z7mergedata.h"

#include "python/adapter/mergeinfo.h"
#include "python/compat.h"

namespace {

// No null check is needed: Python cannot instantiate the type, and NewZ7MergeData sets the payload
// before it returns the object.
MergeInfo* PayloadOf(PyObject* self) { return reinterpret_cast<Z7MergeDataObject*>(self)->payload; }

void MergeDataDealloc(PyObject* self) {
  // The payload goes first, because the pointer to it lies in the memory that tp_free gives back.
  delete PayloadOf(self);
  Py_TYPE(self)->tp_free(self);
}

// Bytes that are not valid UTF-8 become U+FFFD under "replace", so a name in another charset still
// yields a str where strict decoding would raise.
PyObject* Str(const StrBuf& text) {
  return PyUnicode_DecodeUTF8(text.Text(), static_cast<Py_ssize_t>(text.Length()), "replace");
}

PyObject* MergeDataRepr(PyObject* self) {
  StrBuf text;
  PayloadOf(self)->Repr(&text);
  return Str(text);
}

// The accessor is a template argument, so each table entry gets a plain function of the getter
// signature and the closure pointer stays unused.
template <const StrBuf& (MergeInfo::*Field)() const>
PyObject* GetText(PyObject* self, void*) {
  return Str((PayloadOf(self)->*Field)());
}

template <char Which>
PyObject* GetPath(PyObject* self, void*) {
  return PayloadOf(self)->Path(Which);
}

PyObject* RunMerge(PyObject* self, PyObject*) {
  // A failed merge is an answer, not an exception: the script sees False.
  return PyBool_FromLong(PayloadOf(self)->RunMerge());
}

// The null setters make all these attributes read-only; assigning to one raises AttributeError.
PyGetSetDef kMergeDataGetSet[] = {
    {"your_name", GetText<&MergeInfo::YourName>, nullptr,
     "str: the name the server gave your side of the merge", nullptr},
    {"their_name", GetText<&MergeInfo::TheirName>, nullptr,
     "str: the name the server gave their side of the merge", nullptr},
    {"base_name", GetText<&MergeInfo::BaseName>, nullptr,
     "str: the name the server gave the common base", nullptr},
    {"your_path", GetPath<'y'>, nullptr,
     "str: the path of your file (None once the resolve is over)", nullptr},
    {"their_path", GetPath<'t'>, nullptr,
     "str or None: the path of the temporary file holding their side", nullptr},
    {"base_path", GetPath<'b'>, nullptr,
     "str or None: the path of the temporary file holding the base (None without one)", nullptr},
    {"result_path", GetPath<'r'>, nullptr,
     "str or None: the path of the temporary file holding the merged result", nullptr},
    {"merge_hint", GetText<&MergeInfo::Hint>, nullptr,
     "str: the suggested answer: \"ay\", \"at\", \"am\", \"e\", \"s\" or \"q\"", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With METH_NOARGS the interpreter itself rejects arguments, so RunMerge can ignore its second
// parameter.
PyMethodDef kMergeDataMethods[] = {
    {"run_merge", RunMerge, METH_NOARGS,
     "Runs the merge program of the user's settings on the base, theirs, yours and result files; "
     "True when it ran without an error. False once the resolve is over."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Takes over the payload. On failure it returns null with the Python error set, and the unique_ptr
// still deletes the payload; release() therefore comes only after the allocation succeeded.
PyObject* NewZ7MergeData(std::unique_ptr<MergeInfo> payload) {
  PyObject* object = Z7MergeDataType.tp_alloc(&Z7MergeDataType, 0);
  if (!object) return nullptr;
  reinterpret_cast<Z7MergeDataObject*>(object)->payload = payload.release();
  return object;
}

// Cuts the payload off from its merge but leaves it allocated, since a script may have kept the
// object; the deallocator deletes it later. Null is accepted, so the result of a failed
// NewZ7MergeData can be passed in.
void DetachZ7MergeData(PyObject* object) {
  if (object) PayloadOf(object)->Detach();
}

// The type must have gone through PyType_Ready before NewZ7MergeData runs, as that calls tp_alloc,
// a slot not named here. Without Py_TPFLAGS_BASETYPE, scripts cannot subclass it either.
PyTypeObject Z7MergeDataType = {
    Z7_TYPE_OBJECT_HEAD("Z7MergeData", Z7MergeDataObject),
    .tp_dealloc = MergeDataDealloc,
    .tp_repr = MergeDataRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Z7MergeData - contains merge information for resolve",
    .tp_methods = kMergeDataMethods,
    .tp_getset = kMergeDataGetSet,
};
