// The script engine beside a plain Lua state of the same library: a loop of additions (the count
// hook's cost) and a loop making small tables (the accounting allocator's cost, which reads the
// clock on every call).
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>

#include "bench/bench_util.h"
#include "script/engine/z7script.h"

namespace {

int64_t g_additions = 100000000;
int64_t g_tables = 10000000;

std::string AdditionChunk() {
  return "local s = 0 for i = 1, " + std::to_string(g_additions) + " do s = s + i end result = s";
}

std::string TableChunk() {
  return "local keep for i = 1, " + std::to_string(g_tables) + " do keep = {i} end result = #keep";
}

// Runs chunk on a fresh engine; the state is made outside the timed part.
struct Engine {
  Error e;
  z7script s{z7script::kEngineLua53, z7script::kApiLevelExtensions, &e};
  void Run(const std::string& chunk) {
    if (!s.RunString(chunk.c_str(), &e)) {
      std::fprintf(stderr, "engine run failed: %s\n", e.FmtText().Text());
      std::exit(1);
    }
  }
};

struct Plain {
  lua_State* L = luaL_newstate();
  Plain() { luaL_openlibs(L); }
  ~Plain() { lua_close(L); }
  void Run(const std::string& chunk) {
    if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
      std::fprintf(stderr, "plain run failed: %s\n", lua_tostring(L, -1));
      std::exit(1);
    }
  }
};

void RunComparison(benchmark::State& state, const std::string& chunk) {
  Engine ours;
  Plain reference;
  bench::Compare(
      state, [&] { ours.Run(chunk); }, [&] { reference.Run(chunk); });
  state.counters["bytes_in_use"] = static_cast<double>(ours.s.BytesInUse());
}

void BM_Additions(benchmark::State& state) { RunComparison(state, AdditionChunk()); }
BENCHMARK(BM_Additions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SmallTables(benchmark::State& state) { RunComparison(state, TableChunk()); }
BENCHMARK(BM_SmallTables)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--additions", &g_additions}, {"--tables", &g_tables}});
}
