// The three-way-partitioning quicksort (Bentley and McIlroy) over a VVarArray, with a bounded
// insertion-sort shortcut for ranges that look already ordered.
#include "support/vvararray.h"

#include <algorithm>

namespace {
// Ranges shorter than this are insertion-sorted.
constexpr int kSmallRange = 7;
// Above this, the pivot is the median of three medians of three.
constexpr int kNintherRange = 40;
// A shortcut insertion sort gives up once the items have moved this far in total, so an unlucky
// range costs at most this much extra before the partitions take over.
constexpr int kInsertionMoveLimit = 1024;
}  // namespace

VVarArray::~VVarArray() = default;

void VVarArray::Swap(int i, int j) { ReplaceAt(i, ReplaceAt(j, Get(i))); }

void VVarArray::SwapRuns(int i, int j, int n) {
  for (int k = 0; k < n; ++k) Swap(i + k, j + k);
}

int VVarArray::MedianOfThree(int i, int j, int k) {
  const void* a = Get(i);
  const void* b = Get(j);
  const void* c = Get(k);
  if (CompareItems(a, b) < 0) {
    if (CompareItems(b, c) < 0) return j;
    return CompareItems(a, c) < 0 ? k : i;
  }
  if (CompareItems(b, c) > 0) return j;
  return CompareItems(a, c) < 0 ? i : k;
}

void VVarArray::InsertionSort(int lo, int n) {
  for (int i = lo + 1; i < lo + n; ++i) {
    for (int j = i; j > lo && CompareAt(j - 1, j) > 0; --j) Swap(j - 1, j);
  }
}

bool VVarArray::TryInsertionSort(int lo, int n) {
  int moved = 0;
  for (int i = lo + 1; i < lo + n; ++i) {
    for (int j = i; j > lo && CompareAt(j - 1, j) > 0; --j) {
      Swap(j - 1, j);
      if (++moved > kInsertionMoveLimit) return false;
    }
  }
  return true;
}

void VVarArray::SortRange(int lo, int n) {
  if (lo < 0 || n < 2 || lo > Count() - n) return;
  QuickSort(lo, n);
}

void VVarArray::QuickSort(int lo, int n) {
  for (;;) {
    if (n < kSmallRange) {
      InsertionSort(lo, n);
      return;
    }

    int pm = lo + n / 2;
    if (n > kSmallRange) {
      int pl = lo;
      int pn = lo + n - 1;
      if (n > kNintherRange) {
        int d = n / 8;
        pl = MedianOfThree(pl, pl + d, pl + 2 * d);
        pm = MedianOfThree(pm - d, pm, pm + d);
        pn = MedianOfThree(pn - 2 * d, pn - d, pn);
      }
      pm = MedianOfThree(pl, pm, pn);
    }
    Swap(lo, pm);

    // Invariant: [lo+1, pa) equal to the pivot, [pa, pb) less, (pc, pd] greater, (pd, end) equal.
    const int end = lo + n;
    int pa = lo + 1;
    int pb = pa;
    int pc = end - 1;
    int pd = pc;
    bool swapped = false;
    for (;;) {
      int r;
      while (pb <= pc && (r = CompareAt(pb, lo)) <= 0) {
        if (r == 0) {
          swapped = true;
          Swap(pa++, pb);
        }
        ++pb;
      }
      while (pb <= pc && (r = CompareAt(pc, lo)) >= 0) {
        if (r == 0) {
          swapped = true;
          Swap(pc, pd--);
        }
        --pc;
      }
      if (pb > pc) break;
      Swap(pb++, pc--);
      swapped = true;
    }

    int left_n;
    int right_lo;
    int right_n;
    if (!swapped) {
      // Nothing moved: the range may well be ordered already.
      const void* pivot = Get(lo);
      if (TryInsertionSort(lo, n)) return;
      // The attempt was abandoned part-way. With no item equal to the pivot, [lo, pb) held the
      // pivot and the smaller items and [pb, end) the greater ones; moving an item left past a
      // smaller neighbour never carries it across pb, so the two sets still lie there. Only the
      // pivot's place is lost: put it back at pb - 1, its final place, and sort the two sides.
      for (int i = lo; i < end; ++i) {
        if (Get(i) == pivot) {
          Swap(i, pb - 1);
          break;
        }
      }
      left_n = pb - 1 - lo;
      right_lo = pb;
      right_n = end - pb;
    } else {
      int s = std::min(pa - lo, pb - pa);
      SwapRuns(lo, pb - s, s);
      s = std::min(pd - pc, end - pd - 1);
      SwapRuns(pb, end - s, s);
      left_n = pb - pa;
      right_n = pd - pc;
      right_lo = end - right_n;
    }

    // Recursing into the smaller side and looping on the larger keeps the stack depth logarithmic
    // whatever the input; each side's sort is independent, so the result is the same either way.
    if (left_n <= right_n) {
      if (left_n > 1) QuickSort(lo, left_n);
      lo = right_lo;
      n = right_n;
    } else {
      if (right_n > 1) QuickSort(right_lo, right_n);
      n = left_n;
    }
    if (n < 2) return;
  }
}
