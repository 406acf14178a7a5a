// PythonClientAPI's settings and server facts: character-set conversion, the server's protocol
// values, configuration files, the attribute names, the case mode and the break callback.
#include "python/adapter/pythonclientapi.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/strarray.h"

// --- Character sets

PyObject* PythonClientAPI::Convert(const char* charsetName, PyObject* text) {
  DebugLog(0, "[Z7] Convert");
  const int charset = CharSetApi::Lookup(charsetName);
  if (charset < 0) {
    StrBuf text;
    text << "Unknown or unsupported charset: " << charsetName;
    return RaiseError(ErrorAt("Z7.__convert", ErrorSite::kAdapterRefusal), text.Text());
  }
  if (!PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);  // raises its TypeError
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  // The UTF-8 buffer belongs to the str object, so it is not freed here and is valid only while
  // text lives. A str with a lone surrogate has no UTF-8 form: null comes back with the exception
  // already set.
  if (!utf8) return nullptr;
  // The text is already in the target encoding, so no converter is made and the bytes are copied
  // as they are.
  if (charset == CharSetApi::UTF_8) return PyBytes_FromStringAndSize(utf8, size);

  StrBuf cannot;
  cannot << "Cannot convert to charset: " << charsetName;
  CharSetCvt* cvt = CharSetCvt::Create(CharSetApi::UTF_8, charset);
  if (!cvt) {
    return RaiseError(ErrorAt("Z7.__convert", ErrorSite::kAdapterRefusal), cannot.Text());
  }
  // The whole text: a NUL inside it is a character like any other.
  int outLength = 0;
  const char* converted = cvt->ConvertToOwnBuffer(utf8, static_cast<int>(size), &outLength);
  PyObject* result = nullptr;
  if (converted) {
    // The bytes object copies the converted text, which has to happen before cvt and its buffer
    // are deleted below.
    result = PyBytes_FromStringAndSize(converted, outLength);
  } else if (exceptionLevel_ == 0) {
    // At level 0 a failed conversion looks the same to the script as converting an empty str: both
    // give empty bytes.
    result = PyBytes_FromStringAndSize("", 0);
  } else {
    // The error state is read while cvt still exists. Each branch leaves result null, so the
    // raised exception reaches the script after the cleanup.
    const int error = cvt->ErrorState();
    if (error == CharSetCvt::NOMAPPING) {
      RaiseException("Z7.__convert", "Translation of file content failed");
    } else if (error == CharSetCvt::PARTIALCHAR) {
      RaiseException("Z7.__convert", "Partial character in translation");
    } else {
      RaiseException("Z7.__convert", cannot.Text());
    }
  }
  delete cvt;
  return result;
}

// --- Server facts

bool PythonClientAPI::ReadServerFacts() {
  // Tested ahead of the flag, so values read on an earlier connection are not reported once the
  // connection is gone.
  if (!IsConnected()) {
    RaiseError(ErrorAt("Z7.server_level", ErrorSite::kAdapterState),
               "Not connected to a Quorvale server");
    return false;
  }
  if (IsFlag(kProtocolRead)) return true;
  // The command is run for what it leaves in serverLevel_ and the flags, which the callers read
  // next; its output is dropped. Once kProtocolRead is set, later calls send nothing.
  PyObject* output = Run("info", 0, nullptr);
  if (!output) return false;
  Py_DECREF(output);
  return true;
}

PyObject* PythonClientAPI::GetServerLevel() {
  if (!ReadServerFacts()) return nullptr;
  return PyLong_FromLong(serverLevel_);
}

PyObject* PythonClientAPI::IsServerCaseInsensitive() {
  if (!ReadServerFacts()) return nullptr;
  return PyBool_FromLong(IsFlag(kServerNoCase));
}

PyObject* PythonClientAPI::IsServerUnicode() {
  if (!ReadServerFacts()) return nullptr;
  return PyBool_FromLong(IsFlag(kServerUnicode));
}

// --- Lists

PyObject* PythonClientAPI::GetConfigFiles() {
  DebugLog(0, "[Z7] GetConfigFiles");
  const StrArray* configs = client_.GetConfigs();
  // A null list counts as empty, so the script gets an empty list rather than an error.
  const int count = configs ? configs->Size() : 0;
  PyObject* list = PyList_New(count);
  if (!list) return nullptr;
  for (int i = 0; i < count; ++i) {
    const StrBuf* path = configs->At(i);
    // With "replace", a path that is not valid UTF-8 still yields a str, with U+FFFD in place of
    // the bad bytes.
    PyObject* item = PyUnicode_DecodeUTF8(path->Text(), path->Length(), "replace");
    if (!item) {
      // The slots not yet filled are null, which list deallocation accepts; the items already
      // stored are released with the list.
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to item, so there is no matching Py_DECREF.
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

PyObject* PythonClientAPI::GetMembers() {
  DebugLog(0, "[Z7] GetMembers");
  const std::vector<const char*>& names = AdapterMemberNames();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* item = PyUnicode_FromString(names[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

void PythonClientAPI::SetCaseFolding(int mode) { SetCaseMode(mode); }

// --- Break callback

void PythonClientAPI::SetBreak(PyObject* callback) {
  // Without a connection the callback is silently ignored: it is not stored for a later connect.
  if (!IsConnected()) return;
  auto* fresh = new PythonKeepAlive(callback);
  // The new callback is installed before the old one is deleted or retired, so waits_ is not left
  // holding a deleted object.
  waits_.SetBreak(fresh);
  DebugLog(0, "[Z7] Establish the callback");
  PythonKeepAlive* old = break_;
  break_ = fresh;
  if (!old) return;
  // From inside a callback of a wait (the break callback itself among them) the old one may still
  // be running: it goes once the blocking call is over.
  if (busyDepth_ != 0) {
    retiredBreaks_.push_back(old);
  } else {
    delete old;
  }
}

// busyDepth_ is not tested here: call this only when no blocking call can still be running one of
// the retired callbacks.
void PythonClientAPI::DropRetiredBreaks() {
  for (PythonKeepAlive* old : retiredBreaks_) delete old;
  retiredBreaks_.clear();
}
