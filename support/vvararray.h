// VVarArray: a VarArray whose items have a virtual order, with the in-place three-way quicksort
// that every ordered array of the library sorts by.
#pragma once

#include "support/vararray.h"

// The items are untyped pointers that the array never owns: its holder creates and deletes them
// (DestroyItem is there for holders that want a uniform way to do so). Not synchronised.
class VVarArray : public VarArray {
 public:
  VVarArray() = default;
  // Frees the table only, never the items.
  virtual ~VVarArray();
  VVarArray(const VVarArray&) = delete;
  VVarArray& operator=(const VVarArray&) = delete;

  // Negative, 0 or positive as a orders before, with or after b. Must be a consistent order; with
  // an inconsistent one the sort still ends and keeps every item, but the order is unspecified.
  virtual int CompareItems(const void* a, const void* b) = 0;
  virtual void DestroyItem(void* item) = 0;

  // Sorts items lo to lo + n - 1 in place, allocating nothing. A range that does not lie inside
  // 0 to Count() - 1 is left alone. Equal items end up next to each other in no particular order.
  void SortRange(int lo, int n);
  void Sort() { SortRange(0, Count()); }

  // Index of the median of the items at i, j and k.
  int MedianOfThree(int i, int j, int k);

 private:
  int CompareAt(int i, int j) { return CompareItems(Get(i), Get(j)); }
  void Swap(int i, int j);
  void SwapRuns(int i, int j, int n);
  void InsertionSort(int lo, int n);
  bool TryInsertionSort(int lo, int n);
  void QuickSort(int lo, int n);
};
