// StrBufTree, its iterator and StrBufTreeIdx: multi-valued dictionaries over a StrArrVTree.
#include "support/strbuftree.h"

#include <cstring>
#include <memory>

#include "support/error.h"

// --- StrArrVTree

StrArrVTree::~StrArrVTree() { RemoveAll(); }

int StrArrVTree::CompareElements(const void* a, const void* b) {
  // strcmp may answer any magnitude; only its sign is kept, so "B" (66) against "a" (97) gives -1.
  int r = std::strcmp(static_cast<const StrArrEntry*>(a)->key.Text(),
                      static_cast<const StrArrEntry*>(b)->key.Text());
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void* StrArrVTree::CopyElement(void* probe) {
  const StrArrEntry* from = static_cast<const StrArrEntry*>(probe);
  auto entry = std::make_unique<StrArrEntry>();
  entry->key.Set(from->key);
  // Only pointers are copied, so the values now belong to the new entry, and the probe's owner
  // must not delete them too.
  for (int i = 0; i < from->values.Count(); ++i) entry->values.Put(from->values.Get(i));
  return entry.release();
}

void StrArrVTree::DeleteElement(void* element) {
  StrArrEntry* entry = static_cast<StrArrEntry*>(element);
  // The list holds untyped pointers, so each value is deleted through ValueAt, as a StrBuf, before
  // the entry goes.
  for (int i = 0; i < entry->values.Count(); ++i) delete entry->ValueAt(i);
  delete entry;
}

void StrArrVTree::FormatElement(const void* element, StrBuf* out) {
  out->Set(static_cast<const StrArrEntry*>(element)->key);
}

// --- StrBufTree

StrBufTree::StrBufTree() : tree_(new StrArrVTree) {}

StrBufTree::~StrBufTree() {
  delete iterator_;
  delete tree_;
}

// There is one iterator per dictionary: opening it again restarts a walk already under way, so
// loops over the same dictionary cannot be nested.
StrDictIterator* StrBufTree::OpenIterator() {
  if (!iterator_) {
    iterator_ = new StrTreeIterator(this);
  } else {
    iterator_->Rewind();
  }
  return iterator_;
}

StrArrEntry* StrBufTree::FindEntry(const StrPtr& name) {
  // A copy, so the comparison stops at a NUL that is really there whatever view it was given.
  probe_.key.Set(name);
  return static_cast<StrArrEntry*>(tree_->FindElement(&probe_));
}

// Null means an unknown name or an entry left without values; otherwise the answer is the
// dictionary's own StrBuf, not a copy.
const StrPtr* StrBufTree::LookupValue(const StrPtr& name) {
  StrArrEntry* entry = FindEntry(name);
  return entry ? entry->ValueAt(0) : nullptr;
}

StrArrEntry* StrBufTree::StoreInTree(const StrPtr& name, const StrPtr& value) {
  StrArrEntry* entry = FindEntry(name);
  if (!entry) {
    // FindEntry has just put the name in probe_, whose value list stays empty, so the inserted
    // copy starts with no values.
    entry = static_cast<StrArrEntry*>(tree_->Insert(&probe_, nullptr));
    if (!entry) return nullptr;
  }
  // The copy is held by the smart pointer until the list has taken it, so a throwing Put does not
  // leak it.
  auto copy = std::make_unique<StrBuf>(value);
  entry->values.Put(copy.get());
  copy.release();
  return entry;
}

void StrBufTree::StoreValue(const StrPtr& name, const StrPtr& value) { StoreInTree(name, value); }

void StrBufTree::DropValue(const StrPtr& name) {
  if (!FindEntry(name)) return;
  // Comes after the lookup, so dropping an unknown name leaves a running iteration alone.
  EndIteration();
  // Removes by probe_, not by name, which may be a view of the very key being freed.
  tree_->RemoveElement(&probe_);
}

bool StrBufTree::EntryAt(int i, StrPtr* name, StrPtr* value) {
  // Without this test a negative position would skip the loop and answer the first name.
  if (i < 0) return false;
  VVarTreeNode* node = tree_->FirstNode();
  for (; node && i > 0; --i) node = VVarTree::SuccessorOf(node);
  if (!node) return false;
  const StrArrEntry* entry = static_cast<const StrArrEntry*>(node->Element());
  *name = entry->key;
  const StrBuf* first = entry->ValueAt(0);
  *value = first ? StrPtr(*first) : StrPtr();
  return true;
}

void StrBufTree::RemoveAll() {
  EndIteration();
  tree_->RemoveAll();
}

int StrBufTree::EntryCount() { return tree_->Count(); }

void StrBufTree::EndIteration() {
  if (iterator_) iterator_->End();
}

// --- StrTreeIterator

void StrTreeIterator::SkipEmpty() {
  // An entry whose value could not be stored holds none; the walk passes over it.
  while (node_ && static_cast<const StrArrEntry*>(node_->Element())->values.Count() == 0) {
    node_ = VVarTree::SuccessorOf(node_);
  }
}

void StrTreeIterator::Rewind() {
  node_ = dict_->Tree()->FirstNode();
  index_ = 0;
  SkipEmpty();
}

// Does not move, so repeated calls answer the same pair; at the end the outputs are left
// untouched.
bool StrTreeIterator::Fetch(StrPtr* name, StrPtr* value) {
  if (!node_) return false;
  const StrArrEntry* entry = static_cast<const StrArrEntry*>(node_->Element());
  const StrBuf* v = entry->ValueAt(index_);
  if (!v) return false;
  *name = entry->key;
  *value = *v;
  return true;
}

void StrTreeIterator::Advance() {
  if (!node_) return;
  const StrArrEntry* entry = static_cast<const StrArrEntry*>(node_->Element());
  // With values "1" and "3", the first call moves the index to 1 and stays; the second reaches 2
  // and goes to the next name.
  if (++index_ < entry->values.Count()) return;
  node_ = VVarTree::SuccessorOf(node_);
  index_ = 0;
  SkipEmpty();
}

// --- StrBufTreeIdx

StrBufTreeIdx::StrBufTreeIdx() : order_(new VarArray) {}

StrBufTreeIdx::~StrBufTreeIdx() {
  FreeRecords();
  delete order_;
}

// The inherited iterator would walk the tree in key order; the basic one reads through EntryAt,
// hence in storing order.
StrDictIterator* StrBufTreeIdx::OpenIterator() { return StrDict::OpenIterator(); }

// Frees the records only; the entries and values they point to belong to the tree.
void StrBufTreeIdx::FreeRecords() {
  for (int i = 0; i < order_->Count(); ++i) delete static_cast<IndexRecord*>(order_->Get(i));
  order_->Clear();
}

void StrBufTreeIdx::StoreValue(const StrPtr& name, const StrPtr& value) {
  StrArrEntry* entry = StoreInTree(name, value);
  if (!entry) return;
  auto record =
      std::make_unique<IndexRecord>(IndexRecord{entry, entry->ValueAt(entry->values.Count() - 1)});
  order_->Put(record.get());
  record.release();
}

void StrBufTreeIdx::DropValue(const StrPtr& name) {
  StrArrEntry* entry = FindEntry(name);
  if (!entry) return;
  // Only the records of this very entry go: matching names under the case mode instead would drop
  // from the index values whose names stay in the tree, so lookups and iteration would disagree.
  int kept = 0;
  // Compacts in place: kept never passes i, so no unread record is overwritten. Dropping "b" from
  // b, a, b moves a to slot 0 and leaves a count of 1.
  for (int i = 0; i < order_->Count(); ++i) {
    IndexRecord* record = static_cast<IndexRecord*>(order_->Get(i));
    if (record->entry == entry) {
      delete record;
    } else {
      order_->ReplaceAt(kept++, record);
    }
  }
  order_->SetCount(kept);
  StrBufTree::DropValue(name);
}

bool StrBufTreeIdx::EntryAt(int i, StrPtr* name, StrPtr* value) {
  const IndexRecord* record = static_cast<const IndexRecord*>(order_->Get(i));
  if (!record) return false;
  *name = record->entry->key;
  *value = *record->value;
  return true;
}

void StrBufTreeIdx::RemoveAll() {
  // Index and tree are emptied together, since a record left behind would point to a deleted
  // entry.
  FreeRecords();
  StrBufTree::RemoveAll();
}

int StrBufTreeIdx::EntryCount() { return order_->Count(); }
