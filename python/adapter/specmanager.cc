// The spec manager's text conversion and the turning of tagged records into dictionaries: the
// encoding rule, the split of numbered names and the insertion of numbered values into lists.
#include "python/adapter/specmanager.h"

#include <cstring>

#include "python/adapter/loggerbridge.h"
#include "python/compat.h"
#include "support/strdict.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one index part, saturated well above any length a list can have.
long PartValue(const char* p, const char* end) {
  long v = 0;
  for (; p < end; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (1L << 40)) return 1L << 40;
  }
  return v;
}

// The parts of an index "2,1": the start and end of each, comma-separated.
struct IndexParts {
  static constexpr int kMax = 32;
  const char* start[kMax];
  const char* end[kMax];
  int count = 0;
};

// False for an index with more parts than kMax; SplitKey guarantees each part is non-empty digits.
bool SplitIndex(const StrPtr& index, IndexParts* parts) {
  const char* p = index.Text();
  const char* end = p + index.Length();
  while (p < end) {
    if (parts->count == IndexParts::kMax) return false;
    const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
    const char* partEnd = comma ? comma : end;
    parts->start[parts->count] = p;
    parts->end[parts->count] = partEnd;
    ++parts->count;
    p = comma ? comma + 1 : end;
  }
  return true;
}

bool Logging(const LoggerBridge* logger) { return logger && logger->DebugLevel() > kLogFormFields; }

void LogField(const LoggerBridge* logger, const StrPtr& text) {
  logger->Emit(kLogFormFields, "debug", text);
}

// Stores value under key, replacing. 0 or -1 with an exception set.
int StoreUnder(PyObject* dict, const StrPtr& key, const StrPtr& value, const char* encoding) {
  PyObject* v = ::CreatePythonString(value.Text(), value.Length(), encoding);
  if (!v) return -1;
  PyObject* k = PyUnicode_DecodeUTF8(key.Text(), key.Length(), "replace");
  int rc = k ? PyDict_SetItem(dict, k, v) : -1;
  Py_XDECREF(k);
  Py_DECREF(v);
  return rc;
}

// Whether the numbered name can be stored into the list under its base without opening a gap wider
// than kMaxIndexGap or meeting an item that is not a list where a list of lists is needed. Reads
// only: nothing is changed until the whole path is known to be sound.
bool NumberedPathFits(PyObject* list, const IndexParts& parts) {
  for (int i = 0; i < parts.count; ++i) {
    Py_ssize_t length = list ? PyList_GET_SIZE(list) : 0;
    long v = PartValue(parts.start[i], parts.end[i]);
    if (v > static_cast<long>(length) + kMaxIndexGap) return false;
    if (i == parts.count - 1) return true;
    if (v < length) {
      PyObject* item = PyList_GET_ITEM(list, v);
      if (item == Py_None) {
        list = nullptr;
      } else if (PyList_Check(item)) {
        list = item;
      } else {
        return false;
      }
    } else {
      list = nullptr;
    }
  }
  return true;
}

int AppendNew(PyObject* list, PyObject* item) {
  if (!item) return -1;
  int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc;
}

// Grows the list to length with None, in one step: appending one at a time would reallocate the
// items array again and again for a wide gap.
int PadWithNone(PyObject* list, long length) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (size >= length) return 0;
  PyObject* one = PyList_New(1);
  if (!one) return -1;
  PyList_SET_ITEM(one, 0, Py_NewRef(Py_None));
  PyObject* pad = PySequence_Repeat(one, length - size);
  Py_DECREF(one);
  if (!pad) return -1;
  const int rc = PyList_SetSlice(list, size, size, pad);
  Py_DECREF(pad);
  return rc;
}

