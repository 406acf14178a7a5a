// The spec manager turning a record's variables into a dict, numbered names into nested lists, in
// an embedded interpreter. The input is a mode byte, then "name=value" entries separated by NUL
// bytes. Each entry is stored with InsertItem and checked against the manager's contract:
// - a plain name lands under itself, or under itself plus "s" when taken (the earlier value stays);
// - a numbered name lands under its whole name or as the last item of a list under its base; a
//   single index into a new list lands at that index with None before it;
// - a value the codec refuses fails the call with an exception and leaves the dict as it was;
// - no call allocates more than the gaps it may open (kMaxIndexGap per index part) and the lists
//   on its path it regrows cost;
// and the whole record made at once with StrDictToDict (the cached-key path) equals the dict built
// entry by entry.
#include <Python.h>
#include <sanitizer/allocator_interface.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/fuzz_check.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/specmanager.h"
#include "python/adapter/testing/pyref.h"
#include "support/strbuf.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

// --- Memory taken during one call, through the allocator's hooks (the interpreter is started
// with PYTHONMALLOC=malloc so that its objects come from malloc too).

bool gCounting = false;
int64_t gLive = 0;
int64_t gPeak = 0;

void OnMalloc(const volatile void*, size_t size) {
  if (!gCounting) return;
  gLive += static_cast<int64_t>(size);
  if (gLive > gPeak) gPeak = gLive;
}

void OnFree(const volatile void* p) {
  if (gCounting && p) gLive -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}

// --- Python helpers; every object made here is a new reference released by its holder.

using Ref = python::testing::PyRef;

bool Equal(PyObject* a, PyObject* b) {
  const int r = python::testing::PyEqual(a, b);
  Check(r >= 0, "a comparison failed");
  return r == 1;
}

// A copy of the dicts and lists at every depth, sharing the immutable items (texts, bytes, None),
// which is all a record holds: what copy.deepcopy would give, without running its Python code for
// every entry.
PyObject* DeepCopy(PyObject* o) {
  if (PyDict_Check(o)) {
    Ref out(PyDict_New());
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &at, &key, &value)) {
      Ref copy(DeepCopy(value));
      if (!copy.p || PyDict_SetItem(out.p, key, copy.p) != 0) return nullptr;
    }
    return Py_NewRef(out.p);
  }
  if (PyList_Check(o)) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    Ref out(PyList_New(n));
    if (!out.p) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* copy = DeepCopy(PyList_GET_ITEM(o, i));
      if (!copy) return nullptr;
      PyList_SET_ITEM(out.p, i, copy);
    }
    return Py_NewRef(out.p);
  }
  return Py_NewRef(o);
}

// Whether v is the last item of list or of a list nested anywhere in it.
bool EndsSomeList(PyObject* list, PyObject* v) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n > 0 && Equal(PyList_GET_ITEM(list, n - 1), v)) return true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (PyList_Check(item) && EndsSomeList(item, v)) return true;
  }
  return false;
}

int IndexParts(const StrBuf& index) {
  int parts = index.Length() ? 1 : 0;
  for (uint32_t i = 0; i < index.Length(); ++i) parts += index[i] == ',';
  return parts;
}

