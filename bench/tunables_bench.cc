// Reading tunables and testing debug levels (on every trace statement and per-message RPC path)
// against a plain relaxed atomic read of an int array, measured in the same run; "ratio" is the
// reference's time over ours (1 or more: at least as fast).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "bench/bench_util.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Reads per timed step, so the clock's own cost is small beside the work.
constexpr int kReads = 4096;

std::atomic<int32_t> reference_values[kNumericTunableCount];

void BM_ReadNumericTunable(benchmark::State& state) {
  reference_values[kTuneNetBufsize].store(65536);
  bench::Compare(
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
  bench::Compare(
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
