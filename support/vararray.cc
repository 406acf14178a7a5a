// VarArray growth and removal; the elements are only ever moved, never freed.
#include "support/vararray.h"

#include <cstring>
#include <new>

#include "support/debug.h"

namespace {
constexpr int kMaxCapacity = 1 << 30;
}  // namespace

VarArray::~VarArray() {
  if (DebugOn(kDebugRecords, 4)) DebugOut::Printf("~VarArray %d/%d\n", count_, capacity_);
  delete[] items_;
}

VarArray& VarArray::operator=(VarArray&& other) noexcept {
  if (this != &other) {
    // The self check above matters here: a self-move would free the table still in use. After the
    // exchanges other is empty, so its destructor deletes null.
    delete[] items_;
    capacity_ = std::exchange(other.capacity_, 0);
    count_ = std::exchange(other.count_, 0);
    items_ = std::exchange(other.items_, nullptr);
  }
  return *this;
}

void** VarArray::NewSlotGrowing() {
  // 64-bit arithmetic so a huge capacity is refused rather than wrapping.
  long long grown = (static_cast<long long>(capacity_) * 3 + 150) / 2;
  if (grown >= kMaxCapacity) throw std::bad_alloc();
  int new_capacity = static_cast<int>(grown);
  // Allocated before any member changes, so if new throws the array keeps its old table and count.
  void** table = new void*[new_capacity];
  // The first growth starts from a null table, which memcpy must not be given even for zero bytes.
  if (count_ > 0) std::memcpy(table, items_, sizeof(void*) * static_cast<size_t>(count_));
  delete[] items_;
  items_ = table;
  capacity_ = new_capacity;
  if (DebugOn(kDebugRecords, 5)) DebugOut::Printf("VarArray extend %d\n", capacity_);
  return &items_[count_++];
}

void VarArray::RemoveAt(int i) {
  if (i < 0 || i >= count_) return;
  // The two ranges overlap, hence memmove; removing the last item moves zero bytes.
  std::memmove(items_ + i, items_ + i + 1, sizeof(void*) * static_cast<size_t>(count_ - i - 1));
  --count_;
}

void* VarArray::ReplaceAt(int i, void* p) {
  if (i < 0 || i >= count_) return nullptr;
  void* old = items_[i];
  items_[i] = p;
  return old;
}
