// SpecFormDict: StrBufDict's entries with an open-addressing index over their names.
#include "files/spec/specformdict.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A name's hash and the length of the part that takes part in comparisons (up to its first NUL),
// in one pass: FNV-1a, as names are short and the table is sized to keep chains short.
uint32_t HashName(const StrPtr& name, uint32_t* keyLength) {
  uint32_t hash = 2166136261u;
  const auto* p = reinterpret_cast<const unsigned char*>(name.Text());
  const uint32_t n = name.Length();
  uint32_t i = 0;
  for (; i < n && p[i] != 0; ++i) hash = (hash ^ p[i]) * 16777619u;
  *keyLength = i;
  return hash;
}

constexpr uint32_t kFirstSlots = 64;

}  // namespace

SpecFormDict::~SpecFormDict() = default;

uint32_t SpecFormDict::Probe(const char* key, uint32_t keyLength, uint32_t hash) const {
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
    const uint32_t entry = slots_[at];
    if (entry == 0) return at;
    const Pair& pair = *pairs_[entry - 1];
    if (pair.hash == hash && pair.keyLength == keyLength &&
        std::memcmp(pair.name.Text(), key, keyLength) == 0) {
      return at;
    }
  }
}

void SpecFormDict::Rehash() {
  size_t size = slots_.empty() ? kFirstSlots : slots_.size();
  while (size < static_cast<size_t>(used_) * 2 + 2) size *= 2;
  slots_.assign(size, 0);
  // In storing order, so a name stored twice keeps its first entry in the slot.
  for (int i = 0; i < used_; ++i) {
    const Pair& pair = *pairs_[static_cast<size_t>(i)];
    const uint32_t at = Probe(pair.name.Text(), pair.keyLength, pair.hash);
    if (slots_[at] == 0) slots_[at] = static_cast<uint32_t>(i) + 1;
  }
}

const StrPtr* SpecFormDict::LookupValue(const StrPtr& name) {
  if (used_ == 0) return nullptr;
  uint32_t keyLength = 0;
  const uint32_t hash = HashName(name, &keyLength);
  const uint32_t entry = slots_[Probe(name.Text(), keyLength, hash)];
  return entry ? &pairs_[entry - 1]->value : nullptr;
}

void SpecFormDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (static_cast<size_t>(used_) == pairs_.size()) pairs_.push_back(std::make_unique<Pair>());
  Pair& pair = *pairs_[static_cast<size_t>(used_)];
  // A view of the spare entry's own old text is left as it is by StrBuf's assignment.
  pair.name = name;
  pair.value = value;
  pair.hash = HashName(pair.name, &pair.keyLength);
  ++used_;
  if (slots_.size() < static_cast<size_t>(used_) * 2) {
    Rehash();
    return;
  }
  const uint32_t at = Probe(pair.name.Text(), pair.keyLength, pair.hash);
  if (slots_[at] == 0) slots_[at] = static_cast<uint32_t>(used_);
}

void SpecFormDict::DropValue(const StrPtr& name) {
  if (used_ == 0) return;
  uint32_t keyLength = 0;
  const uint32_t hash = HashName(name, &keyLength);
  const uint32_t entry = slots_[Probe(name.Text(), keyLength, hash)];
  if (entry == 0) return;
  const size_t dropped = entry - 1;
  const size_t last = static_cast<size_t>(used_) - 1;
  if (dropped != last) std::swap(pairs_[dropped], pairs_[last]);
  --used_;
  // Rare (no form reading drops): the moved entry and any later one of the same name change
  // places, so the index is made again.
  Rehash();
}

bool SpecFormDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  if (i < 0 || i >= used_) return false;
  const Pair& pair = *pairs_[static_cast<size_t>(i)];
  *name = pair.name;
  *value = pair.value;
  return true;
}

void SpecFormDict::RemoveAll() {
  if (used_ == 0) return;
  used_ = 0;
  std::fill(slots_.begin(), slots_.end(), 0u);
}
