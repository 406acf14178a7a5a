// StrBufDict: entries are heap records of two StrBufs, kept for reuse after RemoveAll and drops.
#include "support/strbufdict.h"

#include <cstring>

namespace {

// Equal byte for byte up to the first NUL of each (or its length, whichever comes first).
bool SameName(const StrPtr& a, const StrPtr& b) {
  size_t la = strnlen(a.Text(), a.Length());
  size_t lb = strnlen(b.Text(), b.Length());
  return la == lb && std::memcmp(a.Text(), b.Text(), la) == 0;
}

}  // namespace

StrBufDict::~StrBufDict() {
  for (int i = 0; i < allocated_; ++i) delete PairAt(i);
}

int StrBufDict::FindIndex(const StrPtr& name) const {
  for (int i = 0; i < used_; ++i)
    if (SameName(PairAt(i)->name, name)) return i;
  return -1;
}

const StrPtr* StrBufDict::LookupValue(const StrPtr& name) {
  int i = FindIndex(name);
  return i < 0 ? nullptr : &PairAt(i)->value;
}

void StrBufDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (used_ == allocated_) {
    pairs_.Put(new Pair);
    ++allocated_;
  }
  Pair* p = PairAt(used_);
  // The record's own texts are reused; a view that is the record's own text (a spare record whose
  // old value is stored again) is left as it is by Set.
  p->name.Set(name);
  p->value.Set(value);
  ++used_;
}

void StrBufDict::DropValue(const StrPtr& name) {
  int i = FindIndex(name);
  if (i < 0) return;
  // Exchange with the last used record so the dropped one's allocations wait for reuse.
  int last = used_ - 1;
  if (i != last) {
    void* dropped = pairs_.ReplaceAt(i, pairs_.Get(last));
    pairs_.ReplaceAt(last, dropped);
  }
  --used_;
}

bool StrBufDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  if (i < 0 || i >= used_) return false;
  Pair* p = PairAt(i);
  *name = p->name;
  *value = p->value;
  return true;
}

void StrBufDict::RemoveAll() { used_ = 0; }