bool IsIndex(const StrBuf& index) {
  if (index.Empty()) return true;
  bool digit = false;
  for (uint32_t i = 0; i < index.Length(); ++i) {
    if (index[i] == ',') {
      if (!digit) return false;
      digit = false;
    } else if (index[i] >= '0' && index[i] <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The most memory storing a numbered name may take: each list on its path grows by at most a gap
// and the value, and growing a list reallocates the items it already holds, so for a moment the
// old and the new item arrays are both live (a list keeps up to an eighth more room than it holds),
// beside the gap's padding made at once.
int64_t GrowthBound(PyObject* base, const StrBuf& index) {
  int64_t bound = 64 << 10;
  PyObject* list = base && PyList_Check(base) ? base : nullptr;
  const char* p = index.Text();
  const char* end = p + index.Length();
  while (p < end) {
    long at = 0;
    for (; p < end && *p != ','; ++p) at = at > kMaxIndexGap * 4 ? at : at * 10 + (*p - '0');
    if (p < end) ++p;
    const int64_t held = list ? PyList_GET_SIZE(list) : 0;
    const int64_t grown = held + kMaxIndexGap + 1;
    bound += 3 * (grown + grown / 8 + 8) * static_cast<int64_t>(sizeof(PyObject*));
    PyObject* next = list && at < held ? PyList_GET_ITEM(list, at) : nullptr;
    list = next && PyList_Check(next) ? next : nullptr;
  }
  return bound;
}

const char* const kEncodings[] = {"", "raw", "utf-8", "ascii", "utf-16", "no-such-codec"};

// One entry through InsertItem, with the contract checked.
void InsertChecked(PyObject* dict, const StrPtr& name, const StrPtr& value, const char* encoding,
                   const LoggerBridge* logger) {
  StrBuf base, index;
  SplitKey(name, &base, &index);
  Check(base.Length() + index.Length() == name.Length() &&
            std::memcmp(base.Text(), name.Text(), base.Length()) == 0,
        "the split does not make up the name");
  Check(IsIndex(index), "the split's index is not digits separated by single commas");
  if (name.HasPrefix("attr-", 5) || name.HasPrefix("openattr-", 9))
    Check(index.Empty(), "an attribute name was split");

  Ref key(PyUnicode_DecodeUTF8(name.Text(), name.Length(), "replace"));
  Ref baseKey(PyUnicode_DecodeUTF8(base.Text(), base.Length(), "replace"));
  Ref sKey(PyUnicode_FromFormat("%Us", key.p));
  Ref v(CreatePythonString(value.Text(), value.Length(), encoding));
  if (!v.p) PyErr_Clear();
  Ref before(v.p ? nullptr : DeepCopy(dict));
  PyObject* old = PyDict_GetItem(dict, key.p);  // borrowed
  Ref held(Py_XNewRef(old));
  PyObject* oldBase = PyDict_GetItem(dict, baseKey.p);
  const Py_ssize_t oldBaseLength = oldBase && PyList_Check(oldBase) ? PyList_GET_SIZE(oldBase) : -1;
  // When the whole-name entry already equals the value, storing under the whole name may leave the
  // very same object there (equal empty and one-letter texts are one shared object), so only the
  // base, unchanged, tells that outcome from a store into the list.
  const bool ambiguous = v.p && old && !index.Empty() && Equal(old, v.p);
  Ref baseBefore(ambiguous && oldBase ? DeepCopy(oldBase) : nullptr);
  Check(!ambiguous || !oldBase || baseBefore.p, "copying the base failed");

  // Taken from the lists as they were: the call grows them.
  const int64_t bound = GrowthBound(oldBase, index);
  gLive = gPeak = 0;
  gCounting = true;
  const int rc = SpecManager::InsertItem(dict, name, value, encoding, logger);
  gCounting = false;

  if (!v.p) {
    Check(rc < 0 && PyErr_Occurred(), "a value the codec refuses was stored");
    PyErr_Clear();
    Check(Equal(dict, before.p), "a refused value changed the dict");
    return;
  }
  Check(rc == 0 && !PyErr_Occurred(), "a value the codec takes was not stored");
  Check(gPeak <= bound, "one entry took more memory than its gaps may cost");

  PyObject* now = PyDict_GetItem(dict, key.p);
  if (index.Empty()) {
    if (!old) {
      Check(Equal(now, v.p), "a plain name is not under itself");
    } else {
      Check(now == old, "a plain name replaced the value already there");
      Check(Equal(PyDict_GetItem(dict, sKey.p), v.p), "a taken name is not under its s form");
    }
    return;
  }
  // Stored under the whole name: the path did not fit.
  if (now && now != old && Equal(now, v.p)) return;
  PyObject* baseNow = PyDict_GetItem(dict, baseKey.p);
  if (ambiguous && (oldBase ? baseNow == oldBase && Equal(baseNow, baseBefore.p) : !baseNow))
    return;
  Check(now == old, "a numbered name stored into a list changed its whole-name entry");
  PyObject* list = baseNow;
  Check(list && PyList_Check(list) && EndsSomeList(list, v.p),
        "a numbered name is neither under its name nor at the end of a list under its base");
  if (!oldBase && IndexParts(index) == 1) {
    const long at = static_cast<long>(index.ToInt64());
    Check(PyList_GET_SIZE(list) == at + 1 && Equal(PyList_GET_ITEM(list, at), v.p),
          "a new list does not hold the value at its index");
    for (long i = 0; i < at; ++i)
      Check(PyList_GET_ITEM(list, i) == Py_None, "a new list's gap holds something else");
  } else if (oldBaseLength >= 0 && IndexParts(index) == 1 && list == oldBase) {
    Check(PyList_GET_SIZE(list) > oldBaseLength, "a list did not grow");
  }
}

LoggerBridge* Logger() {
  static LoggerBridge* logger = [] {
    // The interpreter, once: objects from malloc so that the hooks see them, no signal handlers.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    // A failed check shows the exception that is still set, if any.
    platform::testing::OnFailedCheck() = [] {
      if (PyErr_Occurred()) PyErr_Print();
    };
    Check(__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0, "malloc hooks");
    auto* l = new LoggerBridge;
    // A logger whose debug method takes the field lines and drops them.
    Ref globals(PyDict_New());
    PyDict_SetItemString(globals.p, "__builtins__", PyEval_GetBuiltins());
    Ref ran(PyRun_String("class Quiet:\n    def debug(self, text):\n        pass\nq = Quiet()\n",
                         Py_file_input, globals.p, globals.p));
    Check(ran.p != nullptr, "the logger");
    l->SetLogger(PyDict_GetItemString(globals.p, "q"));
    return l;
  }();
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  LoggerBridge* logger = Logger();
  const uint8_t mode = data[0];
  const char* encoding = kEncodings[(mode >> 1) % (sizeof kEncodings / sizeof kEncodings[0])];
  logger->SetDebugLevel((mode & 1) ? kLogFormFields + 1 : 0);

  std::vector<std::pair<StrBuf, StrBuf>> entries;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  while (p < end && entries.size() < 64) {
    const char* stop = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!stop) stop = end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
    const char* nameEnd = eq ? eq : stop;
    entries.emplace_back(StrBuf(p, static_cast<uint32_t>(nameEnd - p)),
                         eq ? StrBuf(eq + 1, static_cast<uint32_t>(stop - eq - 1)) : StrBuf());
    p = stop + 1;
  }

  Ref dict(PyDict_New());
  StrBufDict record;
  bool convertible = true;
  for (const auto& [name, value] : entries) {
    record.StoreValue(name, value);
    if (name == "specdef" || name == "func" || name == "specFormatted") continue;
    Ref v(CreatePythonString(value.Text(), value.Length(), encoding));
    if (!v.p) {
      PyErr_Clear();
      convertible = false;
    }
    InsertChecked(dict.p, name, value, encoding, logger);
  }

  // The whole record at once, through the manager's cached keys, twice so that the cache is used.
  SpecManager manager(logger);
  manager.SetEncoding(StrPtr(encoding));
  for (int round = 0; round < 2; ++round) {
    Ref made(manager.StrDictToDict(&record));
    if (!convertible) {
      Check(!made.p && PyErr_Occurred(), "a record with a refused value was made");
      PyErr_Clear();
      continue;
    }
    Check(made.p != nullptr, "a record was not made");
    Check(Equal(made.p, dict.p),
          "the record made at once differs from the one made entry by entry");
    for (const char* left : {"specdef", "func", "specFormatted"}) {
      PyObject* item = PyDict_GetItemString(made.p, left);
      Check(!item || PyList_Check(item), "a variable left out of records is in one");
    }
  }
  return 0;
}
