// The Python binding's two readings of server data, in an embedded interpreter started once:
// - a message: variables as the server sends them ("code0", "fmt0", arguments) read into an Error
//   and handed to a Z7Message. Its severity, generic, msgid, dict, str and repr must be what the
//   Error says (str its text decoded with "replace", repr "[Gen:g/Sev:s]: " and the text), and
//   stay so after the Error and the variables it was read from are changed: the message keeps a
//   copy of its own.
// - a form: the text parsed by one of the built-in definitions both into a plain table and into
//   the dict the binding makes. Either both fail or neither; when the text is UTF-8 the dict
//   written back as form text equals the table written back (for a form without comments), and
//   reads back as an equal dict (for a form whose list entries hold no line end).
// The input is a mode byte (bit 0 form or message, the rest pick the form type or the encoding),
// then the form text, or the message's "name=value" variables separated by NUL bytes.
#include <Python.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "platform/testing/fuzz_check.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/messagepayload.h"
#include "python/adapter/specmanager.h"
#include "python/adapter/testing/pyref.h"
#include "support/bufferdict.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

using Ref = python::testing::PyRef;

bool Equal(PyObject* a, PyObject* b) {
  const int r = python::testing::PyEqual(a, b);
  Check(r >= 0, "a comparison failed");
  return r == 1;
}

bool SameText(PyObject* text, const std::string& expected) {
  Ref want(
      PyUnicode_DecodeUTF8(expected.data(), static_cast<Py_ssize_t>(expected.size()), "replace"));
  return text && PyUnicode_Check(text) && Equal(text, want.p);
}

LoggerBridge* Start() {
  static LoggerBridge* logger = [] {
    // Objects from malloc, so that the leak check at exit sees what the interpreter still holds;
    // no signal handlers.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    // A failed check shows the exception that is still set, if any.
    platform::testing::OnFailedCheck() = [] {
      if (PyErr_Occurred()) PyErr_Print();
    };
    // The package's Spec, as far as the form store needs it: a dict made from the field map.
    Ref ran(
        PyRun_String("import sys, types\n"
                     "m = types.ModuleType('Z7')\n"
                     "class Spec(dict):\n"
                     "    def __init__(self, fields):\n"
                     "        super().__init__()\n"
                     "        self.fields = fields\n"
                     "m.Spec = Spec\n"
                     "sys.modules['Z7'] = m\n",
                     Py_file_input, PyModule_GetDict(PyImport_AddModule("__main__")),
                     PyModule_GetDict(PyImport_AddModule("__main__"))));
    Check(ran.p != nullptr, "the stand-in package");
    Check(PyType_Ready(&Z7MessageType) == 0, "the message type");
    return new LoggerBridge;
  }();
  return logger;
}

const char* const kEncodings[] = {"", "raw", "utf-8", "ascii", "utf-16", "no-such-codec"};

PyObject* Attr(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }

void FuzzMessage(uint8_t mode, const char* p, const char* end) {
  StrBufDict vars;
  while (p < end) {
    const char* stop = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!stop) stop = end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
    const char* nameEnd = eq ? eq : stop;
    vars.StoreValue(StrPtr(p, static_cast<uint32_t>(nameEnd - p)),
                    eq ? StrPtr(eq + 1, static_cast<uint32_t>(stop - eq - 1)) : StrPtr());
    p = stop + 1;
  }
  const char* encoding = kEncodings[(mode >> 1) % (sizeof kEncodings / sizeof kEncodings[0])];
  Error e;
  e.ReadFromDict(&vars);
  // The binding makes messages of errors that hold one.
  if (e.GetSeverity() == E_EMPTY) return;
  StrBuf text;
  e.Fmt(&text);
  const std::string shown(text.Text(), text.Length());
  const int severity = e.GetSeverity();
  const int generic = e.GetGeneric();
  const ErrorId* first = e.GetId(0);
  const long code = first ? static_cast<long>(first->UniqueCode()) : 0;
  Ref dict(e.VarDict() ? SpecManager::StrDictToDict(e.VarDict(), encoding, nullptr) : nullptr);
  const bool refused = dict.p == nullptr && PyErr_Occurred();
  PyErr_Clear();

  const bool manyVars = e.VarDict() && e.VarDict()->EntryCount() > BufferDict::kMaxEntries;
  Ref message(NewZ7Message(std::make_unique<MessagePayload>(e, StrPtr(encoding))));
  Check(message.p != nullptr, "no message was made");
  // What the message was made from changes under it.
  e.Clear();
  static const ErrorId kOther = {0x32000001u, "changed %a%"};
  e.Set(kOther).AddArg(StrPtr("after"));
  vars.RemoveAll();
  vars.StoreValue(StrPtr("code0"), StrPtr("1"));

  Ref sev(Attr(message.p, "severity"));
  Check(sev.p && PyLong_AsLong(sev.p) == severity, "severity differs from the error's");
  Ref gen(Attr(message.p, "generic"));
  Check(gen.p && PyLong_AsLong(gen.p) == generic, "generic differs from the error's");
  Ref id(Attr(message.p, "msgid"));
  Check(id.p && PyLong_AsLong(id.p) == code, "msgid differs from the first message's code");
  // A kept Error holds at most BufferDict::kMaxEntries variables of its own: a message read with
  // more loses the later ones when it is copied (a known limit, not checked here).
  if (manyVars) return;
  Ref str(PyObject_Str(message.p));
  Check(SameText(str.p, shown), "str differs from the error's text");
  Ref repr(PyObject_Repr(message.p));
  Check(SameText(repr.p, "[Gen:" + std::to_string(generic) + "/Sev:" + std::to_string(severity) +
                             "]: " + shown),
        "repr differs from its pattern");
  Ref got(Attr(message.p, "dict"));
  if (refused || !got.p) {
    Check(refused && !got.p && PyErr_Occurred(), "dict differs in failing from the error's");
    PyErr_Clear();
  } else if (dict.p) {
    Check(Equal(got.p, dict.p), "dict differs from the error's variables");
  }
}

