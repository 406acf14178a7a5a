// The stores form values are read into and written from: the abstract SpecData with its default
// splitting of lines into words and joining of words into lines, and SpecDataTable over a
// dictionary.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
class StrDict;
struct SpecField;

// The interface SpecDefinition::Parse writes a form's values through and SpecDefinition::Format
// reads them back through. A value is addressed by its field and an entry index from 0.
//
// A store either overrides the line operations (GetLine, SetLine, SetComment) or works with words
// and overrides Get, Set and Comment, which the default line operations call. A value returned by
// GetLine, and the word array, stay valid until the next call on the same store. Belongs to one
// thread at a time.
class SpecData {
 public:
  // At most 10 words and the terminating null.
  static constexpr int kMaxWords = 10;

  SpecData() = default;
  virtual ~SpecData();
  SpecData(const SpecData&) = delete;
  SpecData& operator=(const SpecData&) = delete;

  // The value line of the entry, or null when there is none; *comment becomes the entry's comment
  // without its leading '#' characters, or null. The default asks Get for the words and, for the
  // word types, joins them: n words, n being maxwords when it is set and word maxwords - 1 is
  // present, else words; the line is empty when one of them is missing; a word that is empty or
  // holds white space or '#' is written in double quotes. Other types take word 0.
  virtual const StrPtr* GetLine(const SpecField* field, int index, const char** comment);
  // Stores a value line. The default splits the line of a word type into words (blank-separated;
  // a word opening with '"' runs to the next '"'; words after the tenth are ignored), refuses a
  // count below words or above maxwords (words when maxwords is 0) with "Wrong number of words for
  // field '%field%'." and stores nothing then; otherwise, and for other types with the line as its
  // one word, calls Set.
  virtual void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e);
  // Stores a "##" comment as the form gave it. ownLine is 1 for a comment on a line of its own (or
  // on the tag's line), 0 for one that followed the previous entry on its line; a store that
  // keeps comments needs it to place them. The default hands {comment, null} to Comment.
  virtual void SetComment(const SpecField* field, int index, const StrPtr& comment, int ownLine,
                          Error* e);
  // The words of an entry into words (null-terminated, at most kMaxWords) and its comment; 0 when
  // there is no such entry. A store that keeps the default GetLine must override it: the default
  // is an internal error that reports "SpecData::Get called!" and ends the process.
  virtual int Get(const SpecField* field, int index, const char** words, const char** comment);
  // Stores the words of an entry. The default adds "SpecData::Set called!" to e.
  virtual void Set(const SpecField* field, int index, const char** words, Error* e);
  // Stores a comment as a one-word array. The default drops it.
  virtual void Comment(const SpecField* field, int index, const char** words);
  // Whether SetLine would refuse the line, reported into e the same way, without storing anything.
  // Parse offers every value here before it stores the first, so that a refused form leaves the
  // store untouched. The default makes the word-count test of the default SetLine; a store that
  // overrides SetLine overrides this to match.
  virtual void CheckLine(const SpecField* field, int index, const StrPtr& line, Error* e);

  // Records a value of a field the definition lacks in dict (the store is not touched): with an
  // index of 0 or more, "extraTag" + index = name and "extraTagType" + index = type; then name =
  // value, numbers as decimal text.
  virtual void SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           int64_t value);
  virtual void SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           int value);
  virtual void SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           unsigned value);
  virtual void SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           unsigned char value);
  virtual void SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           const StrPtr& value);
  // The most entries a list may hold in any store.
  virtual int MaxEntries() { return 99999; }

 protected:
  // Splits line into words_ (through line_) and returns the count; words_[count] is null.
  int SplitWords(const StrPtr& line);
  // The word-count test of the default SetLine, for a split of count words.
  static bool CountAllowed(const SpecField* field, int count, Error* e);

  StrBuf line_;
  const char* words_[kMaxWords + 1] = {};
};

// A store over a dictionary. Entry names for a field View: View for the value of a field that is
// not a list type, View0, View1, ... for list entries; ViewComment and ViewComment0, ... for their
// comments, kept as the form gave them ("##" included). No word splitting or joining takes place.
class SpecDataTable : public SpecData {
 public:
  // Stores into dict; with null, into a StrBufTree of its own.
  explicit SpecDataTable(StrDict* dict = nullptr);
  ~SpecDataTable() override;

  // The value under the entry's name (null when none), and its comment when one is stored and not
  // empty, with its leading '#' characters skipped.
  const StrPtr* GetLine(const SpecField* field, int index, const char** comment) override;
  // Stores the line under the entry's name.
  void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;
  // Stores the comment under the comment name of the entry (ownLine) or of the entry before it,
  // and for a list an empty value under the entry's name so that the comment keeps its place.
  void SetComment(const SpecField* field, int index, const StrPtr& comment, int ownLine,
                  Error* e) override;
  // Accepts every line, like SetLine.
  void CheckLine(const SpecField* field, int index, const StrPtr& line, Error* e) override;

  // The dictionary the values are kept in: the caller's, or the table's own.
  StrDict* Dict() const { return dict_; }

 private:
  StrDict* dict_;
  bool ownsDict_;
  const StrPtr empty_;
};
