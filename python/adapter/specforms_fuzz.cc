// Tagged forms turned into Z7.Spec objects, in an embedded interpreter: a form whose text is
// already in its written form is read once and its stored entries replayed into the Spec, and
// that Spec must equal, items and their order alike, the one made by writing the form out and
// reading the text again. The reading is kept in the hashed SpecFormDict, the second way in a
// StrBufDict, so the two dictionaries must give the same written text too. Every input is tried as
// given and in the written form its reading gives, with a definition of every field type, with the
// built-in client definition, and with one whose names (a tag that is another's entry or comment
// name, a tag past the longest numbered name, a NUL inside a tag) make the names they store
// collide.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "platform/testing/fuzz_check.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/specmanager.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

const char kAllTypes[] =
    "Owner;rq;;Kind;type:select;val:public/restricted;;"
    "View;type:wlist;words:2;maxwords:3;fmt:C;;Files;type:llist;fmt:C;;Root;type:line;;"
    "Date;type:date;;Description;type:text;;Bulk;type:bulk;opt:default;;"
    "Groups;type:llist;z;fmt:C;;Empty;type:wlist;opt:empty;;";

// "View3" is the fourth entry of View, "ViewComment" the comment name of View and "ViewComment0"
// that of its first entry; the long tag is cut when numbered; "Ta\0g" compares as "Ta".
const char kCollidingNames[] =
    "View;type:wlist;words:1;maxwords:3;fmt:C;;View3;;ViewComment;type:llist;;"
    "ViewComment0;type:line;;"
    "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;type:llist;;"
    "Ta\0g;type:llist;;Ta;type:text;;";

// The adapter, with a stand-in Z7 package whose Spec is a dict keeping its field map, as the real
// one does.
SpecManager* Manager() {
  static SpecManager* manager = [] {
    // Objects from malloc, where the leak checker sees what refers to them; no signal handlers.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    // A failed check shows the exception that is still set, if any.
    platform::testing::OnFailedCheck() = [] {
      if (PyErr_Occurred()) PyErr_Print();
    };
    PyObject* module = PyImport_AddModule("Z7");  // borrowed
    Check(module != nullptr, "the Z7 module");
    PyObject* globals = PyModule_GetDict(module);
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String(
        "class Spec(dict):\n"
        "    def __init__(self, fieldmap=None):\n"
        "        super().__init__()\n"
        "        self.fieldmap = fieldmap\n",
        Py_file_input, globals, globals);
    Check(ran != nullptr, "the Spec class");
    Py_DECREF(ran);
    return new SpecManager(new LoggerBridge);
  }();
  return manager;
}

// The Spec's items in order, as a list of pairs, or null when no Spec was made.
PyObject* Items(PyObject* spec) {
  if (!spec || !PyDict_Check(spec)) return nullptr;
  PyObject* items = PyDict_Items(spec);
  Check(items != nullptr, "the items of a Spec");
  return items;
}

// Reads text by definition; when it parses, compares the Spec made from the reading with the one
// made by reading the written text again. Returns the written text in written (empty when the text
// was refused).
void Compare(SpecManager* manager, const StrPtr& definition, const StrPtr& text, StrBuf* written) {
  written->Clear();
  FormReading read;
  Error e;
  manager->ParseForm(definition, text, &e, &read);
  StrBufDict plain;
  Error pe;
  manager->ParseForm(definition, text, &plain, &pe);
  Check(e.Test() == pe.Test(), "the two dictionaries disagree on refusing");
  if (e.Test()) return;
  PyObject* once = manager->StrDictToSpec(&read.fields, definition, &read);
  PyObject* twice = manager->StrDictToSpec(&plain, definition, nullptr);
  Check(once && twice, "a form gave no Spec");
  Check((once == Py_False) == (twice == Py_False), "only one way gave False");
  PyObject* a = Items(once);
  PyObject* b = Items(twice);
  if (a || b) {
    Check(a && b, "only one way gave a Spec");
    const int same = PyObject_RichCompareBool(a, b, Py_EQ);
    Check(same == 1, "the Spec read once differs from the one read twice");
  }
  Py_XDECREF(a);
  Py_XDECREF(b);
  Py_DECREF(once);
  Py_DECREF(twice);
  // What the reading writes, as StrDictToSpec writes it, for the round in the written form.
  Error e2;
  const SpecDefinition parsed(definition, StrPtr(), &e2);
  Check(!e2.Test(), "a definition parsed once and not again");
  SpecDataTable table(&plain);
  parsed.Format(&table, written);
  StrBuf hashed;
  SpecDataTable hashedTable(&read.fields);
  parsed.Format(&hashedTable, &hashed);
  Check(hashed == *written, "the two dictionaries write the form apart");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  SpecManager* manager = Manager();
  StrBufDict builtins;
  LoadBuiltinSpecs(&builtins);
  const StrPtr definition = (data[0] & 1)   ? *builtins.Find("client")
                            : (data[0] & 2) ? StrPtr(kCollidingNames, sizeof(kCollidingNames) - 1)
                                            : StrPtr(kAllTypes, sizeof(kAllTypes) - 1);
  const StrPtr text(reinterpret_cast<const char*>(data) + 1, static_cast<uint32_t>(size - 1));
  StrBuf written;
  Compare(manager, definition, text, &written);
  if (!written.Empty()) {
    StrBuf rewritten;
    Compare(manager, definition, written, &rewritten);
  }
  return 0;
}
