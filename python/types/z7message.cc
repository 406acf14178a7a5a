// The type object of Z7Message: severity, generic code, message code, variables, text and repr of
// the Error it carries. An object made from Python carries none and refuses every one of them.
#include "python/types/z7message.h"

#include <cstring>

#include "python/compat.h"

namespace {

// The payload, or null with RuntimeError set.
MessagePayload* PayloadOf(PyObject* self) {
  MessagePayload* payload = reinterpret_cast<Z7MessageObject*>(self)->payload;
  // Null is the mark of an object made from Python. Callers pass the null on as their own result,
  // which is how CPython learns that an exception is set.
  if (payload == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Z7Message holds no message; only commands make them.");
  }
  return payload;
}

PyObject* MessageNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self != nullptr) reinterpret_cast<Z7MessageObject*>(self)->payload = nullptr;
  return self;
}

// Ignores its arguments as MessageNew does, so Z7Message(1, x=2) succeeds and the RuntimeError
// comes only when the empty object is used.
int MessageInit(PyObject*, PyObject*, PyObject*) { return 0; }

void MessageDealloc(PyObject* self) {
  // An object made from Python has a null payload, for which delete does nothing.
  delete reinterpret_cast<Z7MessageObject*>(self)->payload;
  Py_TYPE(self)->tp_free(self);
}

PyObject* MessageStr(PyObject* self) {
  MessagePayload* payload = PayloadOf(self);
  return payload != nullptr ? payload->Str() : nullptr;
}

PyObject* MessageRepr(PyObject* self) {
  MessagePayload* payload = PayloadOf(self);
  return payload != nullptr ? payload->Repr() : nullptr;
}

PyObject* MessageGetAttr(PyObject* self, PyObject* nameObj) {
  const char* name = PyUnicode_Check(nameObj) ? PyUnicode_AsUTF8(nameObj) : nullptr;
  if (name == nullptr) {
    // PyUnicode_AsUTF8 leaves an exception set when a str cannot be encoded, for example one with
    // a lone surrogate. It is cleared so that the generic lookup starts with no error pending and
    // reports its own.
    PyErr_Clear();
    return PyObject_GenericGetAttr(self, nameObj);
  }
  using Getter = PyObject* (MessagePayload::*)() const;
  // These names are matched before the generic lookup, and each access calls the payload's getter
  // again.
  static const struct {
    const char* name;
    Getter get;
  } kAttributes[] = {{"severity", &MessagePayload::Severity},
                     {"generic", &MessagePayload::Generic},
                     {"msgid", &MessagePayload::MsgId},
                     {"dict", &MessagePayload::Dict}};
  for (const auto& attribute : kAttributes) {
    if (std::strcmp(name, attribute.name) != 0) continue;
    // On an empty object this raises RuntimeError, not AttributeError, so hasattr(message, "dict")
    // raises too and does not answer False.
    MessagePayload* payload = PayloadOf(self);
    return payload != nullptr ? (payload->*attribute.get)() : nullptr;
  }
  return PyObject_GenericGetAttr(self, nameObj);
}

PyMethodDef kMessageMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The message attributes come from tp_getattro and have no descriptors in the type, so dir() does
// not list them.
PyTypeObject Z7MessageType = {
    Z7_TYPE_OBJECT_HEAD("Z7Message", Z7MessageObject),
    .tp_dealloc = MessageDealloc,
    .tp_repr = MessageRepr,
    .tp_str = MessageStr,
    .tp_getattro = MessageGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Z7Message - errors and warnings",
    .tp_methods = kMessageMethods,
    .tp_init = MessageInit,
    .tp_new = MessageNew,
};
