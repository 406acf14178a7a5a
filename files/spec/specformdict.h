// SpecFormDict, the dictionary a form is read into when its fields are looked up by name again
// (written back as form text), and that a binding keeps its form definitions in: StrBufDict's
// behaviour with hashed lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/strbuf.h"
#include "support/strdict.h"

// Behaves as StrBufDict: storing never looks for the name (a second store of a name adds a second
// entry, lookups answer the first until it is dropped, iteration shows both), dropping moves the
// last entry into the dropped one's place, and names compare byte for byte up to their first NUL.
// Lookups go through a hash of the names instead of a scan from the first entry: a form's reading
// stores a few dozen entries and writing it back looks up two names per field and entry, which a
// scan makes quadratic. Entries and their text buffers are kept across RemoveAll, so a dictionary
// refilled form after form stops allocating. Not synchronised.
class SpecFormDict : public StrDict {
 public:
  SpecFormDict() = default;
  ~SpecFormDict() override;
  SpecFormDict(const SpecFormDict&) = delete;
  SpecFormDict& operator=(const SpecFormDict&) = delete;

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  void RemoveAll() override;
  int EntryCount() override { return used_; }

  // The value of entry i (0 to EntryCount() - 1), as EntryAt gives it. Like every value this
  // dictionary hands out, it stays where it is until its entry is dropped, moved by a drop or
  // stored over after a RemoveAll.
  const StrBuf& ValueAt(int i) const { return pairs_[static_cast<size_t>(i)]->value; }

 private:
  struct Pair {
    StrBuf name;
    StrBuf value;
    uint32_t hash = 0;
    uint32_t keyLength = 0;  // of the name up to its first NUL
  };

  // The slot of the first entry whose name (up to its first NUL) is the keyLength bytes at key,
  // their hash given, or of the empty slot where it would go.
  uint32_t Probe(const char* key, uint32_t keyLength, uint32_t hash) const;
  // Makes the slots anew for the entries used, with room for at least twice as many.
  void Rehash();

  // Each entry on its own, so a value looked up stays put while more are stored.
  std::vector<std::unique_ptr<Pair>> pairs_;  // pairs_[used_..] are spares
  int used_ = 0;
  // Open addressing: entry number + 1, or 0 for an empty slot; a power of two in size.
  std::vector<uint32_t> slots_;
};
