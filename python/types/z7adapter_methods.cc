// The Z7Adapter methods beyond the main road. Each checks that no command of another thread holds
// the adapter before it touches the client, and turns the library running out of memory into
// MemoryError.
#include "python/types/z7adapter_methods.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "files/ignore/ignorerules.h"
#include "python/adapter/pythonclientapi.h"
#include "python/types/z7adapter.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

PythonClientAPI* Api(PyObject* self) { return reinterpret_cast<Z7AdapterObject*>(self)->payload; }

// Runs fn (returning a new reference or null) when the adapter is idle, behind the out-of-memory
// wall.
template <typename Fn>
PyObject* Guard(PyObject* self, const char* where, Fn&& fn) {
  PythonClientAPI* api = Api(self);
  if (!api->CheckIdle(where)) return nullptr;
  PyObject* result = nullptr;
  if (!CallLibrary(where, [&] { result = fn(api); })) return nullptr;
  return result;
}

PyObject* TextOrNone(const char* text) {
  if (!text || !*text) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

// The tunable's index for name; -1 with TypeError "Unknown tunable 'name'".
int LookupTunable(const char* name) {
  const int index = TunableTable::Lookup(StrPtr(name));
  if (index < 0) PyErr_Format(PyExc_TypeError, "Unknown tunable '%s'", name);
  return index;
}

// The value a numeric tunable's text asks for: an optional '-', digits, then at most one suffix, k,
// m or g in either case, multiplying by the tunable's unit once, twice or three times; false for
// any other text. Saturates far beyond any tunable's range, so the table's clamp picks the limit.
bool WholeNumber(const TunableDef& def, const char* text, int64_t* out) {
  constexpr int64_t kCap = int64_t{1} << 40;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = std::min<int64_t>(n * 10 + (*p - '0'), kCap);
  int powers = 0;
  switch (*p) {
    case 'k':
    case 'K':
      powers = 1;
      break;
    case 'm':
    case 'M':
      powers = 2;
      break;
    case 'g':
    case 'G':
      powers = 3;
      break;
    default:
      break;
  }
  if (powers > 0) ++p;
  if (*p != '\0') return false;
  for (int i = 0; i < powers; ++i) n = std::min<int64_t>(n * def.unit, kCap);
  *out = negative ? -n : n;
  return true;
}

}  // namespace

PyObject* AdapterEnv(PyObject* self, PyObject* arg) {
  const char* name = nullptr;
  if (PyBytes_Check(arg)) {
    name = PyBytes_AS_STRING(arg);
  } else if (PyUnicode_Check(arg)) {
    name = PyUnicode_AsUTF8(arg);
    if (!name) return nullptr;
  } else {
    return PyErr_Format(PyExc_TypeError, "setting name must be str or bytes, not %.100s",
                        Py_TYPE(arg)->tp_name);
  }
  return Guard(self, "Z7.env()",
               [&](PythonClientAPI* api) { return TextOrNone(api->Enviro()->Get(name)); });
}

PyObject* AdapterSetEnv(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTuple(args, "s|z:set_env", &name, &value)) return nullptr;
  return Guard(self, "Z7.set_env()", [&](PythonClientAPI* api) -> PyObject* {
    Error e;
    api->Enviro()->Set(name, value, &e);
    if (e.GetSeverity() < E_WARN) Py_RETURN_TRUE;
    if (api->exceptionLevel_ == 0) Py_RETURN_FALSE;
    api->RaiseException("Z7.set_env()", e);
    return nullptr;
  });
}

PyObject* AdapterFormatSpec(PyObject* self, PyObject* args) {
  const char* type = nullptr;
  PyObject* dict = nullptr;
  if (!PyArg_ParseTuple(args, "sO:format_spec", &type, &dict)) return nullptr;
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "Second argument needs to be a dictionary");
    return nullptr;
  }
  return Guard(self, "Z7.format_spec()",
               [&](PythonClientAPI* api) { return api->FormatSpec(type, dict); });
}

PyObject* AdapterParseSpec(PyObject* self, PyObject* args) {
  const char* type = nullptr;
  const char* form = nullptr;
  if (!PyArg_ParseTuple(args, "ss:parse_spec", &type, &form)) return nullptr;
  return Guard(self, "Z7.parse_spec()",
               [&](PythonClientAPI* api) { return api->ParseSpec(type, form); });
}

