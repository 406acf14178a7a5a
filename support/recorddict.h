// RecordDict: an ordered dictionary of name/value pairs kept in one text buffer, emptied without
// giving its memory back, for records built and dropped many times over (tagged output).
#pragma once

#include <cstdint>
#include <vector>

#include "support/strdict.h"

// Values are kept in storing order, duplicates included; a lookup finds the first value stored
// under the name. Views handed out (by LookupValue and EntryAt) stay valid until the next store,
// drop or RemoveAll. Names and values are NUL-terminated in the buffer.
class RecordDict : public StrDict {
 public:
  RecordDict() = default;
  ~RecordDict() override;
  RecordDict(const RecordDict&) = delete;
  RecordDict& operator=(const RecordDict&) = delete;

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  // Removes every value stored under the name.
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  // Empties the record; the buffers are kept for the next one.
  void RemoveAll() override;
  int EntryCount() override { return static_cast<int>(entries_.size()); }

  // What the record holds for its pairs: their names and values with a NUL each, and an entry for
  // each pair; spare room in the buffers is not counted.
  size_t HeldBytes() const { return text_.Length() + entries_.size() * sizeof(Entry); }
  // What storing the pair adds to HeldBytes.
  static size_t CostOf(const StrPtr& name, const StrPtr& value) {
    return static_cast<size_t>(name.Length()) + value.Length() + 2 + sizeof(Entry);
  }

 private:
  // A pair is its name, a NUL, its value and a NUL in the buffer. Only the value's view is kept
  // (lookups hand it out); the name's is made when asked for, which keeps an entry at 24 bytes: a
  // record of many tiny variables costs little more than their text.
  struct Entry {
    StrPtr value;
    uint32_t nameOffset;
    uint32_t nameLength;
  };
  StrPtr NameOf(const Entry& e) const { return StrPtr(text_.Text() + e.nameOffset, e.nameLength); }
  bool HasName(const Entry& e, const StrPtr& name) const;
  // Points every entry's value at the buffer again after it moved.
  void Rebase();

  StrBuf text_;
  std::vector<Entry> entries_;
};
