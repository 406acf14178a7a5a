// StrPtrDict, the dictionary of views into texts owned elsewhere, so a received message can be read
// without copying a byte.
#pragma once

#include "support/strdict.h"
#include "support/vararray.h"

// Behaves as StrBufDict but copies only the views: the texts must stay unchanged for as long as the
// dictionary is read. The destructor frees its records, never the texts.
class StrPtrDict : public StrDict {
 public:
  StrPtrDict() = default;
  ~StrPtrDict() override;
  StrPtrDict(const StrPtrDict&) = delete;
  StrPtrDict& operator=(const StrPtrDict&) = delete;

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  void RemoveAll() override { used_ = 0; }
  int EntryCount() override { return used_; }

 private:
  struct Pair {
    StrPtr name;
    StrPtr value;
  };
  Pair* PairAt(int i) const { return static_cast<Pair*>(pairs_.Get(i)); }
  int FindIndex(const StrPtr& name) const;

  VarArray pairs_;
  int allocated_ = 0;
  int used_ = 0;
};
