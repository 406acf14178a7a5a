// PythonSpecData: the form store over a Python dict, through which the form machinery reads a dict
// (format_spec, dict input) and writes a form's fields into a Z7.Spec (parse_spec, tagged forms).
#pragma once

#include <Python.h>

#include <cstddef>

#include "files/spec/specdata.h"
#include "support/strbuf.h"

// A list field (wlist, llist) is a list of str; every other field is a str. Lines are kept as the
// form gave them: no word splitting, joining or quoting. Comments ("##" and their text) live inside
// the list: one on a line of its own is an item of its own, one that trails an entry is appended to
// that item after a blank; comments of other fields are dropped.
//
// Threads: every operation needs the interpreter lock. The dict is borrowed: the caller keeps it
// alive for the store's life.
class PythonSpecData : public SpecData {
 public:
  explicit PythonSpecData(PyObject* dict) : dict_(dict) {}
  // keys (borrowed, keyCount of them, any may be null) are the fields' names as str by position:
  // the store uses them instead of making each name again for every line.
  PythonSpecData(PyObject* dict, PyObject* const* keys, size_t keyCount)
      : dict_(dict), keys_(keys), keyCount_(keyCount) {}

  // The line of the entry, or null (no value, past the end of a list, or a value of the wrong
  // type). A wrong type issues a warning of category TypeError ("PythonSpecData::GetLine: value is
  // not of type String", or "... String or List" for a list field); when the warning filter turns
  // it into an exception, that exception is left set for the caller. *comment is always null: a
  // comment is part of the line.
  const StrPtr* GetLine(const SpecField* field, int index, const char** comment) override;
  // Stores the line as str (UTF-8 with "replace"; the adapter's encoding is not applied): appended
  // to the field's list for a list field, replacing the value otherwise. A failure inside Python is
  // reported into e with the exception left set.
  void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;
  void SetComment(const SpecField* field, int index, const StrPtr& comment, int ownLine,
                  Error* e) override;
  // SetLine takes every line a form gives, so nothing is refused here.
  void CheckLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;

 private:
  // The list under the field's name, made (and stored) when missing; null with an exception set
  // when the value there is not a list or the store failed. Borrowed.
  PyObject* ListOf(const SpecField* field);
  // The field's name as str (a new reference), or null with an exception set.
  PyObject* FieldKey(const SpecField* field) const;

  PyObject* dict_;                   // borrowed
  PyObject* const* keys_ = nullptr;  // borrowed
  size_t keyCount_ = 0;
  StrBuf lineBuf_;
};
