// The form side of the script-side Z7 object: the spec definitions it knows by form type (17
// built-in ones, replaced by those the server sends during a connection), the conversions between
// form text, Lua tables of fields and the server's tagged records, and the turning of any tagged
// record into a Lua table by the rules for numbered variable names.
#pragma once

#include <lua.hpp>
#include <map>
#include <memory>
#include <string>

#include "files/spec/specdata.h"
#include "script/luabind/textcache.h"
#include "support/strbuf.h"

class Error;
class SpecDefinition;
class StrDict;

// A form as a Lua table: one entry per field, keyed by the field's name as the definition writes
// it. A list field ("wlist", "llist") is an array of strings from 1; any other field is a string.
// Lines go in and out whole: no word splitting, joining or quoting, and comments are dropped.
//
// The table is read and written raw (no metamethods run) and must stay at its stack index for the
// store's life. Belongs to the thread of its Lua state.
class SpecDataZ7Lua : public SpecData {
 public:
  // The table at index (made absolute here) of L's stack.
  SpecDataZ7Lua(lua_State* L, int tableIndex);
  ~SpecDataZ7Lua() override;

  // The string at index + 1 of the field's array for a list field, else the string under the field;
  // null for a missing entry, a list field whose entry is no table, or a value that is no string
  // (a number included). *comment is always null.
  const StrPtr* GetLine(const SpecField* field, int index, const char** comment) override;
  // Stores the line: at index + 1 of the field's array for a list field (the array is made when the
  // entry holds no table), else under the field. Never fails.
  void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;
  // SetLine takes every line, so nothing is refused (a line of any word count included).
  void CheckLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;

 private:
  lua_State* L_;
  int table_;
  // A value that is no table has no entries: nothing is read from it or stored into it.
  bool isTable_;
  StrBuf line_;
};

// Belongs to one Z7 object and is used on the thread of its Lua state only; nothing is locked. The
// operations that make Lua values push them onto the stack of the L they are given (the calling
// thread, which may be a coroutine); a Lua memory error raised while they do passes through as a
// Lua error.
class SpecManagerZ7Lua {
 public:
  // Debug level 0; the built-in definitions loaded.
  SpecManagerZ7Lua();
  ~SpecManagerZ7Lua();
  SpecManagerZ7Lua(const SpecManagerZ7Lua&) = delete;
  SpecManagerZ7Lua& operator=(const SpecManagerZ7Lua&) = delete;

  // Empties the map and loads the 17 built-in definitions again (the owner's disconnect).
  void Reset();
  // Stores the definition for the form type, replacing one already stored.
  void AddSpecDef(const StrPtr& type, const StrPtr& definition);
  // Whether a definition is stored for the form type.
  bool HaveSpecDef(const StrPtr& type) const;
  // The definition stored for the form type, or null; valid until the map changes.
  const StrPtr* GetSpecDef(const StrPtr& type) const;

  // At a level above 2, InsertItem writes what it stores to standard error.
  void SetDebug(int level) { debug_ = level; }

  // Form text of the type to a new Lua table, pushed onto L; true then. False with e set and
  // nothing pushed when the definition or the text does not parse. A type without a definition
  // gives the failed message "No spec definition for <type> objects." (parse_spec puts
  // "Z7#parse_spec - " before it).
  bool StringToSpec(lua_State* L, const StrPtr& type, const StrPtr& form, Error* e);
  // The Lua table at tableIndex formatted as form text of the type into out (replaced). No
  // definition: the failed message "No specdef available. Cannot convert hash to a Quorvale form";
  // a definition that does not parse reports its error. The caller checks the argument is a table
  // and puts "Z7#format_spec - " before the formatted e.
  void SpecToString(lua_State* L, const StrPtr& type, int tableIndex, StrBuf* out, Error* e);
  // A tagged form record (its fields as variables) read by definition, formatted and parsed back
  // into a new Lua table, with the variables its "extraTag0", "extraTag1", ... name added by
  // InsertItem; pushed onto L, true then. False with nothing pushed when the definition or the form
  // does not parse (the reason is dropped).
  bool StrDictToSpec(lua_State* L, StrDict* record, const StrPtr& definition);
  // A new Lua table, pushed onto L, of every variable of the record in its order but "specdef",
  // "func" and "specFormatted", each stored by InsertItem.
  void StrDictToTable(lua_State* L, StrDict* record);
  // One variable of a record: views of its name and value.
  struct Entry {
    StrPtr name;
    StrPtr value;
  };
  // As StrDictToTable, of the count entries a record's variables were read into beforehand, in
  // their order. A name without an index is pushed through names (at its entry's place), which
  // saves making the same Lua string for every record.
  void EntriesToTable(lua_State* L, const Entry* entries, size_t count, luabind::TextCache* names);
  // Stores one variable into the table at index. A plain name goes under itself, or under itself
  // followed by "s" when the name is taken. A numbered name ("View0", "otherOpen0,1") goes into the
  // array (of arrays) under its base, at each number + 1; it goes under the whole name instead
  // when the base or an element on its path holds a value that is no table, or a number does not
  // fit a Lua integer once 1 is added.
  void InsertItem(lua_State* L, int tableIndex, const StrPtr& name, const StrPtr& value) const;
  // The longest tail of decimal digits and commas of the name into index and what precedes it
  // into base. A name without such a tail, or made of nothing else, is its own base with an
  // empty index.
  static void SplitKey(const StrPtr& name, StrBuf* base, StrBuf* index);

 private:
  // The definition parsed, from the last one kept or parsed now and kept; null with e set when it
  // does not parse. The forms of one command all come with the same definition.
  const SpecDefinition* Parsed(const StrPtr& definition, Error* e);
  // InsertItem; with names, a name without an index comes from it (namesTable: its Open index).
  void Insert(lua_State* L, int tableIndex, const StrPtr& name, const StrPtr& value,
              luabind::TextCache* names, int namesTable, int place) const;

  int debug_ = 0;
  // Form type -> definition, ordered by byte-wise comparison of the type.
  std::map<std::string, StrBuf, std::less<>> definitions_;
  std::unique_ptr<SpecDefinition> lastParsed_;
};