// Where the index of a numbered name begins: the name's length when it has none.
// Twin of script/z7/specmanager.cc's, kept apart: here "attr-" names and bad tails stay whole.
uint32_t IndexStart(const StrPtr& name) {
  const char* text = name.Text();
  uint32_t length = name.Length();
  if (name.HasPrefix("attr-", 5) || name.HasPrefix("openattr-", 9)) return length;
  uint32_t start = length;
  while (start > 0 && (IsDigit(text[start - 1]) || text[start - 1] == ',')) --start;
  // Only digits separated by single commas make an index ("a1,2"); a tail such as ",5", "5," or
  // "1,,2", or a name that is all digits, is no numbered name and stays whole.
  while (start < length && text[start] == ',') ++start;
  if (start == 0 || start == length || text[length - 1] == ',') return length;
  for (uint32_t i = start + 1; i < length; ++i) {
    if (text[i] == ',' && text[i - 1] == ',') return length;
  }
  return start;
}

bool LeftOut(const StrPtr& name) {
  return name == "specdef" || name == "func" || name == "specFormatted";
}

// Stores v (a new reference, consumed) under key (borrowed) unless the key is taken; then under the
// key followed by "s", replacing. One lookup for the usual case of a name not yet present. 0 or -1
// with an exception set.
int StorePlain(PyObject* dict, PyObject* key, PyObject* v) {
  // Whether it went in shows in the size: the value held may be the same object (the empty and
  // one-letter texts are shared).
  Py_ssize_t before = PyDict_GET_SIZE(dict);
  int rc = PyDict_SetDefault(dict, key, v) ? 0 : -1;
  if (rc == 0 && PyDict_GET_SIZE(dict) == before) {
    PyObject* other = PyUnicode_FromFormat("%Us", key);
    rc = other ? PyDict_SetItem(dict, other, v) : -1;
    Py_XDECREF(other);
  }
  Py_DECREF(v);
  return rc;
}

// Stores the value of a numbered name (index from split on) into the list under its base; baseKey
// is the base as str (borrowed) or null to make it here. A name whose list cannot take it (the base
// holds no list, a gap past kMaxIndexGap, an item in the way) is stored whole instead. 0 or -1 with
// an exception set; a value the codec refuses leaves the dict as it was.
int StoreNumbered(PyObject* dict, const StrPtr& name, uint32_t split, PyObject* baseKey,
                  const StrPtr& value, const char* encoding, const LoggerBridge* logger) {
  StrPtr base(name.Text(), split);
  StrPtr index(name.Text() + split, name.Length() - split);
  bool logging = Logging(logger);
  IndexParts parts;
  baseKey =
      baseKey ? Py_NewRef(baseKey) : PyUnicode_DecodeUTF8(base.Text(), base.Length(), "replace");
  if (!baseKey) return -1;
  PyObject* list = PyDict_GetItemWithError(dict, baseKey);  // borrowed
  if (!list && PyErr_Occurred()) {
    Py_DECREF(baseKey);
    return -1;
  }
  if ((list && !PyList_Check(list)) || !SplitIndex(index, &parts) ||
      !NumberedPathFits(list, parts)) {
    Py_DECREF(baseKey);
    if (logging) LogField(logger, StrBuf() << "... " << name << " -> " << value);
    return StoreUnder(dict, name, value, encoding);
  }
  // Converted before anything changes, so a value the codec refuses leaves the dict as it was.
  PyObject* v = ::CreatePythonString(value.Text(), value.Length(), encoding);
  if (!v) {
    Py_DECREF(baseKey);
    return -1;
  }
  if (!list) {
    list = PyList_New(0);
    int rc = list ? PyDict_SetItem(dict, baseKey, list) : -1;
    Py_XDECREF(list);  // the dict holds it now
    if (rc < 0) {
      Py_DECREF(baseKey);
      Py_DECREF(v);
      return -1;
    }
  }
  Py_DECREF(baseKey);
  StrBuf trail;
  if (logging) trail << "... " << base << " -> [";

  int rc = 0;
  for (int i = 0; rc == 0 && i < parts.count - 1; ++i) {
    long part = PartValue(parts.start[i], parts.end[i]);
    PyObject* next = nullptr;
    if (part < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, part) != Py_None) {
      next = PyList_GET_ITEM(list, part);
    } else {
      if (part >= PyList_GET_SIZE(list)) rc = PadWithNone(list, part);
      // A None at the index gets its list appended, not put in its place: the lists are built for
      // names that arrive in increasing order.
      if (rc == 0) {
        next = PyList_New(0);
        rc = AppendNew(list, next);
      }
    }
    list = next;
    if (logging) trail << StrPtr(parts.start[i], parts.end[i] - parts.start[i]) << "][";
  }
  if (rc == 0) {
    long last = PartValue(parts.start[parts.count - 1], parts.end[parts.count - 1]);
    rc = PadWithNone(list, last);
    if (logging) {
      trail << static_cast<long>(PyList_GET_SIZE(list)) << "] = " << value;
      LogField(logger, trail);
    }
    if (rc == 0) rc = PyList_Append(list, v);
  }
  Py_DECREF(v);
  return rc;
}

}  // namespace

