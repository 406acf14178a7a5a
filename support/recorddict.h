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

 private:
  struct Entry {
    uint32_t nameOffset;
    uint32_t valueOffset;
    StrPtr name;
    StrPtr value;
  };
  // Points every entry's views at the buffer again after it moved.
  void Rebase();

  StrBuf text_;
  std::vector<Entry> entries_;
};
