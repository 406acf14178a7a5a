// The lsqlite3 module beside SQLite's C API: 100,000 rows inserted in one transaction through a
// prepared statement, from a Lua loop in the script engine and from a C++ loop (after every round
// both databases must hold the same rows); and a SELECT calling a user function on 100,000 rows,
// the function written in Lua through create_function and in C through sqlite3_create_function
// (both must answer the same sum).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"

namespace {

// Both sides insert this many rows, and the checks compare against it, so a changed value moves
// the work and the expected results together.
int64_t g_rows = 100000;
int64_t g_rounds = 5;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "lsqlite3_bench: %s\n", what.c_str());
  std::exit(1);
}

// Leaves the database in the global "result".
std::string InsertChunk() {
  // Row 3, for example, is (3, 'name3', 1.5). The statement is finalized before the connection is
  // handed over, and the global keeps the connection reachable after the chunk ends, so that
  // CheckEqual can save and close it.
  return "local db = assert(lsqlite3.open_memory()) "
         "assert(db:exec('create table t(id integer primary key, name text, value real)') == "
         "lsqlite3.OK) "
         "local st = assert(db:prepare('insert into t values(?, ?, ?)')) "
         "local DONE = lsqlite3.DONE "
         "assert(db:exec('begin') == lsqlite3.OK) "
         "for i = 1, " +
         std::to_string(g_rows) +
         " do "
         "  st:bind_values(i, 'name' .. i, i * 0.5) "
         "  if st:step() ~= DONE then error(db:errmsg()) end "
         "  st:reset() "
         "end "
         "assert(db:exec('commit') == lsqlite3.OK) "
         "st:finalize() "
         "result = db";
}

// Accepts the three codes that SQLite uses for success, so it serves exec, prepare and step alike.
// The message is read from the connection at once, before another call can replace it.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Fail(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The same work through the C API; the database stays open for the comparison.
sqlite3* InsertReference() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Fail("cannot open the reference database");
  Check(db,
        sqlite3_exec(db, "create table t(id integer primary key, name text, value real)", nullptr,
                     nullptr, nullptr),
        "create");
  sqlite3_stmt* st = nullptr;
  Check(db, sqlite3_prepare_v2(db, "insert into t values(?, ?, ?)", -1, &st, nullptr), "prepare");
  // One explicit transaction around all the rows, as in the Lua chunk; without it each insert
  // would be a transaction of its own and the sides would do different work.
  Check(db, sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), "begin");
  char name[32];
  for (int64_t i = 1; i <= g_rows; ++i) {
    // The returned length goes to the bind call, so SQLite need not search for the end of the
    // text. "name" and the at most 19 digits of a positive 64-bit number fit in the buffer.
    const int n = std::snprintf(name, sizeof name, "name%lld", static_cast<long long>(i));
    sqlite3_bind_int64(st, 1, i);
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because the buffer is overwritten by
    // the next row.
    sqlite3_bind_text(st, 2, name, n, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, static_cast<double>(i) * 0.5);
    if (sqlite3_step(st) != SQLITE_DONE) Fail(std::string("insert: ") + sqlite3_errmsg(db));
    // A stepped statement must be reset before it can be bound again. The old bindings survive the
    // reset, but all three are replaced for each row.
    sqlite3_reset(st);
  }
  Check(db, sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(st);
  return db;
}

// Returns the first column of the first row as an integer. A query that yields no row ends the
// run, so callers pass aggregates, which always give one.
int64_t QueryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql);
  if (sqlite3_step(st) != SQLITE_ROW) Fail(std::string(sql) + ": " + sqlite3_errmsg(db));
  const int64_t v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// Ours is written to a file by the script (VACUUM INTO) and attached to the reference: both tables
// must have every row, and neither a row the other lacks.
void CheckEqual(z7script& engine, sqlite3* reference, const std::string& file) {
  // VACUUM INTO refuses a file that already has content. When there is no such file the unlink
  // merely fails, and its result is ignored.
  unlink(file.c_str());
  Error e;
  // Besides saving, the script closes the database, drops the global and collects garbage, so that
  // one round's data does not stay in memory during the next round's timing. The exec result is
  // asserted first, while the connection can still give its message.
  const std::string save = "assert(result:exec(\"vacuum into '" + file +
                           "'\") == lsqlite3.OK, result:errmsg()) "
                           "result:close() result = nil collectgarbage()";
  if (!engine.RunString(save.c_str(), &e)) Fail(e.FmtText().Text());
  Check(
      reference,
      sqlite3_exec(reference, ("attach '" + file + "' as ours").c_str(), nullptr, nullptr, nullptr),
      "attach");
  const int64_t ours = QueryInt(reference, "select count(*) from ours.t");
  const int64_t theirs = QueryInt(reference, "select count(*) from t");
  // EXCEPT works in one direction, so both are counted and added. If row 3 held 2.0 in ours and
  // 1.5 in the reference, each direction would find one row and the sum would be 2.
  const int64_t differing = QueryInt(reference,
                                     "select (select count(*) from (select * from t except "
                                     "select * from ours.t)) + (select count(*) from (select * "
                                     "from ours.t except select * from t))");
  if (ours != g_rows || theirs != g_rows || differing != 0) {
    Fail("the databases differ: " + std::to_string(ours) + " and " + std::to_string(theirs) +
         " rows, " + std::to_string(differing) + " differing");
  }
  // Takes over the connection made by InsertReference and closes it, which also lets go of the
  // attached file before that is deleted. The caller must not use the pointer afterwards.
  sqlite3_close(reference);
  unlink(file.c_str());
}

