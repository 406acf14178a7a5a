// StrPtrDict: entries are heap records of two views, kept for reuse after RemoveAll and drops.
#include "support/strptrdict.h"

#include <cstring>

namespace {

// Names end at the first NUL or at their length, so "ab\0c" equals "ab".
bool SameName(const StrPtr& a, const StrPtr& b) {
  size_t la = strnlen(a.Text(), a.Length());
  size_t lb = strnlen(b.Text(), b.Length());
  return la == lb && std::memcmp(a.Text(), b.Text(), la) == 0;
}

}  // namespace

StrPtrDict::~StrPtrDict() {
  // Runs to allocated_, since spare records lie beyond used_.
  for (int i = 0; i < allocated_; ++i) delete PairAt(i);
}

int StrPtrDict::FindIndex(const StrPtr& name) const {
  for (int i = 0; i < used_; ++i)
    if (SameName(PairAt(i)->name, name)) return i;
  return -1;
}

const StrPtr* StrPtrDict::LookupValue(const StrPtr& name) {
  int i = FindIndex(name);
  return i < 0 ? nullptr : &PairAt(i)->value;
}

// Does not look for an existing name: a second entry is added, and FindIndex keeps returning the
// first. Only views are stored, so the text must outlive the entry.
void StrPtrDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (used_ == allocated_) {
    pairs_.Put(new Pair);
    ++allocated_;
  }
  Pair* p = PairAt(used_);
  p->name = name;
  p->value = value;
  ++used_;
}

void StrPtrDict::DropValue(const StrPtr& name) {
  int i = FindIndex(name);
  if (i < 0) return;
  int last = used_ - 1;
  if (i != last) {
    // The last entry takes the freed place, so order changes: dropping a from a, b, c leaves c, b,
    // with a's record spare at index 2.
    void* dropped = pairs_.ReplaceAt(i, pairs_.Get(last));
    pairs_.ReplaceAt(last, dropped);
  }
  --used_;
}

bool StrPtrDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  if (i < 0 || i >= used_) return false;
  Pair* p = PairAt(i);
  *name = p->name;
  *value = p->value;
  return true;
}
