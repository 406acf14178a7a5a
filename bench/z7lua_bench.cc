// The script-side client object: Z7:run("records", N) of the tagged-records scenario (N records of
// 12 variables, frames built by the test server's replay mode during a warm-up run) into Lua
// tables, beside cjson.decode of the same records as JSON texts, one call per record, in the same
// Lua state. Before timing, every decoded record must equal the one the run gave. ratio is the
// median of the rounds' reference time over ours (`--rounds=N`, default 5; `--records=N`, default
// 100,000), with ratio_min and ratio_max beside it. ratio_cpu is the median ratio of this thread's
// CPU time: ours then leaves out the waits for the server's process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/records_server.h"
#include "script/engine/z7script.h"
#include "support/error.h"

namespace {

int64_t g_records = 100000;
int64_t g_rounds = 5;

constexpr char kSetUp[] = R"(
  z = Z7.Z7.new()
  z.port = PORT
  z.charset = 'none'
  z.exception_level = 2
  assert(z:connect())
  local warm = z:run('records', COUNT)
  assert(#warm == tonumber(COUNT), 'warm-up gave ' .. #warm .. ' records')
  texts = {}
  -- As a JSON writer that leaves "/" alone writes them (cjson writes it as "\/").
  for i, r in ipairs(warm) do texts[i] = (cjson.encode(r):gsub('\\/', '/')) end
  -- The reference must produce exactly what the run did.
  local decode = cjson.decode
  for i, r in ipairs(warm) do
    local d = decode(texts[i])
    local n = 0
    for k, v in pairs(r) do
      n = n + 1
      assert(type(v) == 'string' and d[k] == v, 'record ' .. i .. ' differs at ' .. k)
    end
    for _ in pairs(d) do n = n - 1 end
    assert(n == 0, 'record ' .. i .. ' has other fields')
  end
  assert(warm[1].depotFile == '//depot/main/src/module0000/file000000.cc', 'unexpected first record')
)";

constexpr char kOurs[] = "out = z:run('records', COUNT) assert(#out == tonumber(COUNT))";
constexpr char kReference[] =
    "local d, t, r = cjson.decode, texts, {} for i = 1, #t do r[i] = d(t[i]) end out = r";

bool Run(z7script& engine, const char* chunk) {
  Error e;
  if (engine.RunString(chunk, &e)) return true;
  std::fprintf(stderr, "%s\n", e.FmtText().Text());
  return false;
}

void BM_Z7LuaRecords(benchmark::State& state) {
  setenv("Z7CHARSET", "none", 1);
  net::testing::TestServerProcess server;
  if (!bench::StartRecordsServer(&server)) {
    state.SkipWithError("the test server did not start");
    return;
  }
  Error e;
  z7script engine(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  lua_State* L = engine.State();
  lua_pushstring(L, ("127.0.0.1:" + server.Port()).c_str());
  lua_setglobal(L, "PORT");
  lua_pushstring(L, std::to_string(g_records).c_str());
  lua_setglobal(L, "COUNT");
  if (!Run(engine, kSetUp)) {
    state.SkipWithError("the set-up or the output check failed");
    return;
  }
  std::vector<double> ratios;
  std::vector<double> cpuRatios;
  double oursTotal = 0, referenceTotal = 0;
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds; ++round) {
      // Each side starts from a collected heap, so neither pays for the other's garbage (the
      // object's store holds the last run's records until a reset or the next run).
      Run(engine, "out = nil z:reset() collectgarbage()");
      const int64_t c0 = bench::ThreadCpuNs();
      auto t0 = bench::Clock::now();
      if (!Run(engine, kOurs)) {
        state.SkipWithError("the run failed");
        return;
      }
      auto t1 = bench::Clock::now();
      const int64_t c1 = bench::ThreadCpuNs();
      Run(engine, "out = nil z:reset() collectgarbage()");
      const int64_t c2 = bench::ThreadCpuNs();
      auto t2 = bench::Clock::now();
      Run(engine, kReference);
      auto t3 = bench::Clock::now();
      const int64_t c3 = bench::ThreadCpuNs();
      const double ours = static_cast<double>(bench::Nanos(t0, t1));
      const double reference = static_cast<double>(bench::Nanos(t2, t3));
      oursTotal += ours;
      referenceTotal += reference;
      cpuRatios.push_back(bench::Ratio(static_cast<double>(c1 - c0), static_cast<double>(c3 - c2)));
      ratios.push_back(bench::Ratio(ours, reference));
    }
  }
  Run(engine, "out = nil z:disconnect()");
  bench::ReportRatio(state, oursTotal, referenceTotal);
  state.counters["ratio"] = bench::Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_cpu"] = bench::Median(cpuRatios);
  state.counters["records"] = static_cast<double>(g_records);
}
BENCHMARK(BM_Z7LuaRecords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  return bench::RunBenchmarks(argc, argv, {{"--records", &g_records}, {"--rounds", &g_rounds}});
}
