// The payload of a Z7Message: a copy of one Error and the encoding its variables are converted
// with, and the Python values of the message's attributes.
#include "python/adapter/messagepayload.h"

#include "python/adapter/specmanager.h"

MessagePayload::MessagePayload(const Error& e, const SpecManager& specs)
    : MessagePayload(e, specs.GetEncoding()) {}

MessagePayload::MessagePayload(const Error& e, const StrPtr& encoding) : encoding_(encoding) {
  error_.CopyFrom(e);
}

PyObject* MessagePayload::Severity() const { return PyLong_FromLong(error_.GetSeverity()); }

PyObject* MessagePayload::Generic() const { return PyLong_FromLong(error_.GetGeneric()); }

PyObject* MessagePayload::MsgId() const {
  const ErrorId* first = error_.GetId(0);
  return PyLong_FromLong(first ? first->UniqueCode() : 0);
}

PyObject* MessagePayload::Dict() const {
  // No logger: the adapter whose bridge would receive the field lines may be gone.
  return SpecManager::StrDictToDict(error_.VarDict(), encoding_.Text(), nullptr);
}

PyObject* MessagePayload::Str() const {
  StrBuf text;
  error_.Fmt(&text);
  return PyUnicode_DecodeUTF8(text.Text(), text.Length(), "replace");
}

PyObject* MessagePayload::Repr() const {
  StrBuf text;
  error_.Fmt(&text);
  StrBuf repr;
  repr << "[Gen:" << error_.GetGeneric() << "/Sev:" << error_.GetSeverity() << "]: " << text;
  return PyUnicode_DecodeUTF8(repr.Text(), repr.Length(), "replace");
}

PyObject* NewZ7Message(std::unique_ptr<MessagePayload> payload) {
  PyObject* object = Z7MessageType.tp_alloc(&Z7MessageType, 0);
  if (!object) return nullptr;
  reinterpret_cast<Z7MessageObject*>(object)->payload = payload.release();
  return object;
}
