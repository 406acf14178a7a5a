// Tests of the VVarArray quicksort against std::sort: equal keys, ordered, reversed and random
// input, the bounded insertion-sort shortcut, and the median of three.
#include "support/vvararray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Item {
  int key;
  int id;  // tells apart items with equal keys
};

// Orders Items by key and counts the comparisons it was asked for.
class ItemArray : public VVarArray {
 public:
  ~ItemArray() override {
    for (int i = 0; i < Count(); ++i) DestroyItem(Get(i));
  }
  int CompareItems(const void* a, const void* b) override {
    ++compares_;
    int x = static_cast<const Item*>(a)->key;
    int y = static_cast<const Item*>(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void DestroyItem(void* item) override { delete static_cast<Item*>(item); }

  void Fill(const std::vector<int>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) Put(new Item{keys[i], static_cast<int>(i)});
  }
  const Item* At(int i) const { return static_cast<const Item*>(Get(i)); }
  std::vector<int> Keys() const {
    std::vector<int> keys;
    for (int i = 0; i < Count(); ++i) keys.push_back(At(i)->key);
    return keys;
  }
  std::vector<int> SortedIds() const {
    std::vector<int> ids;
    for (int i = 0; i < Count(); ++i) ids.push_back(At(i)->id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  long long compares_ = 0;
};

std::vector<int> Iota(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

struct Pattern {
  const char* name;
  std::function<std::vector<int>(int n)> make;
};

std::vector<Pattern> Patterns() {
  return {
      {"sorted", [](int n) { return Iota(n); }},
      {"reversed",
       [](int n) {
         auto v = Iota(n);
         std::reverse(v.begin(), v.end());
         return v;
       }},
      {"all equal", [](int n) { return std::vector<int>(static_cast<size_t>(n), 7); }},
      {"three keys",
       [](int n) {
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back((i * 7919) % 3);
         return v;
       }},
      {"random",
       [](int n) {
         std::mt19937 rng(static_cast<uint32_t>(n) * 2654435761u);
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back(static_cast<int>(rng() % 1000000));
         return v;
       }},
      {"random few distinct",
       [](int n) {
         std::mt19937 rng(static_cast<uint32_t>(n) + 17);
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back(static_cast<int>(rng() % 5));
         return v;
       }},
      {"organ pipe",
       [](int n) {
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back(i < n / 2 ? i : n - i);
         return v;
       }},
      {"sawtooth",
       [](int n) {
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back(i % 37);
         return v;
       }},
      {"sorted with a few swaps",
       [](int n) {
         auto v = Iota(n);
         std::mt19937 rng(99);
         for (int k = 0; k < n / 50 + 1 && n > 1; ++k) {
           std::swap(v[rng() % static_cast<size_t>(n)], v[rng() % static_cast<size_t>(n)]);
         }
         return v;
       }},
      {"two descending runs",
       [](int n) {
         std::vector<int> v;
         for (int i = 0; i < n; ++i) v.push_back(i < n / 2 ? n / 2 - i : 2 * n - i);
         return v;
       }},
  };
}

TEST(VVarArraySortTest, MatchesStdSortOnEverySizeAndPattern) {
  for (int n : {0, 1, 2, 3, 6, 7, 8, 9, 40, 41, 42, 100, 1000, 1025, 3000, 20000}) {
    for (const Pattern& p : Patterns()) {
      SCOPED_TRACE(std::string(p.name) + " n=" + std::to_string(n));
      std::vector<int> keys = p.make(n);
      ItemArray a;
      a.Fill(keys);
      a.Sort();
      std::vector<int> want = keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(a.Keys(), want);
      // Every item is still there exactly once.
      EXPECT_EQ(a.SortedIds(), Iota(n));
    }
  }
}

// A range that the first partition leaves untouched (so the insertion-sort shortcut is tried) but
// whose halves are reversed: the shortcut gives up part-way, and the partitions must still produce
// a sorted result. The ninther picks the item at the middle, 1000, whose place the shortcut moves.
TEST(VVarArraySortTest, AbandonedShortcutStillSortsAndStaysCheap) {
  const int n = 2001;
  std::vector<int> keys(static_cast<size_t>(n));
  for (int i = 0; i < 1000; ++i) keys[static_cast<size_t>(i)] = 999 - i;
  keys[1000] = 1000;
  for (int i = 1001; i < n; ++i) keys[static_cast<size_t>(i)] = 3001 - i;

  ItemArray a;
  a.Fill(keys);
  a.Sort();
  EXPECT_EQ(a.Keys(), Iota(n));
  // Quadratic insertion would need about n * n / 4 comparisons.
  EXPECT_LT(a.compares_, 40LL * n);
}

TEST(VVarArraySortTest, ComparisonsStayNearLinearithmicOnHostileShapes) {
  const int n = 20000;
  for (const Pattern& p : Patterns()) {
    SCOPED_TRACE(p.name);
    ItemArray a;
    a.Fill(p.make(n));
    a.Sort();
    // n log2 n is about 286,000; a quadratic fall-back would be in the hundreds of millions.
    EXPECT_LT(a.compares_, 8LL * 286000);
  }
}

TEST(VVarArraySortTest, OrderedInputTakesTheShortcut) {
  // One partition pass with no swaps, then an insertion sort that moves fewer than 1024 items.
  ItemArray a;
  a.Fill(Iota(1000));
  a.Sort();
  EXPECT_EQ(a.Keys(), Iota(1000));
  EXPECT_LT(a.compares_, 3 * 1000 + 100);
}

TEST(VVarArraySortTest, SortRangeTouchesOnlyItsRange) {
  ItemArray a;
  a.Fill({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  a.SortRange(2, 5);
  EXPECT_EQ(a.Keys(), (std::vector<int>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
}

TEST(VVarArraySortTest, RangesOutsideTheArrayAreLeftAlone) {
  struct Case {
    int lo, n;
  };
  for (Case c : std::vector<Case>{{-1, 3}, {0, 11}, {8, 3}, {10, 2}, {0, -5}, {2147483647, 2}}) {
    SCOPED_TRACE(std::to_string(c.lo) + "," + std::to_string(c.n));
    ItemArray a;
    a.Fill({3, 1, 2, 0, 5, 4, 9, 8, 7, 6});
    a.SortRange(c.lo, c.n);
    EXPECT_EQ(a.Keys(), (std::vector<int>{3, 1, 2, 0, 5, 4, 9, 8, 7, 6}));
  }
}

TEST(VVarArraySortTest, MedianOfThree) {
  struct Case {
    int a, b, c;
    int want;  // index among 0, 1, 2
  };
  const std::vector<Case> cases = {
      {1, 2, 3, 1},
      {1, 3, 2, 2},
      {2, 1, 3, 0},
      {2, 3, 1, 0},
      {3, 1, 2, 2},
      {3, 2, 1, 1},
      // Ties follow the rule exactly: a < b fails for a == b, so b > c decides first.
      {2, 2, 1, 1},
      {2, 2, 3, 0},
      {1, 2, 2, 2},
      {2, 1, 1, 2},
      {1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.c));
    ItemArray a;
    a.Fill({c.a, c.b, c.c});
    EXPECT_EQ(a.MedianOfThree(0, 1, 2), c.want);
    // The indexes are used as given, not relative to anything.
    ItemArray b;
    b.Fill({0, 0, c.a, 0, c.b, c.c});
    EXPECT_EQ(b.MedianOfThree(2, 4, 5), std::vector<int>({2, 4, 5})[static_cast<size_t>(c.want)]);
  }
}

// A comparator that is not an order must neither crash nor lose items.
TEST(VVarArraySortTest, InconsistentOrderKeepsEveryItem) {
  class Coin : public ItemArray {
   public:
    int CompareItems(const void*, const void*) override { return static_cast<int>(rng_() % 3) - 1; }
    std::mt19937 rng_{5};
  };
  for (int n : {6, 7, 41, 3000}) {
    SCOPED_TRACE(n);
    Coin a;
    a.Fill(Iota(n));
    a.Sort();
    EXPECT_EQ(a.SortedIds(), Iota(n));
  }
}

}  // namespace
