// The VVarArray quicksort against std::sort, and VVarTree against std::set, each pair measured in
// the same run; "ratio" is the reference's time over ours (1 or more: at least as fast).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "support/strbuf.h"
#include "support/vvararray.h"
#include "support/vvartree.h"

namespace {

// Texts ordered by exact bytes, the comparison of the sorted lists of names.
class TextArray : public VVarArray {
 public:
  int CompareItems(const void* a, const void* b) override {
    return std::strcmp(static_cast<const StrBuf*>(a)->Text(),
                       static_cast<const StrBuf*>(b)->Text());
  }
  void DestroyItem(void*) override {}
};

std::vector<StrBuf> MakeTexts(int n, int shape) {
  std::mt19937 rng(42);
  std::vector<StrBuf> texts;
  for (int i = 0; i < n; ++i) {
    std::string t = "//depot/main/";
    int key = shape == 0   ? static_cast<int>(rng() % 1000000)
              : shape == 1 ? i
                           : static_cast<int>(rng() % 4);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07d", key);
    t += digits;
    texts.emplace_back(t.c_str());
  }
  return texts;
}

// Arg 0: n; arg 1: 0 random, 1 already sorted, 2 four distinct keys.
void BM_Sort(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<StrBuf> texts = MakeTexts(n, static_cast<int>(state.range(1)));
  TextArray ours;
  std::vector<const StrBuf*> reference;
  bench::Compare(
      state,
      [&] {
        ours.Clear();
        for (StrBuf& t : texts) ours.Put(&t);
        ours.Sort();
        benchmark::DoNotOptimize(ours.Get(0));
      },
      [&] {
        reference.clear();
        for (StrBuf& t : texts) reference.push_back(&t);
        std::sort(reference.begin(), reference.end(), [](const StrBuf* a, const StrBuf* b) {
          return std::strcmp(a->Text(), b->Text()) < 0;
        });
        benchmark::DoNotOptimize(reference.data());
      });
}
BENCHMARK(BM_Sort)->Args({1000, 0})->Args({100000, 0})->Args({100000, 1})->Args({100000, 2});

class IntTree : public VVarTree {
 public:
  ~IntTree() override { RemoveAll(); }
  int CompareElements(const void* a, const void* b) override {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void* CopyElement(void* probe) override { return new int(*static_cast<int*>(probe)); }
  void DeleteElement(void* element) override { delete static_cast<int*>(element); }
  void FormatElement(const void*, StrBuf*) override {}
};

// Fills a tree with n keys, looks every one up and removes half of them.
void BM_Tree(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::vector<int> keys;
  for (int i = 0; i < n; ++i) keys.push_back(static_cast<int>(rng()));
  bench::Compare(
      state,
      [&] {
        IntTree t;
        for (int k : keys) t.Insert(&k, nullptr);
        for (int k : keys) benchmark::DoNotOptimize(t.FindElement(&k));
        for (size_t i = 0; i < keys.size(); i += 2) t.RemoveElement(&keys[i]);
      },
      [&] {
        std::set<int> t;
        for (int k : keys) t.insert(k);
        for (int k : keys) benchmark::DoNotOptimize(t.find(k));
        for (size_t i = 0; i < keys.size(); i += 2) t.erase(keys[i]);
      });
}
BENCHMARK(BM_Tree)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