void BM_PreparedInserts(benchmark::State& state) {
  platform::testing::TempDir dir;
  // One path serves every round, since CheckEqual removes the file before and after use.
  const std::string file = dir / "ours.db";
  const std::string chunk = InsertChunk();
  Error e;
  z7script engine(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  bench::Rounds rounds;
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds; ++round) {
      double oursNs = 0, referenceNs = 0, oursCpu = 0, referenceCpu = 0;
      sqlite3* ref = nullptr;
      // The sides take turns at going first.
      for (int side = 0; side < 2; ++side) {
        const int64_t c0 = bench::ThreadCpuNs();
        const auto t0 = bench::Clock::now();
        // The parity test swaps the order each round: ours first in even rounds, the reference
        // first in odd ones. Whichever comes first, both databases exist when the inner loop ends,
        // as the comparison needs.
        if ((side == 0) == (round % 2 == 0)) {
          if (!engine.RunString(chunk.c_str(), &e)) Fail(e.FmtText().Text());
          oursNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          oursCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
        } else {
          ref = InsertReference();
          referenceNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          referenceCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
        }
      }
      // Keeps the comparison out of the benchmark library's own time. The per-round figures come
      // from the clocks read above and are not affected by the pause.
      state.PauseTiming();
      CheckEqual(engine, ref, file);
      state.ResumeTiming();
      rounds.Add(oursNs, referenceNs, oursCpu, referenceCpu);
    }
  }
  rounds.Report(state);
  // A median of 50 ms over 100,000 rows, for instance, is reported as 500 ns per row.
  state.counters["ours_ns_per_row"] = bench::Median(rounds.ours_ns) / static_cast<double>(g_rows);
}
BENCHMARK(BM_PreparedInserts)->Unit(benchmark::kMillisecond)->Iterations(1);

// The user-function row: the same table in both connections, the same query.
const char kFunctionTable[] =
    "create table f(v integer); with recursive c(x) as (select 1 union all select x + 1 from c "
    "where x < %lld) insert into f select x from c";

// Maps v to 2v + 1, so 3 gives 7, the same formula as the Lua function. It is registered for
// exactly one argument, so argv[0] exists.
void Twice(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) * 2 + 1);
}

int64_t ReferenceQuery(sqlite3* db) { return QueryInt(db, "select sum(twice(v)) from f"); }

void BM_UserFunction(benchmark::State& state) {
  char table[256];
  // The recursive query starts at 1 and adds x + 1 while x is below the limit, so a limit of 3
  // fills the table with 1, 2 and 3. The expected sum below relies on these values.
  std::snprintf(table, sizeof table, kFunctionTable, static_cast<long long>(g_rows));
  Error e;
  z7script engine(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // Runs once, outside the timed rounds, and leaves the globals fdb and query for them. The table
  // text sits inside a single-quoted Lua string, so it must not contain single quotes or line
  // breaks.
  const std::string setUp = std::string(
                                "fdb = assert(lsqlite3.open_memory()) "
                                "assert(fdb:exec('") +
                            table +
                            "') == lsqlite3.OK) "
                            "fdb:create_function('twice', 1, function(ctx, v) "
                            "ctx:result_int(v * 2 + 1) end) "
                            "function query() for s in fdb:urows('select sum(twice(v)) from f') "
                            "do result = s end end";
  if (!engine.RunString(setUp.c_str(), &e)) Fail(e.FmtText().Text());
  sqlite3* ref = nullptr;
  if (sqlite3_open(":memory:", &ref) != SQLITE_OK) Fail("cannot open the reference database");
  Check(ref, sqlite3_exec(ref, table, nullptr, nullptr, nullptr), "function table");
  // The null pointers stand in the places of the step and final callbacks, which makes this a
  // scalar function, called once per row.
  Check(ref,
        sqlite3_create_function(ref, "twice", 1, SQLITE_UTF8, nullptr, Twice, nullptr, nullptr),
        "create_function");
  bench::Rounds rounds;
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds; ++round) {
      double oursNs = 0, referenceNs = 0, oursCpu = 0, referenceCpu = 0;
      int64_t refSum = 0;
      for (int side = 0; side < 2; ++side) {
        const int64_t c0 = bench::ThreadCpuNs();
        const auto t0 = bench::Clock::now();
        if ((side == 0) == (round % 2 == 0)) {
          if (!engine.RunString("query()", &e)) Fail(e.FmtText().Text());
          oursNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          oursCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
        } else {
          refSum = ReferenceQuery(ref);
          referenceNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          referenceCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
        }
      }
      state.PauseTiming();
      // The answer is read straight from the Lua stack: the global is pushed on top, converted,
      // and the stack emptied so that it does not grow from round to round.
      lua_State* L = engine.State();
      lua_getglobal(L, "result");
      const int64_t oursSum = lua_tointeger(L, -1);
      lua_settop(L, 0);
      // Comparing the sides alone would miss an error common to both, so the sum is also checked
      // in closed form: 2v + 1 over 1 to n gives n(n + 1) + n. For n = 3 that is 3 + 5 + 7 = 15,
      // and 12 + 3 = 15.
      if (oursSum != refSum || refSum != g_rows * (g_rows + 1) + g_rows) {
        Fail("the sums differ: " + std::to_string(oursSum) + " and " + std::to_string(refSum));
      }
      state.ResumeTiming();
      rounds.Add(oursNs, referenceNs, oursCpu, referenceCpu);
    }
  }
  sqlite3_close(ref);
  rounds.Report(state);
  state.counters["ours_ns_per_call"] = bench::Median(rounds.ours_ns) / static_cast<double>(g_rows);
}
BENCHMARK(BM_UserFunction)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The option names are tied to the globals by address, so the benchmarks read the sizes when they
// run and must not copy them during static initialization.
int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--rows", &g_rows}, {"--rounds", &g_rounds}});
}
