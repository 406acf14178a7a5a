// StrIntTree and StrIntsTree.
#include "client/services/strinttree.h"

#include <algorithm>
#include <cstring>

// --- StrIntTree

StrIntTree::~StrIntTree() { RemoveAll(); }

// The probe lives on the stack and only carries the key and value into Insert; the element the
// tree keeps is a heap copy made by CopyElement.
bool StrIntTree::Put(const StrPtr& key, int value) {
  StrIntElement probe;
  probe.key.Set(key);
  probe.value = value;
  return Insert(&probe, nullptr) != nullptr;
}

// The lookup compares whole elements, so the key is wrapped in a probe first. The result points
// into the stored element and must not be used after DeleteElement frees it.
const int* StrIntTree::Get(const StrPtr& key) {
  StrIntElement probe;
  probe.key.Set(key);
  auto* found = static_cast<StrIntElement*>(FindElement(&probe));
  return found ? &found->value : nullptr;
}

int StrIntTree::CompareElements(const void* a, const void* b) {
  return static_cast<const StrIntElement*>(a)->key.CompareByCaseMode(
      static_cast<const StrIntElement*>(b)->key);
}

void* StrIntTree::CopyElement(void* probe) {
  const auto* from = static_cast<const StrIntElement*>(probe);
  auto* copy = new StrIntElement;
  copy->key.Set(from->key);
  copy->value = from->value;
  return copy;
}

void StrIntTree::DeleteElement(void* element) { delete static_cast<StrIntElement*>(element); }

void StrIntTree::FormatElement(const void* element, StrBuf* out) {
  const auto* e = static_cast<const StrIntElement*>(element);
  out->Append(e->key);
  out->Append(" ");
  out->AppendInt64(e->value);
}

// --- StrIntsTree

void StrIntsElement::Append(int64_t value) {
  if (count_ == capacity_) {
    // Integer growth by half: 4, 6, 9, 13, 19, 28, 42. The count_ + 1 floor guarantees room for
    // the new value even where halving rounds down to no growth.
    const int grown = capacity_ == 0 ? 4 : std::max(count_ * 3 / 2, count_ + 1);
    auto* values = new int64_t[grown];
    // With no values yet, values_ is still null, so there is nothing to copy.
    if (count_) std::memcpy(values, values_, sizeof(int64_t) * count_);
    delete[] values_;
    values_ = values;
    capacity_ = grown;
  }
  values_[count_++] = value;
}

// The tree is emptied here because, once this destructor ends, a virtual call no longer reaches
// this class's DeleteElement.
StrIntsTree::~StrIntsTree() { RemoveAll(); }

bool StrIntsTree::Append(const StrPtr& key, int64_t value) {
  StrIntsElement probe;
  probe.key.Set(key);
  auto* stored = static_cast<StrIntsElement*>(FindElement(&probe));
  // The probe goes in with an empty list; the value is then appended to the stored element, so new
  // and existing keys share one path.
  if (!stored) stored = static_cast<StrIntsElement*>(Insert(&probe, nullptr));
  if (!stored) return false;
  stored->Append(value);
  return true;
}

const StrIntsElement* StrIntsTree::Get(const StrPtr& key) {
  StrIntsElement probe;
  probe.key.Set(key);
  return static_cast<const StrIntsElement*>(FindElement(&probe));
}

// The common prefix decides first, then the shorter key sorts first: "ab" comes before "abc".
// Lengths are compared, not subtracted, because they are unsigned.
int StrIntsTree::CompareElements(const void* a, const void* b) {
  const StrBuf& x = static_cast<const StrIntsElement*>(a)->key;
  const StrBuf& y = static_cast<const StrIntsElement*>(b)->key;
  const uint32_t n = std::min(x.Length(), y.Length());
  const int c = n ? std::memcmp(x.Text(), y.Text(), n) : 0;
  if (c) return c;
  return x.Length() < y.Length() ? -1 : x.Length() > y.Length() ? 1 : 0;
}

void* StrIntsTree::CopyElement(void* probe) {
  const auto* from = static_cast<const StrIntsElement*>(probe);
  auto* copy = new StrIntsElement;
  copy->key.Set(from->key);
  // Appending one by one gives the copy an array of its own, so each element can free its values
  // independently.
  for (int i = 0; i < from->Count(); ++i) copy->Append(from->At(i));
  return copy;
}

void StrIntsTree::DeleteElement(void* element) { delete static_cast<StrIntsElement*>(element); }

void StrIntsTree::FormatElement(const void* element, StrBuf* out) {
  const auto* e = static_cast<const StrIntsElement*>(element);
  out->Append(e->key);
  for (int i = 0; i < e->Count(); ++i) {
    out->Append(" ");
    out->AppendInt64(e->At(i));
  }
}