// Whether a value of the dict is a list with a text entry holding a line end.
bool HasListEntryWithLineEnd(PyObject* dict) {
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyList_Check(value)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyObject* entry = PyList_GET_ITEM(value, i);
      if (!PyUnicode_Check(entry)) continue;
      const Py_ssize_t at = PyUnicode_FindChar(entry, '\n', 0, PyUnicode_GET_LENGTH(entry), 1);
      Check(at != -2, "searching an entry failed");
      if (at >= 0) return true;
    }
  }
  return false;
}

void FuzzForm(uint8_t mode, const char* p, const char* end) {
  static SpecManager* manager = new SpecManager(Start());
  static std::vector<std::string> types = [] {
    std::vector<std::string> t;
    StrPtr name, value;
    for (int i = 0; manager->Definitions()->EntryAt(i, &name, &value); ++i)
      t.push_back(name.ToString());
    return t;
  }();
  Check(!types.empty(), "no built-in definitions");
  const std::string type = types[(mode >> 1) % types.size()];
  const StrBuf definition(*manager->GetSpecDef(StrPtr(type.c_str())));
  const StrPtr data(p, static_cast<uint32_t>(end - p));

  StrBufDict fields;
  Error pe;
  manager->ParseForm(definition, data, &fields, &pe);
  Error fe;
  Ref spec(manager->FormTextToSpec(definition, data, &fe));
  Check(!PyErr_Occurred(), "the form store raised");
  const bool tableFailed = pe.GetSeverity() >= E_WARN;
  Check(tableFailed == (spec.p == nullptr), "the table and the dict disagree on failing");
  if (!spec.p) return;
  Ref utf8(PyUnicode_DecodeUTF8(p, end - p, "strict"));
  if (!utf8.p) {
    PyErr_Clear();
    return;
  }

  Error de;
  SpecDefinition parsed(definition, StrPtr(), &de);
  Check(de.GetSeverity() < E_WARN, "a built-in definition does not parse");
  StrBuf fromTable;
  {
    SpecDataTable table(&fields);
    parsed.Format(&table, &fromTable);
  }
  StrBuf fromDict;
  Error se;
  manager->SpecToString(StrPtr(type.c_str()), spec.p, &fromDict, &se);
  Check(!se.Test() && !PyErr_Occurred(), "the dict could not be written back");
  // Comments ('#') are kept by the two stores each in its own way (the table apart from the
  // value, the dict within it), so only forms without them are compared as text.
  if (data.ToString().find('#') == std::string::npos) {
    if (fromTable != fromDict)
      std::fprintf(stderr, "table:\n%s\ndict:\n%s\n", fromTable.Text(), fromDict.Text());
    Check(fromTable == fromDict, "the dict written back differs from the table written back");
  }
  Error re;
  Ref again(manager->FormTextToSpec(definition, fromDict, &re));
  Check(again.p != nullptr, "a form written from a dict does not read back");
  // A list entry can hold a line end only inside quotes that run over it; the form writer indents
  // every line of a list (the table's writer alike), so such an entry reads back with a tab after
  // its line end. Only forms without such entries must read back as the same dict.
  if (!HasListEntryWithLineEnd(spec.p))
    Check(Equal(again.p, spec.p), "a form written from a dict reads back as another dict");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  Start();
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  if (data[0] & 1)
    FuzzForm(data[0], p, end);
  else
    FuzzMessage(data[0], p, end);
  Check(!PyErr_Occurred(), "an exception was left set");
  return 0;
}
