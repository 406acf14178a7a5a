// MessagePayload: the payload of a Z7Message, one message handed to an output handler or kept in a
// message list. It keeps its own copy of the Error and of the encoding, so that a message kept
// after its adapter is gone still works.
#pragma once

#include <Python.h>

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class SpecManager;

class MessagePayload {
 public:
  // Copies e and the manager's encoding (by value: the manager may go before the message).
  MessagePayload(const Error& e, const SpecManager& specs);
  MessagePayload(const Error& e, const StrPtr& encoding);
  MessagePayload(const MessagePayload&) = delete;
  MessagePayload& operator=(const MessagePayload&) = delete;

  const StrBuf& GetEncoding() const { return encoding_; }

  // The Python values of the Z7Message attributes; each a new reference, or null with an exception
  // set. They need the interpreter lock.
  PyObject* Severity() const;  // int 0 to 4
  PyObject* Generic() const;   // int
  // The unique code of the first (oldest) message, 0 when there is none.
  PyObject* MsgId() const;
  // The variables as SpecManager::StrDictToDict makes them, with the kept encoding.
  PyObject* Dict() const;
  // The formatted text (Error::Fmt, no flags) as str decoded from UTF-8 with "replace".
  PyObject* Str() const;
  // "[Gen:" generic "/Sev:" severity "]: " text.
  PyObject* Repr() const;

 private:
  Error error_;
  StrBuf encoding_;
};

// The instance layout of the type Z7API.Z7Message: the object header and the payload it owns. The
// payload is null for an object made from Python; the type refuses its attributes, str and repr.
struct Z7MessageObject {
  PyObject_HEAD MessagePayload* payload;
};

// The type object, defined with the type (python/types/).
extern PyTypeObject Z7MessageType;

// A new Z7Message owning payload. Null with an exception set when it could not be made (the payload
// is deleted then). Needs the interpreter lock.
PyObject* NewZ7Message(std::unique_ptr<MessagePayload> payload);
