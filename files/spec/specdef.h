// Form layouts: the definition string the server describes a form type with, its parsed fields,
// and the reading of form text into a SpecData store and the writing of a store back as form text.
#pragma once

#include <cstdint>
#include <vector>

#include "support/strbuf.h"

class Error;
class SpecData;

// Value kinds. wlist and llist are the list types, text and bulk the block types, and word, wlist
// and select the word types (their values are split into words by the default SpecData line
// operations).
enum SpecFieldType : int {
  kSpecTypeWord = 0,
  kSpecTypeWlist = 1,
  kSpecTypeSelect = 2,
  kSpecTypeLine = 3,
  kSpecTypeLlist = 4,
  kSpecTypeDate = 5,
  kSpecTypeText = 6,
  kSpecTypeBulk = 7,
};

// Presence rules. required, key and empty are needed in a validated form; default and empty are
// formatted even without a value.
enum SpecFieldOpt : int {
  kSpecOptOptional = 0,
  kSpecOptDefault = 1,
  kSpecOptRequired = 2,
  kSpecOptOnce = 3,
  kSpecOptAlways = 4,
  kSpecOptKey = 5,
  kSpecOptEmpty = 6,
};

// Display styles; only kSpecFmtComment changes anything here (the comment marker in lists).
enum SpecFieldFmt : int {
  kSpecFmtNormal = 0,
  kSpecFmtLeft = 1,
  kSpecFmtRight = 2,
  kSpecFmtIndent = 3,
  kSpecFmtComment = 4,
};

// The "open" attribute.
enum SpecFieldOpen : int {
  kSpecOpenNone = 0,
  kSpecOpenIsolate = 1,
  kSpecOpenPropagate = 2,
};

// A position in a definition string: the text still to read and its length.
struct SpecDefCursor {
  const char* text;
  uint32_t remaining;
};

// One field of a form layout. The members are plain data that the users of a definition read;
// fixed, pre, len, open and seq are attributes nothing in this library acts on.
struct SpecField {
  int type = kSpecTypeWord;
  StrBuf tag;
  StrBuf fixed;
  StrBuf pre;
  // The allowed values of a select field, joined by "/".
  StrBuf val;
  int32_t code = 0;
  int8_t words = 1;
  uint16_t len = 0;
  int opt = kSpecOptOptional;
  int open = kSpecOpenNone;
  // Largest number of words; 0 means the same as words.
  int8_t maxwords = 0;
  int fmt = kSpecFmtNormal;
  int32_t seq = 0;
  // Index of the field in its definition; selects its counter while a form is read.
  int32_t position = 0;

  bool IsListType() const { return type == kSpecTypeWlist || type == kSpecTypeLlist; }
  bool IsBlockType() const { return type == kSpecTypeText || type == kSpecTypeBulk; }
  bool IsWordType() const {
    return type == kSpecTypeWord || type == kSpecTypeWlist || type == kSpecTypeSelect;
  }

  // Reads one field definition ('Tag;key:value;flag;...;;') at the cursor and moves the cursor
  // past it; code is first set to position. An unknown type, opt or open value is reported into e
  // (the rest of the field is still read); an unknown key or fmt value is ignored.
  void Parse(SpecDefCursor* cursor, Error* e);
  // 1 when the value is allowed. A field that is not a select field, or has no val, allows every
  // value; otherwise the value must equal one of val's "/"-separated alternatives ignoring ASCII
  // case, and is then replaced by the alternative as the definition spells it.
  int CheckSelectValue(StrBuf* value) const;

  // The names the definition string uses, or null outside the table.
  static const char* TypeName(int type);
  static const char* OptName(int opt);
};

// A parsed definition string and the form operations over it. Not copyable; belongs to one thread
// at a time.
class SpecDefinition {
 public:
  // Copies the definition and parses one field after another until the text is used up or e
  // holds a warning or worse; a field that caused an error stays, later fields are not read. The
  // comment text heads every Format output and is not copied: it must outlive this object.
  SpecDefinition(const StrPtr& definition, const StrPtr& comment, Error* e);
  ~SpecDefinition();
  SpecDefinition(const SpecDefinition&) = delete;
  SpecDefinition& operator=(const SpecDefinition&) = delete;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // The i-th field in definition order; null outside 0 to FieldCount() - 1.
  SpecField* FieldAt(int i);
  const SpecField* FieldAt(int i) const;
  // The first field whose tag equals the name ignoring ASCII case, or null.
  const SpecField* FindField(const StrPtr& tag) const;
  const StrBuf& Definition() const { return definition_; }

  // Reads form text into data. Stops at the first error, which is followed by "Error detected at
  // line %line%." naming the line the reader stood on. With validate, select values are checked
  // against their val lists and, after a clean read, every required, key and empty field must
  // have been present.
  //
  // Nothing reaches data unless the whole form is accepted: values and comments are collected
  // first, each value offered to SpecData::CheckLine, and only then stored. A store whose SetLine
  // can refuse a line must refuse it in CheckLine too, or a refusal leaves the lines before it
  // stored.
  void Parse(const StrPtr& text, SpecData* data, Error* e, int validate) const;
  // Replaces out with the form text of data's values: the comment text, then each field that has
  // a value (or whose opt is default or empty), separated by blank lines. Never fails.
  void Format(SpecData* data, StrBuf* out) const;

 private:
  StrPtr comment_;
  std::vector<SpecField> fields_;
  StrBuf definition_;
};
