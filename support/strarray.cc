// StrArray, StrVarArray and StrPtrArray: owned texts with a case-aware sort, and growable views.
#include "support/strarray.h"

#include <cstring>
#include <memory>
#include <new>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"

// Keeps lists of owned texts and growable tables of views. StrArray stores raw StrBuf pointers in
// a StrVarArray whose DestroyItem does nothing, so RemoveAll must delete the texts before it
// clears the pointers. SortByCase sets the flag that CompareItems reads during the sort. A full
// StrPtrArray grows through Reserve, which replaces the old table only once the new one exists.
int StrVarArray::CompareItems(const void* a, const void* b) {
  const StrBuf* x = static_cast<const StrBuf*>(a);
  const StrBuf* y = static_cast<const StrBuf*>(b);
  if (exactCase_ == 0) return x->CompareFolded(*y);
  int r = std::strcmp(x->Text(), y->Text());
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

StrArray::StrArray() : array_(new StrVarArray(0)) {}

StrArray::~StrArray() {
  RemoveAll();
  delete array_;
}

StrBuf* StrArray::AddEmpty() {
  auto text = std::make_unique<StrBuf>();
  array_->Put(text.get());
  return text.release();
}

StrBuf* StrArray::Add(const StrPtr& text) {
  auto copy = std::make_unique<StrBuf>(text);
  array_->Put(copy.get());
  return copy.release();
}

void StrArray::CopyFrom(const StrArray& other) {
  // The count is fixed before the first Add: when other is this list, Size() grows with each pass
  // and the loop would never end.
  const int n = other.Size();
  for (int i = 0; i < n; ++i) Add(*other.At(i));
}

void StrArray::RemoveAll() {
  for (int i = 0; i < array_->Count(); ++i) delete static_cast<StrBuf*>(array_->Get(i));
  array_->Clear();
}

void StrArray::SortByCase(int exact) {
  array_->SetExactCase(exact);
  array_->Sort();
}

StrPtrArray::~StrPtrArray() { delete[] items_; }

bool StrPtrArray::Reserve(int n, Error* e) {
  if (capacity_ >= n) return true;
  StrPtr* table = n <= kMaxViews ? new (std::nothrow) StrPtr[static_cast<size_t>(n)] : nullptr;
  if (!table) {
    if (e) e->Set(MsgSupport::TooBig);
    return false;
  }
  for (int i = 0; i < count_; ++i) table[i] = items_[i];
  delete[] items_;
  items_ = table;
  capacity_ = n;
  if (DebugOn(kDebugRecords, 5)) DebugOut::Printf("StrPtrArray extend %d\n", n);
  return true;
}

bool StrPtrArray::Add(const StrPtr& view, Error* e) {
  if (count_ == capacity_) {
    // 64-bit so that a huge capacity is refused rather than wrapped.
    long long grown = (static_cast<long long>(capacity_) * 3 + 150) / 2;
    // Capacity 0 grows to 75, and 75 to (225 + 150) / 2 = 187. Past the limit, kMaxViews + 1 makes
    // Reserve fail and report.
    if (!Reserve(grown > kMaxViews ? kMaxViews + 1 : static_cast<int>(grown), e)) return false;
  }
  items_[count_++] = view;
  return true;
}
