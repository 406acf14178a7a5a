// Appending to StrBuf against std::string, and growing VarArray against std::vector<void*>, each
// pair measured in the same run; "ratio" is the reference's time over ours (1 or more: at least as
// fast).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "support/strbuf.h"
#include "support/vararray.h"

namespace {

// Many short appends, the shape of message and path building.
void BM_AppendShortPieces(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const char kPiece[] = "depotFile";
  bench::Compare(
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
  bench::Compare(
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
  bench::Compare(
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
