// The VVarArray quicksort against std::sort, and VVarTree against std::set, each pair measured in
// the same run; the "ratio" counter is our time over the reference's (below 1 is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/strbuf.h"
#include "support/vvararray.h"
#include "support/vvartree.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs ours and the reference alternately in every iteration so both see the same machine state.
template <typename Ours, typename Reference>
void Compare(benchmark::State& state, Ours ours, Reference reference) {
  int64_t ours_ns = 0;
  int64_t reference_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    reference();
    auto t2 = Clock::now();
    ours_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    reference_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = static_cast<double>(ours_ns) / iterations;
  state.counters["reference_ns"] = static_cast<double>(reference_ns) / iterations;
  state.counters["ratio"] = reference_ns > 0 ? static_cast<double>(ours_ns) / reference_ns : 0.0;
}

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
  Compare(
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
  Compare(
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
