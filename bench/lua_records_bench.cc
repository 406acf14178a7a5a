// Tagged records into Lua: 100,000 "client-FstatInfo" records of 12 variables (`--records=N`) from
// the test server's replay mode (`tagged-records`) through the Lua ClientApi's Run into a Lua
// ClientUser whose OutputStat keeps a count and the last map, against plain Lua in the same state
// building the same 12-entry tables (from the records the warm-up run received: the first 1,000 in
// turn, then the last) and calling the same function once per record. ratio = the reference's time
// over ours, the median of the rounds (`--rounds=N`, at least 5); ratio_min and ratio_max beside
// it; ratio_cpu the median of the same on this thread's CPU time (which leaves out ours' waits for
// the server's process and time the machine gave to others). `--warm_heap=1` turns glibc's
// heap trimming off for the whole run. Each round both sides must have handed over every record,
// and their last maps must hold the same names and values.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/records_server.h"
#include "client/api/clientapi.h"
#include "script/engine/z7script.h"
#include "support/error.h"

namespace {

int64_t records = 100000;
int64_t rounds = 5;
int64_t warmHeap = 0;

// The script both sides run in. ours(): one command, every record to `handle`; warm(): the same,
// keeping every record as a flat list of names and values for the reference; reference(): the
// kept records built into tables again and handed to `handle`. shown(m): the map as sorted text.
constexpr char kScript[] = R"(
local T = Tavro.Core.Z7API
api = T.ClientApi.new()
local e = T.Error.new()
if api:Init(e) ~= 0 then error('connect: ' .. e:Fmt()) end
u = T.ClientUser.new()
count, last = 0, nil
local function handle(self, m) count = count + 1 last = m end
-- The first records and the last one as flat lists of names and values: a pool small enough that
-- the collector's walks over it cost neither side much.
kept, final = {}, nil
local POOL = 1000
local function keep(self, m)
  local flat = {}
  for k, v in pairs(m) do flat[#flat + 1] = k flat[#flat + 1] = v end
  if #kept < POOL then kept[#kept + 1] = flat end
  final = flat
  handle(self, m)
end
function shown(m)
  local keys = {}
  for k in pairs(m) do keys[#keys + 1] = k end
  table.sort(keys)
  for i, k in ipairs(keys) do keys[i] = k .. '=' .. m[k] end
  return table.concat(keys, '\n')
end
local function run(callback)
  count, last = 0, nil
  u.OutputStat = callback
  api:SetVar('', N)
  api:Run('records', u)
  return count
end
function warm() kept, final = {}, nil return run(keep) end
function ours() return run(handle) end
function reference()
  count, last = 0, nil
  local f, n, pool = handle, tonumber(N), #kept
  for i = 1, n do
    local r = i == n and final or kept[(i - 1) % pool + 1]
    local t = {}
    for k = 1, #r, 2 do t[r[k]] = r[k + 1] end
    f(u, t)
  end
  return count
end
function lastShown() return shown(last) end
function collect() last = nil collectgarbage() return 0 end
)";

// Calls the global function; its result as text ("" after a failure, which goes to *fault).
std::string Call(z7script& s, const char* name, std::string* fault) {
  Error e;
  std::any r = s.RunFunction(name, &e);
  if (e.Test() || !r.has_value()) {
    *fault = std::string(name) + ": " + e.FmtText().ToString();
    return "";
  }
  luabind::Ref ref = std::any_cast<luabind::Ref>(r);
  lua_State* L = ref.State();
  if (!L) return "nil";
  luabind::StackGuard guard(L);
  ref.Push();
  return luaL_tolstring(L, -1, nullptr);
}

void BM_LuaRecords(benchmark::State& state) {
  net::testing::TestServerProcess server;
  if (!bench::StartRecordsServer(&server)) {
    state.SkipWithError("the test server did not start");
    return;
  }
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  const std::string port = "127.0.0.1:" + server.Port();
  s.ConfigBinding(z7script::kBindClientSetUp, z7script::ClientSetUp([port](ClientApi& api) {
                    api.SetPort(port.c_str());
                    api.SetCharset("none");
                  }),
                  &e);
  const std::string chunk = "N = '" + std::to_string(records) + "'\n" + kScript;
  if (e.Test() || !s.RunString(chunk.c_str(), &e)) {
    state.SkipWithError(e.FmtText().ToString().c_str());
    return;
  }
  const std::string want = std::to_string(records);
  std::string fault;
  // The warm-up builds the server's frames and gives the reference its records.
  if (Call(s, "warm", &fault) != want && fault.empty()) fault = "the warm-up lost records";
  // One set of rounds: each round's ratio, and the time of each side over all of them.
  struct Rounds {
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    int64_t oursNs = 0, referenceNs = 0;
  };
  auto measure = [&](Rounds* out) {
    for (int64_t round = 0; round < rounds && fault.empty(); ++round) {
      // Each side starts from a collected heap, so neither pays for the other's garbage.
      Call(s, "collect", &fault);
      const int64_t c0 = bench::ThreadCpuNs();
      auto t0 = bench::Clock::now();
      const std::string n1 = Call(s, "ours", &fault);
      auto t1 = bench::Clock::now();
      const int64_t c1 = bench::ThreadCpuNs();
      const std::string ourLast = Call(s, "lastShown", &fault);
      Call(s, "collect", &fault);
      const int64_t c2 = bench::ThreadCpuNs();
      auto t2 = bench::Clock::now();
      const std::string n2 = Call(s, "reference", &fault);
      auto t3 = bench::Clock::now();
      const int64_t c3 = bench::ThreadCpuNs();
      const std::string referenceLast = Call(s, "lastShown", &fault);
      if (!fault.empty()) return;
      if (n1 != want || n2 != want) {
        fault = "records handed over: ours " + n1 + ", reference " + n2;
      } else if (ourLast != referenceLast || ourLast.empty()) {
        fault = "the last records differ:\n" + ourLast + "\n--- reference:\n" + referenceLast;
      }
      const int64_t o = bench::Nanos(t0, t1), r = bench::Nanos(t2, t3);
      out->oursNs += o;
      out->referenceNs += r;
      out->ratios.push_back(bench::Ratio(static_cast<double>(o), static_cast<double>(r)));
      out->cpuRatios.push_back(
          bench::Ratio(static_cast<double>(c1 - c0), static_cast<double>(c3 - c2)));
    }
  };
  Rounds plain;
  for (auto _ : state) {
    if (!fault.empty()) break;
    measure(&plain);
  }
  // The engine's ClientApi goes with its state; the server then ends its session by itself.
  s.RunString("api:Final() api = nil collectgarbage()", &e);
  server.Stop();
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const double perSide = static_cast<double>(state.iterations() * rounds);
  bench::ReportRatio(state, static_cast<double>(plain.oursNs) / static_cast<double>(rounds),
                     static_cast<double>(plain.referenceNs) / static_cast<double>(rounds));
  state.counters["ratio"] = bench::Median(plain.ratios);
  state.counters["ratio_min"] = *std::min_element(plain.ratios.begin(), plain.ratios.end());
  state.counters["ratio_max"] = *std::max_element(plain.ratios.begin(), plain.ratios.end());
  state.counters["ratio_cpu"] = bench::Median(plain.cpuRatios);
  state.counters["warm_heap"] = static_cast<double>(warmHeap);
  const double n = static_cast<double>(records);
  state.counters["ours_ns_per_record"] = static_cast<double>(plain.oursNs) / perSide / n;
  state.counters["reference_ns_per_record"] = static_cast<double>(plain.referenceNs) / perSide / n;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_LuaRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  // Flags are read before anything is allocated that matters, so --warm_heap is seen first.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--warm_heap=1") warmHeap = 1;
  }
  // glibc keeping the memory it got (no trimming of the heap's top, no mapping of its own below its
  // 32 MiB ceiling), as a host that tunes its allocator has it: the Lua side allocates more than
  // the reference, so it pays more for the page faults of a heap given back and taken again.
  if (warmHeap) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  return bench::RunBenchmarks(
      argc, argv,
      {{"--records", &records}, {"--rounds", &rounds, 5}, {"--warm_heap", &warmHeap, 0}});
}