PyObject* AdapterDefineSpec(PyObject* self, PyObject* args) {
  const char* type = nullptr;
  const char* definition = nullptr;
  if (!PyArg_ParseTuple(args, "ss:define_spec", &type, &definition)) return nullptr;
  return Guard(self, "Z7.define_spec()", [&](PythonClientAPI* api) {
    api->Specs().AddSpecDef(StrPtr(type), StrPtr(definition));
    Py_RETURN_TRUE;
  });
}

PyObject* AdapterProtocol(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTuple(args, "s|s:protocol", &name, &value)) return nullptr;
  return Guard(self, "Z7.protocol()", [&](PythonClientAPI* api) -> PyObject* {
    if (value) {
      if (!api->CheckNotInCommand("Z7.protocol()")) return nullptr;
      api->Client().SetProtocol(name, value);
      Py_RETURN_NONE;
    }
    const StrPtr* got = api->Client().GetProtocol(name);
    if (!got) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(got->Text(), got->Length(), "replace");
  });
}

PyObject* AdapterDisableTmpCleanup(PyObject* self, PyObject*) {
  return Guard(self, "Z7.disable_tmp_cleanup()", [&](PythonClientAPI* api) {
    api->User().DisableTmpCleanup();
    Py_RETURN_NONE;
  });
}

PyObject* AdapterIsIgnored(PyObject* self, PyObject* args) {
  const char* path = nullptr;
  if (!PyArg_ParseTuple(args, "s:is_ignored", &path)) return nullptr;
  return Guard(self, "Z7.is_ignored()", [&](PythonClientAPI* api) -> PyObject* {
    IgnoreRules* rules = api->Client().GetIgnore();
    if (!rules) Py_RETURN_FALSE;
    StrBuf files(api->Client().GetIgnoreFile());
    const char* config = api->Enviro()->Get("Z7CONFIG");
    StrBuf configName(config ? config : "");
    const bool rejected =
        rules->RejectFile(StrPtr(path), files, config ? &configName : nullptr, nullptr);
    return PyBool_FromLong(rejected);
  });
}

PyObject* AdapterSetTunable(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTuple(args, "ss:set_tunable", &name, &value)) return nullptr;
  const int index = LookupTunable(name);
  if (index < 0) return nullptr;
  return Guard(self, "Z7.set_tunable()", [&](PythonClientAPI*) -> PyObject* {
    StrBuf assignment;
    assignment << name << "=";
    if (index < kNumericTunableCount) {
      // The list reader takes what digits it finds and drops the rest ("soon" would be 0, which
      // lifts a bound): a script's value is refused instead, the tunable left as it was.
      int64_t n = 0;
      if (!WholeNumber(kTunableDefs[index], value, &n)) {
        PyObject* shown =
            PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "replace");
        if (shown == nullptr) return nullptr;
        PyErr_Format(PyExc_ValueError,
                     "Z7.set_tunable() - %s takes a whole number with an optional k, m or g "
                     "suffix, not %R",
                     name, shown);
        Py_DECREF(shown);
        return nullptr;
      }
      assignment.AppendInt64(n);
    } else {
      assignment << value;
    }
    // A text tunable has no numeric value: it answers 0, and the setting still applies.
    const long before = TunableTable::Value(index);
    TunableTable::SetList(assignment);
    return PyLong_FromLong(before);
  });
}

PyObject* AdapterGetTunable(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s:get_tunable", &name)) return nullptr;
  const int index = LookupTunable(name);
  if (index < 0) return nullptr;
  return Guard(self, "Z7.get_tunable()",
               [&](PythonClientAPI*) { return PyLong_FromLong(TunableTable::Value(index)); });
}

PyObject* AdapterSetBreak(PyObject* self, PyObject* arg) {
  if (!PyCallable_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "parameter must be callable");
    return nullptr;
  }
  return Guard(self, "Z7.setbreak()", [&](PythonClientAPI* api) {
    api->SetBreak(arg);
    Py_RETURN_NONE;
  });
}

PyObject* AdapterConvert(PyObject* self, PyObject* args) {
  const char* charset = nullptr;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "sO:__convert", &charset, &text)) return nullptr;
  return Guard(self, "Z7.__convert()",
               [&](PythonClientAPI* api) { return api->Convert(charset, text); });
}
