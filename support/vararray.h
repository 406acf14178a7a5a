// VarArray: the growable array of untyped pointers under the dictionaries and trees. It never owns
// what it points at; its holder creates and deletes the elements.
#pragma once

#include <utility>

class VarArray {
 public:
  VarArray() = default;
  // Frees only the table, never the elements.
  ~VarArray();
  VarArray(const VarArray&) = delete;
  VarArray& operator=(const VarArray&) = delete;
  VarArray(VarArray&& other) noexcept
      : capacity_(std::exchange(other.capacity_, 0)),
        count_(std::exchange(other.count_, 0)),
        items_(std::exchange(other.items_, nullptr)) {}
  VarArray& operator=(VarArray&& other) noexcept;

  // Appends one slot and returns its address for the caller to fill. When the table is full it
  // grows to (capacity + 50) * 3 / 2 slots: 75, 187, 355, 607, ... A capacity of 2^30 or more is
  // refused with std::bad_alloc.
  void** NewSlot() {
    if (count_ < capacity_) return &items_[count_++];
    return NewSlotGrowing();
  }
  // Shorthand for *NewSlot() = p.
  void Put(void* p) { *NewSlot() = p; }

  // Element i, or null when i is outside 0 to count - 1.
  void* Get(int i) const { return i >= 0 && i < count_ ? items_[i] : nullptr; }
  void* operator[](int i) const { return Get(i); }
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }

  // Removes item i, moving later items down one place; nothing outside the range.
  void RemoveAt(int i);
  // Stores p at i and returns the old pointer; null and no change outside the range.
  void* ReplaceAt(int i, void* p);
  // count = 0; the table stays for reuse.
  void Clear() { count_ = 0; }
  // Drops slots from n on; n outside 0 to count changes nothing.
  void SetCount(int n) {
    if (n >= 0 && n <= count_) count_ = n;
  }

 private:
  void** NewSlotGrowing();

  int capacity_ = 0;
  int count_ = 0;
  void** items_ = nullptr;
};
