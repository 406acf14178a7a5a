// Appending to StrBuf against std::string, and growing VarArray against std::vector<void*>, each
// pair measured in the same run; the "ratio" counter is our time over the reference's (below 1 is
// faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/strbuf.h"
#include "support/vararray.h"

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

// Many short appends, the shape of message and path building.
void BM_AppendShortPieces(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const char kPiece[] = "depotFile";
  Compare(
      state,
      [&] {
        StrBuf b;
        for (int i = 0; i < pieces; ++i) b.AppendDisjointBytes(kPiece, sizeof kPiece - 1);
        benchmark::DoNotOptimize(b.Text());
      },
      [&] {
        std::string s;
        for (int i = 0; i < pieces; ++i) s.append(kPiece, sizeof kPiece - 1);
        benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_AppendShortPieces)->Arg(16)->Arg(1024)->Arg(65536);

// A reused buffer: Clear keeps the allocation, as the RPC layer does between messages.
void BM_AppendReusedBuffer(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const std::string piece(100, 'x');
  StrBuf b;
  std::string s;
  Compare(
      state,
      [&] {
        b.Clear();
        for (int i = 0; i < pieces; ++i) b.AppendView(StrPtr(piece.data(), 100));
        benchmark::DoNotOptimize(b.Text());
      },
      [&] {
        s.clear();
        for (int i = 0; i < pieces; ++i) s.append(piece);
        benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_AppendReusedBuffer)->Arg(64)->Arg(4096);

void BM_VarArrayGrow(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  int dummy = 0;
  Compare(
      state,
      [&] {
        VarArray a;
        for (int i = 0; i < count; ++i) *a.NewSlot() = &dummy;
        benchmark::DoNotOptimize(a.Get(count - 1));
      },
      [&] {
        std::vector<void*> v;
        for (int i = 0; i < count; ++i) v.push_back(&dummy);
        benchmark::DoNotOptimize(v.data());
      });
}
BENCHMARK(BM_VarArrayGrow)->Arg(100)->Arg(10000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
