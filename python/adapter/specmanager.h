// SpecManager: how the server's texts become Python objects (the adapter's encoding) and how tagged
// records become dictionaries, with the form definitions of one adapter.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/spec/specformdict.h"
#include "support/strbuf.h"

class Error;
class LoggerBridge;
class SpecDefinition;
class StrDict;

// The encodings: "" decodes UTF-8 with "replace" into str, "raw" gives bytes, any other text names
// a Python codec that decodes strictly into str.
inline constexpr const char* kRawEncoding = "raw";

// A Python object for a text: None for a null text; otherwise as the encoding says. Null with the
// codec's exception set when a strict codec refuses the text (or the codec is unknown). Needs the
// interpreter lock.
PyObject* CreatePythonString(const char* text, size_t length, const char* encoding);

// Splits a variable name before its longest tail of decimal digits and commas: "View0" gives "View"
// and "0", "Files2,1" gives "Files" and "2,1". A name starting "attr-" or "openattr-", or one
// without such a tail, gives the whole name and an empty index.
void SplitKey(const StrPtr& name, StrBuf* base, StrBuf* index);

// The largest gap a numbered name may open past the end of its list. A numbered name whose index
// lies further beyond the list's current length than this (the server chooses the index, and
// "View2000000000" would ask for two billion None entries) is not expanded: its value is stored
// under the whole name, as for a name that is not numbered.
inline constexpr long kMaxIndexGap = 65536;

// Replaces nothing: adds the 18 built-in form definitions, "branch" to "user", to definitions.
void LoadBuiltinSpecs(StrDict* definitions);

// What ParseForm stored of one form, in the order it stored it: each value line or comment with
// its field's position in the definition and the entry of fields that holds its text. A form whose
// text is already in the written form is read once: these entries are what a second reading of
// that text would store.
struct FormEntry {
  int position;
  int index;
  bool comment;
  int ownLine;
  int entry;
};
// Kept from form to form (SpecManager::TakeReading), so the reading of a command's forms stops
// allocating once the largest has been read.
struct FormReading {
  StrPtr text;  // the form text read (a view: the caller keeps the text)
  // What a SpecDataTable stored of the text; the caller may add entries after (the extra tags).
  SpecFormDict fields;
  std::vector<FormEntry> entries;
};

// Threads: every operation needs the interpreter lock; one manager belongs to one adapter.
class SpecManager {
 public:
  // Empty encoding; Reset. logger (not owned) receives the field diagnostics; it may be null.
  explicit SpecManager(LoggerBridge* logger);
  ~SpecManager();
  SpecManager(const SpecManager&) = delete;
  SpecManager& operator=(const SpecManager&) = delete;

  // Puts the definitions back to the 18 built-in ones (branch to user).
  void Reset();
  // Replaces the definition of one form type.
  void AddSpecDef(const StrPtr& type, const StrPtr& definition);
  // The definition stored for a form type, or null. Valid until the definitions change.
  const StrPtr* GetSpecDef(const StrPtr& type);
  StrDict* Definitions() { return &definitions_; }

  const StrBuf& GetEncoding() const { return encoding_; }
  // Applies from the next conversion on; no check here (an unknown codec fails each conversion).
  void SetEncoding(const StrPtr& encoding) { encoding_.Set(encoding); }
  LoggerBridge* Logger() const { return logger_; }

  // --- Forms

  // A new Z7.Spec (the package's Spec, called with SpecFields of the definition). The field map is
  // made once per definition and encoding and handed to every Spec made for them: Spec must not
  // change it (the package's copies it when a form's fields are first used). When the package
  // cannot be imported, a plain dict (with a line on standard error). Null with the exception set
  // when Spec itself fails (with a line on standard output).
  PyObject* NewSpec(const StrPtr* definition) const;
  // A new dict: each field's name in lower case -> the name as written, converted by the encoding.
  // None for a null definition or one that does not parse; null with an exception set when a name
  // could not be converted.
  PyObject* SpecFields(const StrPtr* definition) const;
  // A tagged form record (with the fields as variables) turned into a new Z7.Spec, with the
  // record's extra tags added; False when the definition or the form does not parse; null with
  // an exception set when Python failed. The record is written as form text and that text read
  // into the Spec, which gives the fields their definition's order and their written form. When
  // read (ParseForm's reading of the text the record came from) is given and that text is what the
  // record writes, its entries are stored as they are instead of reading the text again.
  PyObject* StrDictToSpec(StrDict* record, const StrPtr& definition,
                          const FormReading* read = nullptr) const;
  // The form text data parsed by definition straight into a new Z7.Spec. Null with an exception
  // set when Python failed; null with e holding the reason (and no exception) when the definition
  // or the text does not parse.
  PyObject* FormTextToSpec(const StrPtr& definition, const StrPtr& data, Error* e) const;
  // The form text data parsed by definition into fields (a SpecDataTable's entries); e holds the
  // reason when the definition or the text does not parse.
  void ParseForm(const StrPtr& definition, const StrPtr& data, StrDict* fields, Error* e) const;
  // The same into read->fields, with the text and the order of what was stored kept in read, for
  // StrDictToSpec; read is emptied first.
  void ParseForm(const StrPtr& definition, const StrPtr& data, Error* e, FormReading* read) const;
  // A reading to use (the one kept, or a new one) and its return for the next form. A reading
  // taken and not returned (a form made while another is) is simply dropped.
  std::unique_ptr<FormReading> TakeReading() const;
  void KeepReading(std::unique_ptr<FormReading> read) const;
  // The form text of dict by the definition stored for type into out. No definition: e gets "No
  // specdef available. Cannot convert dict to a Quorvale form". A Python exception raised while the
  // dict was read (a warning turned into an error) is left set.
  void SpecToString(const StrPtr& type, PyObject* dict, StrBuf* out, Error* e);