// --- Text conversion

PyObject* CreatePythonString(const char* text, size_t length, const char* encoding) {
  if (!text) Py_RETURN_NONE;
  auto n = static_cast<Py_ssize_t>(length);
  if (!encoding || !*encoding) return PyUnicode_DecodeUTF8(text, n, "replace");
  if (std::strcmp(encoding, kRawEncoding) == 0) return PyBytes_FromStringAndSize(text, n);
  return PyUnicode_Decode(text, n, encoding, "strict");
}

void SplitKey(const StrPtr& name, StrBuf* base, StrBuf* index) {
  uint32_t start = IndexStart(name);
  base->Set(name.Text(), start);
  index->Set(name.Text() + start, name.Length() - start);
}

// --- SpecManager

SpecManager::SpecManager(LoggerBridge* logger) : logger_(logger) { Reset(); }

SpecManager::~SpecManager() {
  for (NameSlot& slot : slots_) Py_XDECREF(slot.key);
  DropFormCache();
}

void SpecManager::Reset() {
  definitions_.RemoveAll();
  LoadBuiltinSpecs(&definitions_);
}

void SpecManager::AddSpecDef(const StrPtr& type, const StrPtr& definition) {
  // Every form of a command stores its definition again; most often it is already there.
  const StrPtr* held = definitions_.LookupValue(type);
  if (held && *held == definition) return;
  definitions_.DropValue(type);
  definitions_.StoreValue(type, definition);
}

const StrPtr* SpecManager::GetSpecDef(const StrPtr& type) { return definitions_.LookupValue(type); }

PyObject* SpecManager::CreatePythonString(const char* text, size_t length) const {
  return ::CreatePythonString(text, length, encoding_.Text());
}

PyObject* SpecManager::StrDictToDict(StrDict* record) const {
  return StrDictToDict(record, nullptr);
}

const SpecManager::NameSlot* SpecManager::SlotFor(size_t i, const StrPtr& name,
                                                  bool* failed) const {
  constexpr size_t kMaxSlots = 256;
  if (i >= kMaxSlots) return nullptr;
  if (i >= slots_.size()) slots_.resize(i + 1);
  NameSlot& slot = slots_[i];
  if (slot.key && slot.name == name.View()) return &slot;
  Py_CLEAR(slot.key);
  slot.name.assign(name.Text(), name.Length());
  slot.split = IndexStart(name);
  slot.kind = name == "specdef"             ? NameSlot::kSpecDef
              : LeftOut(name)               ? NameSlot::kLeftOut
              : slot.split == name.Length() ? NameSlot::kPlain
                                            : NameSlot::kNumbered;
  // A left-out name keeps a key too (None), so the test above finds the slot filled.
  slot.key = slot.kind == NameSlot::kPlain || slot.kind == NameSlot::kNumbered
                 ? PyUnicode_DecodeUTF8(name.Text(), slot.split, "replace")
                 : Py_NewRef(Py_None);
  if (!slot.key) {
    slot.name.clear();
    *failed = true;
    return nullptr;
  }
  return &slot;
}

