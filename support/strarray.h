// Lists of texts: StrArray owns its StrBufs and sorts them with or without regard to case;
// StrPtrArray holds copies of views (the unnamed arguments of a received message), never the texts.
#pragma once

#include <cstdint>

#include "support/strbuf.h"
#include "support/vvararray.h"

class Error;

// A VVarArray of StrBuf pointers ordered by their texts: with exactCase 0 ignoring ASCII case
// (StrPtr::CompareFolded), otherwise by exact unsigned byte order. Never deletes its items.
class StrVarArray : public VVarArray {
 public:
  explicit StrVarArray(int exactCase = 0) : exactCase_(exactCase) {}

  int CompareItems(const void* a, const void* b) override;
  void DestroyItem(void*) override {}

  void SetExactCase(int exactCase) { exactCase_ = exactCase; }

 private:
  int exactCase_;
};

// An ordered list of texts that it owns: every StrBuf is made by the array and deleted with it.
// Pointers returned by AddEmpty and At stay valid until the text is removed (RemoveAll or the
// destructor); sorting reorders the list, not the texts. Not synchronised.
class StrArray {
 public:
  StrArray();
  ~StrArray();
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;

  // Appends a new empty text and returns it for filling.
  StrBuf* AddEmpty();
  // Appends a copy of the text and returns it.
  StrBuf* Add(const StrPtr& text);
  // The i-th text, null outside 0 to Size() - 1.
  StrBuf* At(int i) const { return static_cast<StrBuf*>(array_->Get(i)); }
  int Size() const { return array_->Count(); }
  // Appends a copy of every text of the other, in order. Copying an array into itself doubles it.
  void CopyFrom(const StrArray& other);
  // Deletes every text; Size() becomes 0.
  void RemoveAll();
  // Sorts the whole list: with exact 0 ignoring ASCII case ('_' before letters), otherwise by exact
  // byte order (capitals before '_' before small letters). Texts equal under the order end up next
  // to each other in no particular order.
  void SortByCase(int exact);

 private:
  StrVarArray* array_;
};

// A growable array of views. It copies the pointer and length of each view, so the texts must stay
// unchanged for as long as the array is read. Not synchronised.
class StrPtrArray {
 public:
  // The largest number of views the array grows to; a larger reservation fails as out of memory.
  static constexpr int kMaxViews = 1 << 30;

  StrPtrArray() = default;
  ~StrPtrArray();
  StrPtrArray(const StrPtrArray&) = delete;
  StrPtrArray& operator=(const StrPtrArray&) = delete;

  // Makes room for at least n views. True at once when there is room already. When the memory
  // cannot be had, e (when given) receives MsgSupport::TooBig, the answer is false and the array is
  // unchanged.
  bool Reserve(int n, Error* e);
  // Appends a copy of the view, growing by half again plus 75 places when full. False, with e set
  // as for Reserve, when the array cannot grow.
  bool Add(const StrPtr& view, Error* e);
  // The i-th view, null outside 0 to Count() - 1.
  const StrPtr* Get(int i) const { return i >= 0 && i < count_ ? &items_[i] : nullptr; }
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  // Forgets every view; the room stays for reuse.
  void Clear() { count_ = 0; }

 private:
  StrPtr* items_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
};
