// ListDict, the record list that StrBufDict and StrPtrDict share: entries in storing order, lookups
// from the first entry up, drops that move the last entry into the gap, and records kept for reuse.
#pragma once

#include <cstring>

#include "support/strdict.h"
#include "support/vararray.h"

// Text is the type a record holds its name and value in: StrBuf to own copies, StrPtr to keep
// views. Storing assigns the given views to the record's texts, so a StrBuf record copies them
// (keeping its allocations from earlier use) and a StrPtr record keeps the views themselves.
//
// Storing never looks for the name: a second store of a name adds a second entry, lookups answer
// the first until it is dropped, and iteration shows both. Names compare byte for byte up to their
// first NUL (or their length, whichever comes first), whatever the case mode. Not synchronised.
template <typename Text>
class ListDict : public StrDict {
 public:
  ListDict() = default;
  ~ListDict() override {
    for (int i = 0; i < allocated_; ++i) delete PairAt(i);
  }
  ListDict(const ListDict&) = delete;
  ListDict& operator=(const ListDict&) = delete;

  const StrPtr* LookupValue(const StrPtr& name) override {
    int i = FindIndex(name);
    return i < 0 ? nullptr : &PairAt(i)->value;
  }

  void StoreValue(const StrPtr& name, const StrPtr& value) override {
    if (used_ == allocated_) {
      pairs_.Put(new Pair);
      ++allocated_;
    }
    Pair* p = PairAt(used_);
    // A view of the record's own old text (a spare record whose value is stored again) is left as
    // it is by StrBuf's assignment.
    p->name = name;
    p->value = value;
    ++used_;
  }

  void DropValue(const StrPtr& name) override {
    int i = FindIndex(name);
    if (i < 0) return;
    // Exchange with the last used record so the dropped one waits for reuse.
    int last = used_ - 1;
    if (i != last) {
      void* dropped = pairs_.ReplaceAt(i, pairs_.Get(last));
      pairs_.ReplaceAt(last, dropped);
    }
    --used_;
  }

  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    if (i < 0 || i >= used_) return false;
    Pair* p = PairAt(i);
    *name = p->name;
    *value = p->value;
    return true;
  }

  // used = 0; every record (and, for StrBuf records, its allocations) stays for reuse.
  void RemoveAll() override { used_ = 0; }
  int EntryCount() override { return used_; }

 private:
  struct Pair {
    Text name;
    Text value;
  };

  // Equal byte for byte up to the first NUL of each (or its length, whichever comes first).
  static bool SameName(const StrPtr& a, const StrPtr& b) {
    size_t la = strnlen(a.Text(), a.Length());
    size_t lb = strnlen(b.Text(), b.Length());
    return la == lb && std::memcmp(a.Text(), b.Text(), la) == 0;
  }

  Pair* PairAt(int i) const { return static_cast<Pair*>(pairs_.Get(i)); }

  int FindIndex(const StrPtr& name) const {
    for (int i = 0; i < used_; ++i)
      if (SameName(PairAt(i)->name, name)) return i;
    return -1;
  }

  VarArray pairs_;
  int allocated_ = 0;
  int used_ = 0;
};
