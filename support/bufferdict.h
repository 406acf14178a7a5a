// BufferDict, a fixed dictionary of at most 20 entries whose names and values share one text
// buffer; it holds the variables of an Error without an allocation per variable.
#pragma once

#include <cstdint>

#include "support/strdict.h"

// Entries record offsets into the text, so they stay valid when the text grows. Storing into a full
// dictionary replaces its 20th entry (the replaced texts stay in the buffer until RemoveAll).
// Dropping removes only the last entry, and only when the name matches it. A lookup returns the
// dictionary's one result view: the next lookup overwrites it, and a store may move the text it
// points at.
class BufferDict : public StrDict {
 public:
  static constexpr int kMaxEntries = 20;

  BufferDict() = default;
  ~BufferDict() override;
  BufferDict(const BufferDict& other);
  BufferDict& operator=(const BufferDict& other);

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  // count = 0 and the text emptied; the allocation stays.
  void RemoveAll() override;
  int EntryCount() override { return count_; }

 private:
  struct Entry {
    uint32_t nameOffset;
    uint32_t nameLength;
    uint32_t valueOffset;
    uint32_t valueLength;
  };
  StrPtr NameOf(const Entry& e) const { return StrPtr(text_.Text() + e.nameOffset, e.nameLength); }
  StrPtr ValueOf(const Entry& e) const {
    return StrPtr(text_.Text() + e.valueOffset, e.valueLength);
  }

  StrPtr result_;
  int count_ = 0;
  Entry entries_[kMaxEntries] = {};
  StrBuf text_;
};
