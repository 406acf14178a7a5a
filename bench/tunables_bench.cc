// Reading tunables and testing debug levels (on every trace statement and per-message RPC path)
// against a plain relaxed atomic read of an int array, measured in the same run; the "ratio"
// counter is our time over the reference's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "support/debug.h"
#include "support/tunables.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads per timed step, so the clock's own cost is small beside the work.
constexpr int kReads = 4096;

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

std::atomic<int32_t> reference_values[kNumericTunableCount];

void BM_ReadNumericTunable(benchmark::State& state) {
  reference_values[kTuneNetBufsize].store(65536);
  Compare(
      state,
      [] {
        int64_t sum = 0;
        for (int i = 0; i < kReads; ++i) sum += TunableTable::Value(kTuneNetBufsize);
        benchmark::DoNotOptimize(sum);
      },
      [] {
        int64_t sum = 0;
        for (int i = 0; i < kReads; ++i)
          sum += reference_values[kTuneNetBufsize].load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(sum);
      });
}
BENCHMARK(BM_ReadNumericTunable);

// A disabled trace statement: the level test and nothing else.
void BM_DisabledTrace(benchmark::State& state) {
  Compare(
      state,
      [] {
        int on = 0;
        for (int i = 0; i < kReads; ++i) {
          if (DebugOn(kDebugRpc, 3)) {
            DebugOut::Printf("rpc trace %d\n", i);
            ++on;
          }
        }
        benchmark::DoNotOptimize(on);
      },
      [] {
        int on = 0;
        for (int i = 0; i < kReads; ++i) {
          if (reference_values[kDebugRpc].load(std::memory_order_relaxed) >= 3) ++on;
        }
        benchmark::DoNotOptimize(on);
      });
}
BENCHMARK(BM_DisabledTrace);

}  // namespace

BENCHMARK_MAIN();
