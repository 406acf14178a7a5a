// StrBufDict, the dictionary that owns copies of its names and values. Records are kept for reuse,
// so a dictionary refilled message after message stops allocating.
#pragma once

#include "support/strdict.h"
#include "support/vararray.h"

// Storing never looks for the name: a second store of a name adds a second entry, lookups answer
// the first until it is dropped, and iteration shows both. Dropping moves the last entry into the
// dropped one's place. Names compare byte for byte up to their first NUL.
class StrBufDict : public StrDict {
 public:
  StrBufDict() = default;
  ~StrBufDict() override;
  StrBufDict(const StrBufDict&) = delete;
  StrBufDict& operator=(const StrBufDict&) = delete;

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  // used = 0; every record and its allocations stay.
  void RemoveAll() override;
  int EntryCount() override { return used_; }

 private:
  struct Pair {
    StrBuf name;
    StrBuf value;
  };
  Pair* PairAt(int i) const { return static_cast<Pair*>(pairs_.Get(i)); }
  int FindIndex(const StrPtr& name) const;

  VarArray pairs_;
  int allocated_ = 0;
  int used_ = 0;
};
