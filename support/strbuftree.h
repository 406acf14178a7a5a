// StrBufTree and StrBufTreeIdx: dictionaries that keep their names in a balanced tree and allow
// several values per name; the second also remembers the order in which values were stored.
#pragma once

#include "support/strdict.h"
#include "support/vararray.h"
#include "support/vvartree.h"

// One name of a StrBufTree with its values (StrBuf pointers, owned, in storing order).
struct StrArrEntry {
  StrBuf key;
  VarArray values;

  StrBuf* ValueAt(int i) const { return static_cast<StrBuf*>(values.Get(i)); }
};

// The tree under StrBufTree: StrArrEntry elements in the exact unsigned byte order of their keys
// (up to the first NUL, as strcmp). Copying a probe copies its key and its list of value pointers
// (not the values); deleting an entry deletes its values too.
class StrArrVTree : public VVarTree {
 public:
  StrArrVTree() = default;
  ~StrArrVTree() override;

  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  // The key.
  void FormatElement(const void* element, StrBuf* out) override;
};

class StrTreeIterator;

// A multi-valued StrDict over a StrArrVTree; owns copies of every name and value.
//   - Names are ordered by exact byte order whatever the case mode ('B' before 'a').
//   - StoreValue appends a value to its name; LookupValue answers the first one stored.
//   - The iterator yields every value of every name, names in order; EntryAt(i) answers the i-th
//     name with its first value (walking i steps, so reading every entry by position is quadratic:
//     iterate instead). EntryCount counts names.
//   - DropValue removes a name with all its values.
// A store that cannot make its name's entry (out of memory) is dropped silently. Views handed out
// stay valid until the dictionary changes; a drop or RemoveAll ends a running iteration. Not
// synchronised.
class StrBufTree : public StrDict {
 public:
  StrBufTree();
  ~StrBufTree() override;
  StrBufTree(const StrBufTree&) = delete;
  StrBufTree& operator=(const StrBufTree&) = delete;

  StrDictIterator* OpenIterator() override;
  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  void RemoveAll() override;
  int EntryCount() override;

  // The entry of the name (exact), or null.
  StrArrEntry* FindEntry(const StrPtr& name);
  StrArrVTree* Tree() const { return tree_; }

 protected:
  // The store behind StoreValue: answers the entry that received the value, or null when none could
  // be made.
  StrArrEntry* StoreInTree(const StrPtr& name, const StrPtr& value);
  // Ends a running iteration; called before anything is removed.
  void EndIteration();

 private:
  StrArrVTree* tree_;
  StrTreeIterator* iterator_ = nullptr;
  // The probe that lookups and stores search with; kept so that its key buffer is reused.
  StrArrEntry probe_;
};

// Every value of every name of a StrBufTree, names in key order, values in storing order.
class StrTreeIterator : public StrDictIterator {
 public:
  explicit StrTreeIterator(StrBufTree* dict) : dict_(dict) { Rewind(); }
  bool Fetch(StrPtr* name, StrPtr* value) override;
  void Advance() override;
  void Rewind() override;
  // Past the last value.
  void End() { node_ = nullptr; }

 private:
  void SkipEmpty();

  VVarTreeNode* node_ = nullptr;
  StrBufTree* dict_;
  int index_ = 0;
};

// A StrBufTree that also keeps an index of every stored value in storing order, and reads and
// iterates in that order: EntryAt(i) is the i-th value stored with its name, EntryCount the number
// of values, and the iterator is the basic one over EntryAt. Dropping a name removes its values
// from the index and the tree together.
class StrBufTreeIdx : public StrBufTree {
 public:
  StrBufTreeIdx();
  ~StrBufTreeIdx() override;

  StrDictIterator* OpenIterator() override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DropValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  void RemoveAll() override;
  int EntryCount() override;

 private:
  struct IndexRecord {
    StrArrEntry* entry;
    StrBuf* value;
  };
  void FreeRecords();

  VarArray* order_;
};
