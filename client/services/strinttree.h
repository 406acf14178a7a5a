// StrIntTree and StrIntsTree: balanced trees from a text key to one int, and to a growing list of
// 64-bit values. The delta-transfer services use them to find a path's kept chunk map and every
// offset of a new file where one chunk belongs.
#pragma once

#include <cstdint>

#include "support/strbuf.h"
#include "support/vvartree.h"

// One element of a StrIntTree; the tree owns its copy of the key.
struct StrIntElement {
  StrBuf key;
  int value = 0;
};

// Keys ordered under the process-wide case mode. Not synchronised.
class StrIntTree : public VVarTree {
 public:
  ~StrIntTree() override;
  // Stores value under key, replacing what the key held. False (tree unchanged) when memory ran
  // out.
  bool Put(const StrPtr& key, int value);
  // The value under key, or null.
  const int* Get(const StrPtr& key);

  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};

// One element of a StrIntsTree: the values in the order appended.
class StrIntsElement {
 public:
  StrIntsElement() = default;
  ~StrIntsElement() { delete[] values_; }
  StrIntsElement(const StrIntsElement&) = delete;
  StrIntsElement& operator=(const StrIntsElement&) = delete;

  // Appends; the list starts with room for 4 and grows to half again its count when full.
  void Append(int64_t value);
  int Count() const { return count_; }
  int64_t At(int i) const { return values_[i]; }

  StrBuf key;

 private:
  int count_ = 0;
  int capacity_ = 0;
  int64_t* values_ = nullptr;
};

// Keys ordered byte by byte. Not synchronised.
class StrIntsTree : public VVarTree {
 public:
  ~StrIntsTree() override;
  // Appends value to the key's list, making the entry when it has none. False when memory ran out.
  bool Append(const StrPtr& key, int64_t value);
  // The key's element, or null.
  const StrIntsElement* Get(const StrPtr& key);

  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};