  // CreatePythonString with this manager's encoding.
  PyObject* CreatePythonString(const char* text, size_t length) const;

  // A new dict of the record's variables ("specdef", "func" and "specFormatted" left out), each
  // stored by InsertItem. Null with an exception set when a value could not be converted.
  PyObject* StrDictToDict(StrDict* record) const;
  // The same; *sawSpecDef (when given) tells whether the record has a "specdef" variable, so a
  // caller needs no lookup of its own for the usual record without one. The record is read once, in
  // order (EntryAt), and looked into only when it has a "specdef": when it is a form (a "data" or
  // "specFormatted" beside the "specdef"), the result is null without an exception, as the caller
  // makes a Spec of it instead.
  PyObject* StrDictToDict(StrDict* record, bool* sawSpecDef) const;
  // The same with an explicit encoding and logger (null for none): for holders that outlive the
  // manager (a message kept after its adapter is gone).
  static PyObject* StrDictToDict(StrDict* record, const char* encoding, const LoggerBridge* logger);

  // Stores one variable into dict: a plain name under itself (a name already present gets "s"
  // added), a numbered name into the list (of lists) under its base, gaps filled with None (see
  // kMaxIndexGap). Returns 0, or -1 with an exception set when the value could not be converted or
  // stored.
  int InsertItem(PyObject* dict, const StrPtr& name, const StrPtr& value) const;
  // key, when given, is the name already made a str (borrowed).
  static int InsertItem(PyObject* dict, const StrPtr& name, const StrPtr& value,
                        const char* encoding, const LoggerBridge* logger, PyObject* key = nullptr);

 private:
  // The last definition parsed, kept with its field map and field names as str: the forms of one
  // command all come with the same definition. Defined beside the form operations.
  struct FormCache;
  // The cache for the definition: the one kept, or the definition parsed now (and kept); null with
  // e set when it does not parse (a failed one is not kept). The holder's copy stays valid when
  // the manager's is replaced.
  std::shared_ptr<FormCache> Cached(const StrPtr& definition, Error* e) const;
  // SpecFields of the cache's definition, made once per encoding (borrowed), or null with an
  // exception set.
  PyObject* CachedFields(FormCache* cache) const;
  // A new Z7.Spec made with the cache's field map, as NewSpec says.
  PyObject* NewSpec(FormCache* cache) const;
  // A new Z7.Spec of the cache's definition with the form text data read into it, or, with data
  // null, the entries of read (a reading of the same definition). As FormTextToSpec.
  PyObject* FormToSpec(FormCache* cache, const StrPtr* data, const FormReading* read,
                       Error* e) const;
  // A new Z7.Spec made with fields (a field map or None), as NewSpec says.
  PyObject* NewSpecFor(PyObject* fields) const;
  void DropFormCache();
  // Adds the variables the record's "extraTag" + i name, when the record has them, to spec with
  // InsertItem. 0, or -1 with an exception set.
  int AddExtraTags(StrDict* record, PyObject* spec) const;

  StrBuf encoding_;
  LoggerBridge* logger_;  // not owned
  // Form type -> spec definition string; hashed, as every form a command returns looks its type up.
  SpecFormDict definitions_;
  // What the name at one position of a record is and the str it is stored under. The records of a
  // command repeat their names in the same order, so a name is decoded, hashed and classified
  // (left out, plain or numbered) once, when the name at its position changes, not per record.
  struct NameSlot {
    enum Kind : uint8_t { kLeftOut, kSpecDef, kPlain, kNumbered };
    std::string name;
    PyObject* key = nullptr;  // owned: the whole name (plain) or the base (numbered)
    uint32_t split = 0;       // where a numbered name's index starts
    Kind kind = kLeftOut;
  };
  // The slot for the name at position i, brought up to date; null past the slots kept (the caller
  // takes the general path), or with an exception set when the name could not be made a str.
  const NameSlot* SlotFor(size_t i, const StrPtr& name, bool* failed) const;

  mutable std::vector<NameSlot> slots_;
  mutable std::shared_ptr<FormCache> forms_;
  mutable std::unique_ptr<FormReading> spareReading_;
  // The text StrDictToSpec writes a form into, kept for the next form.
  mutable StrBuf written_;
  // The number of keys of the last dict made: the next one is made that large at once.
  mutable Py_ssize_t lastSize_ = 0;
};