PyObject* SpecManager::StrDictToDict(StrDict* record, bool* sawSpecDef) const {
  if (sawSpecDef) *sawSpecDef = false;
  if (!record) return PyDict_New();
  const char* encoding = encoding_.Text();
  const bool logging = Logging(logger_);
  auto newDict = [this] { return lastSize_ > 0 ? Z7PyDictNewPresized(lastSize_) : PyDict_New(); };
  // Made once the record is known to need it: a form's "specdef" usually comes first, and a dict
  // made and dropped for every form of a command would also bring the cycle collector round
  // sooner.
  PyObject* dict = nullptr;
  StrPtr name, value;
  for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    bool failed = false;
    const NameSlot* slot = SlotFor(static_cast<size_t>(i), name, &failed);
    if (failed) {
      Py_XDECREF(dict);
      return nullptr;
    }
    int rc = 0;
    if ((slot ? slot->kind == NameSlot::kSpecDef : name == "specdef") && sawSpecDef) {
      *sawSpecDef = true;
      // A form becomes a Spec of its own: the dict would only be thrown away.
      if (record->Find(StrPtr("data")) || record->Find(StrPtr("specFormatted"))) {
        Py_XDECREF(dict);
        return nullptr;
      }
    }
    if (!dict && !(dict = newDict())) return nullptr;
    if (!slot) {
      if (!LeftOut(name)) rc = InsertItem(dict, name, value, encoding, logger_);
    } else if (slot->kind == NameSlot::kPlain) {
      if (logging) {
        rc = InsertItem(dict, name, value, encoding, logger_, slot->key);
      } else {
        PyObject* v = ::CreatePythonString(value.Text(), value.Length(), encoding);
        rc = v ? StorePlain(dict, slot->key, v) : -1;
      }
    } else if (slot->kind == NameSlot::kNumbered) {
      rc = StoreNumbered(dict, name, slot->split, slot->key, value, encoding,
                         logging ? logger_ : nullptr);
    }
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  if (!dict && !(dict = newDict())) return nullptr;
  lastSize_ = PyDict_GET_SIZE(dict);
  return dict;
}

PyObject* SpecManager::StrDictToDict(StrDict* record, const char* encoding,
                                     const LoggerBridge* logger) {
  PyObject* dict = PyDict_New();
  if (!dict || !record) return dict;
  StrPtr name, value;
  for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    if (LeftOut(name)) continue;
    if (InsertItem(dict, name, value, encoding, logger) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

int SpecManager::InsertItem(PyObject* dict, const StrPtr& name, const StrPtr& value) const {
  return InsertItem(dict, name, value, encoding_.Text(), logger_);
}

int SpecManager::InsertItem(PyObject* dict, const StrPtr& name, const StrPtr& value,
                            const char* encoding, const LoggerBridge* logger, PyObject* known) {
  uint32_t split = IndexStart(name);
  if (split < name.Length())
    return StoreNumbered(dict, name, split, nullptr, value, encoding, logger);

  PyObject* key =
      known ? Py_NewRef(known) : PyUnicode_DecodeUTF8(name.Text(), name.Length(), "replace");
  if (!key) return -1;
  if (!Logging(logger)) {
    // The value is converted first, so a value the codec refuses leaves the dict as it was.
    PyObject* v = ::CreatePythonString(value.Text(), value.Length(), encoding);
    int rc = v ? StorePlain(dict, key, v) : -1;
    Py_DECREF(key);
    return rc;
  }
  int present = PyDict_Contains(dict, key);
  if (present > 0) {
    Py_SETREF(key, PyUnicode_FromFormat("%Us", key));
    if (!key) return -1;
  }
  if (present < 0) {
    Py_DECREF(key);
    return -1;
  }
  Py_ssize_t n = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &n);
  if (k) {
    LogField(logger, StrBuf() << "... " << StrPtr(k, n) << " -> " << value);
  } else {
    PyErr_Clear();
  }
  PyObject* v = ::CreatePythonString(value.Text(), value.Length(), encoding);
  int rc = v ? PyDict_SetItem(dict, key, v) : -1;
  Py_XDECREF(v);
  Py_DECREF(key);
  return rc;
}
