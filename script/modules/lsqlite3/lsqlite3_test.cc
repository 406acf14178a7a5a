// The lsqlite3 module as scripts use it, in a real engine state: binding, the row iterators, result
// codes and messages, and the lifetimes of databases and statements.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"
#include "script/testing/run_chunk.h"

namespace {

using platform::testing::TempDir;

// Runs Lua chunks against the lsqlite3 module and compares the text each one leaves in the global
// "out" with an expected string. RunIn hands the chunk to RunForOut, which turns a failed chunk
// into "FAILED: " and its error, so a script that breaks shows up as a mismatch with the reason in
// it. The table of SQL cases and the file test take a new engine per chunk through RunChunk. The
// two tests of resources hold an engine themselves, so globals carry over between chunks, and they
// compare SQLite's process-wide memory count before and after.
std::string RunIn(z7script& s, const std::string& chunk) {
  return script::testing::RunForOut(s, chunk);
}

// The engine is local to the call, so the Lua state and the databases a chunk left open go away on
// return; nothing carries over to the next chunk. The answer is a string of its own by then.
std::string RunChunk(const std::string& chunk, int apiLevel = z7script::kApiLevelExtensions) {
  Error e;
  z7script s(z7script::kEngineLua53, apiLevel, &e);
  return RunIn(s, chunk);
}

TEST(Lsqlite3Test, LoadsInEveryState) {
  // The global and what require answers must be one and the same table at both levels. The version
  // is compared with the library linked into this test, not with a fixed text, so an SQLite
  // upgrade needs no change here.
  for (int level : {z7script::kApiLevelExtensions, 1}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(
        RunChunk("out = tostring(lsqlite3 == require 'lsqlite3') .. '|' .. lsqlite3.version()",
                 level),
        std::string("true|") + sqlite3_libversion());
  }
}

// Every row runs on a fresh ":memory:" database holding t with the rows a 1, b 2, c 3.
TEST(Lsqlite3Test, SqlCases) {
  // Column v has no declared type, so SQLite stores a bound value without converting it, which the
  // case on kept types relies on. The unique name is what makes a second 'a' fail with 19. These
  // three inserts count towards total_changes: 3 here, 2 updated and 1 inserted give the 6 that
  // case expects, and its new row gets id 4. Another row added here would shift those numbers.
  const std::string prelude =
      "local db = assert(lsqlite3.open_memory()) "
      "assert(db:exec(\"create table t(id integer primary key, name text unique, v); "
      "insert into t(name, v) values('a', 1), ('b', 2), ('c', 3)\") == lsqlite3.OK) ";
  struct Row {
    const char* name;
    // Appended to the prelude as one Lua source, so it can use the prelude's local db. It must set
    // the global out itself.
    const char* chunk;
    // Results are often joined with no separator, so read them piece by piece. In "0|...|404" the
    // tail is three values: 4 from the exec whose callback answered 1, 0 from the one whose
    // callback answered nothing, and 4 calls in all, 1 before the abort plus 3. In "91" the 9 is
    // SQLite's interrupt code and the 1 is the single row seen.
    const char* want;
  };
  // Parameters count from 1 and get_value's columns from 0, while the tables of values count from
  // 1. So for two parameters, binding at 3 and at 0 both answer 25, SQLite's out-of-range code. A
  // plain ? takes the number after the largest so far: behind four named ones it is 5, which is
  // why bind_names finds its value under [5]. The text 'x\0y' must come back with length 3,
  // showing that binding does not stop at the NUL.
  const Row rows[] = {
      {"bound values keep their types and every byte",
       "local st = db:prepare('insert into t(name, v) values(?, ?)') "
       "for _, p in ipairs({{'int', 7}, {'real', 2.5}, {'nul', 'x\\0y'}, {'yes', true}, "
       "{'none', nil}}) do "
       "  assert(st:bind_values(p[1], p[2]) == lsqlite3.OK) assert(st:step() == lsqlite3.DONE) "
       "  assert(st:reset() == lsqlite3.OK) end "
       "local parts = {} "
       "for name, v in db:urows('select name, v from t where id > 3 order by id') do "
       "  parts[#parts + 1] = name .. '=' .. (math.type(v) or type(v)) .. ':' .. "
       "    (type(v) == 'string' and #v or tostring(v)) end "
       "out = table.concat(parts, ',')",
       "int=integer:7,real=float:2.5,nul=string:3,yes=integer:1,none=nil:nil"},
      {"bind by position: nil, out of range, a value it cannot bind",
       "local st = db:prepare('select ?, ?') "
       "out = st:bind_parameter_count() .. '|' .. st:bind(1, 'a') .. st:bind(2) .. '|' .. "
       "  st:bind(3, 1) .. st:bind(0, 1) .. '|' "
       "assert(st:step() == lsqlite3.ROW) "
       "out = out .. tostring(st:get_value(0)) .. tostring(st:get_value(1)) "
       "local ok, e = pcall(st.bind, st, 1, {}) out = out .. '|' .. tostring(ok) .. e",
       "2|00|2525|anil|falsecannot bind a table to parameter 1"},
      {"bind_names: marked names by name, anonymous and numbered by position, missing as NULL",
       "local st = db:prepare('select :a, $b, @c, :d, ?, ?6') "
       "st:bind_names({a = 1, b = 'two', c = 3.5, [5] = 'five', [6] = 'six', d2 = 'unused'}) "
       "st:step() local v = st:get_values() "
       "out = st:bind_parameter_count() .. '|' .. tostring(v[1]) .. v[2] .. tostring(v[3]) .. "
       "  tostring(v[4]) .. v[5] .. v[6]",
       "6|1two3.5nilfivesix"},
      {"bind_values wants one value per parameter",
       "local st = db:prepare('select ?, ?') local ok, e = pcall(st.bind_values, st, 1) "
       "out = tostring(ok) .. '|' .. e",
       "false|incorrect number of parameters to bind (1 given, 2 to bind)"},
      {"the database's row iterators",
       "local parts = {} "
       "for r in db:nrows('select name, v from t order by id') do parts[#parts + 1] = r.name .. "
       "r.v end "
       "for r in db:rows('select name, v from t order by id desc') do parts[#parts + 1] = r[1] "
       ".. r[2] end "
       "for n, v in db:urows('select name, v from t where v > 1 order by id') do "
       "parts[#parts + 1] = n .. v end "
       "out = table.concat(parts, ' ')",
       "a1 b2 c3 c3 b2 a1 b2 c3"},
      {"a statement's iterators run again, keeping its bindings",
       "local st = db:prepare('select name from t where v >= ? order by v') st:bind(1, 2) "
       "local parts = {} for n in st:urows() do parts[#parts + 1] = n end "
       "parts[#parts + 1] = '/' for r in st:rows() do parts[#parts + 1] = r[1] end "
       "st:bind(1, 3) for r in st:nrows() do parts[#parts + 1] = r.name end "
       "out = table.concat(parts) .. tostring(st:isopen())",
       "bc/bcctrue"},
      {"values off a row, names, a column out of range",
       "local st = db:prepare('select name, v as value from t order by id') "
       "local before = tostring(st:get_value(0)) .. #st:get_values() "
       "local ok, e = pcall(st.get_value, st, 2) "
       "st:step() local nv = st:get_named_values() "
       "out = before .. '|' .. table.concat(st:get_names(), ',') .. st:columns() .. '|' .. "
       "  st:get_value(0) .. nv.value .. '|' .. tostring(ok) .. "
       "  tostring(e:find('column index out of range', 1, true) ~= nil)",
       "nil0|name,value2|a1|falsetrue"},
      {"errors: prepare answers nil and the message; exec and step answer the code",
       "local st, msg = db:prepare('selec 1') "
       "local parts = {tostring(st), msg, db:errcode(), db:errmsg()} "
       "parts[#parts + 1] = db:exec(\"insert into t(name) values('a')\") "
       "parts[#parts + 1] = db:errmsg() "
       "local ins = db:prepare(\"insert into t(name) values('b')\") "
       "parts[#parts + 1] = ins:step() parts[#parts + 1] = ins:reset() "
       "local empty, why = db:prepare('-- nothing') parts[#parts + 1] = tostring(empty) .. why "
       "out = table.concat(parts, '|')",
       "nil|near \"selec\": syntax error|1|near \"selec\": syntax error|19|"
       "UNIQUE constraint failed: t.name|19|19|nilno SQL statement in the text"},
      {"the database's iterators raise SQLite's message",
       "local ok1, e1 = pcall(function() for r in db:rows('select nosuch from t') do end end) "
       "local n = 0 local ok2, e2 = pcall(function() "
       "  for v in db:urows('select 1 union all select abs(-9223372036854775807 - 1)') do "
       "n = n + v end end) "
       "out = tostring(ok1) .. e1 .. '|' .. tostring(ok2) .. e2 .. n",
       "falseno such column: nosuch|falseinteger overflow1"},
      {"changes, total_changes, last_insert_rowid",
       "db:exec('update t set v = v + 1 where v >= 2') local a = db:changes() "
       "db:exec(\"insert into t(name) values('d')\") "
       "out = a .. '|' .. db:changes() .. '|' .. db:total_changes() .. '|' .. "
       "db:last_insert_rowid()",
       "2|1|6|4"},
      {"exec passes udata, the count, values and names; a non-zero answer aborts",
       "local seen = {} "
       "local rc = db:exec('select name, v, null as z from t order by id', function(u, n, vals, "
       "names) seen[#seen + 1] = u .. n .. vals[1] .. vals[2] .. tostring(vals[3]) .. names[1] "
       ".. names[3] return 0 end, 'U') "
       "local calls = 0 "
       "local rc2 = db:exec('select * from t', function() calls = calls + 1 return 1 end) "
       "local rc3 = db:exec('select * from t', function() calls = calls + 1 end) "
       "out = rc .. '|' .. table.concat(seen, ',') .. '|' .. rc2 .. rc3 .. calls",
       "0|U3a1nilnamez,U3b2nilnamez,U3c3nilnamez|404"},
      {"a raising exec callback surfaces after exec, its value intact, and the database goes on",
       "local ok, e = pcall(db.exec, db, 'select * from t', function() error('boom', 0) end) "
       "local ok2, e2 = pcall(db.exec, db, 'select * from t', function() error({code = 7}) end) "
       "local ok3, e3 = pcall(db.exec, db, 'select 1', function() db:exec('select 1', "
       "function() error('inner', 0) end) end) "
       "out = tostring(ok) .. e .. '|' .. tostring(ok2) .. e2.code .. '|' .. tostring(ok3) .. e3 "
       ".. '|' .. db:exec(\"insert into t(name) values('z')\") .. db:changes() .. db:close()",
       "falseboom|false7|falseinner|010"},
      {"a callback that yields fails inside exec instead of leaving SQLite mid-call",
       "local co = coroutine.wrap(function() return db:exec('select 1', function() "
       "coroutine.yield('out') end) end) "
       "local ok, e = pcall(co) "
       "out = tostring(ok) .. tostring(e:find('yield across', 1, true) ~= nil) .. "
       "db:exec('select 1') .. db:close()",
       "falsetrue00"},
      {"closing finalizes the statements; using either afterwards is an error",
       "local st = db:prepare('select 1') "
       "local it = db:rows('select name from t') local first = it()[1] "
       "local rc = db:close() "
       "local _, e1 = pcall(st.step, st) local _, e2 = pcall(it) "
       "local _, e3 = pcall(db.exec, db, 'select 1') local _, e4 = pcall(db.errmsg, db) "
       "out = first .. rc .. tostring(db:isopen()) .. tostring(st:isopen()) .. '|' .. e1 .. '|' "
       ".. e2 .. '|' .. e3 .. '|' .. e4 .. '|' .. db:close() .. st:finalize() .. tostring(db) .. "
       "tostring(st)",
       "a0falsefalse|attempt to use a statement whose database was closed|attempt to use a "
       "statement whose database was closed|attempt to use a closed sqlite database|attempt to "
       "use a closed sqlite database|00sqlite database (closed)sqlite statement (closed)"},
      {"a finalized statement and a finished database iterator",
       "local st = db:prepare('select 1') local rc = st:finalize() "
       "local _, e = pcall(st.get_values, st) "
       "local it = db:urows('select 1') local a, b = it(), it() "
       "out = rc .. tostring(st:isopen()) .. '|' .. e .. '|' .. a .. tostring(b) .. tostring(it())",
       "0false|attempt to use a finalized statement|1nilnil"},
      {"the database cannot be closed from inside its own exec callback",
       "local ok, e = pcall(db.exec, db, 'select 1', function() db:close() end) "
       "out = tostring(ok) .. '|' .. e:gsub('^.-:1: ', '') .. '|' .. tostring(db:isopen()) .. "
       "db:close()",
       "false|cannot close a database from inside a call running on it|true0"},
      {"interrupt from a callback ends the exec",
       "local n = 0 "
       "out = db:exec('select * from t', function() n = n + 1 db:interrupt() return 0 end) .. n",
       "91"},
      {"methods check their object",
       "local st = db:prepare('select 1') local ok, e = pcall(db.exec, st, 'select 1') "
       "local ok2, e2 = pcall(st.step, db) "
       "out = tostring(ok) .. tostring(e:find('lsqlite3.database expected', 1, true) ~= nil) .. "
       "tostring(ok2) .. tostring(e2:find('lsqlite3.statement expected', 1, true) ~= nil) .. "
       "tostring(getmetatable(db)) .. tostring(getmetatable(st))",
       "falsetruefalsetruefalsefalse"},
      {"complete and busy_timeout",
       "out = tostring(lsqlite3.complete('select 1;')) .. tostring(lsqlite3.complete('select "
       "1')) .. tostring(lsqlite3.complete(\"select ';\")) .. db:busy_timeout(50)",
       "truefalsefalse0"},
  };
  // Cases that provoke a failure often go on to use the same db, to show it still works. After the
  // raising callbacks, "010" is an insert answering 0, one changed row and a close answering 0. In
  // the overflow case the first row is delivered before the second one raises, so n ends as 1 and
  // the text ends in "overflow1".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Errors raised with level 0 carry no script position and can be compared whole. Other cases
    // strip the position with gsub or only look for a part of the message, because the position
    // depends on the chunk.
    EXPECT_EQ(RunChunk(prelude + row.chunk), row.want);
  }
}

TEST(Lsqlite3Test, FilesAndOpenFlags) {
  TempDir dir;
  const std::string path = dir / "x.db";
  // The path is pasted into a single-quoted Lua string as it is, so it must hold no quote or
  // backslash. Order matters: the first read-only open has to come before the file exists, and the
  // plain open then creates it with its table. The doubled backslash leaves \0 for Lua to turn
  // into a NUL byte.
  const std::string chunk =
      "local path = '" + path +
      "' "
      "local ro, code, msg = lsqlite3.open(path, lsqlite3.OPEN_READONLY) "
      "local db = assert(lsqlite3.open(path)) db:exec('create table t(a)') db:close() "
      "local r = assert(lsqlite3.open(path, lsqlite3.OPEN_READONLY)) "
      "local rc = r:exec('insert into t values(1)') "
      "local ok, e = pcall(lsqlite3.open, '" +
      dir.path() +
      "/a\\0b') "
      "out = tostring(ro) .. code .. msg .. '|' .. rc .. r:errcode() .. '|' .. tostring(ok) .. "
      "tostring(e:find('name holds a NUL byte', 1, true) ~= nil)";
  // The 14 is SQLite's code for a file it cannot open, since read-only mode does not create one.
  // The 88 is the read-only code 8 twice, once from exec and once from errcode. A name with a NUL
  // raises an error and does not answer nil and a code.
  EXPECT_EQ(RunChunk(chunk), "nil14unable to open database file|88|falsetrue");
  // The name was refused, not cut at its NUL.
  EXPECT_NE(access((dir / "a").c_str(), F_OK), 0);
}

// Only statements hold the database alive; once nothing does, SQLite has freed everything it held.
TEST(Lsqlite3Test, CollectingFreesEverySqliteResource) {
  // SQLite's first use allocates process-wide tables of its own.
  EXPECT_EQ(RunChunk("out = lsqlite3.open_memory():close()"), "0");
  // Taken after the warm-up chunk's state is gone, so the tables SQLite keeps for good are already
  // counted.
  const sqlite3_int64 before = sqlite3_memory_used();
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // The database is a local, so when this chunk ends only the two statements in keep and the
  // iterator still lead to it. The iterator is called once and left part way through its rows, so
  // its statement is still open.
  EXPECT_EQ(RunIn(s,
                  "local db = lsqlite3.open_memory() "
                  "db:exec('create table t(a); insert into t values(1), (2)') "
                  "keep = {db:prepare('select count(*) from t'), db:prepare('select a from t')} "
                  "it = db:urows('select a from t') out = it()"),
            "1");
  // Without this, the equality at the end would also hold if SQLite were not counting memory at
  // all.
  EXPECT_GT(sqlite3_memory_used(), before);
  // Dropping one statement must not close the database under the others. The answer "1002" is 100,
  // SQLite's code for a row, followed by the count 2. Collecting twice matters because Lua keeps
  // an object with a finalizer through the cycle that runs it and frees it in a later one.
  EXPECT_EQ(RunIn(s,
                  "keep[2] = nil collectgarbage() collectgarbage() "
                  "out = keep[1]:step() .. keep[1]:get_value(0)"),
            "1002");
  EXPECT_EQ(RunIn(s, "keep = nil it = nil collectgarbage() collectgarbage() out = 'done'"), "done");
  // The engine is still alive here, so the memory must have come back through garbage collection
  // and not through closing the state.
  EXPECT_EQ(sqlite3_memory_used(), before);
}

// An error or a limit breach inside an exec callback ends the script with its own message, and
// SQLite is left whole: the callback never unwinds through it.
TEST(Lsqlite3Test, ExecCallbackFailuresEndTheScript) {
  struct Row {
    const char* name;
    int64_t memoryAbove;  // memory limit above the bytes in use after set-up; 0: none
    int64_t timeLimit;
    // Lua statements used as the body of the exec callback.
    const char* callback;
    // Only the start of the error text is compared with this. A row without a conversion simply
    // ignores the extra argument to snprintf.
    const char* message;  // with %lld for the memory limit
  };
  // The memory row keeps each new string of over 100 bytes reachable through its table, so
  // collection cannot bring the use back under the limit.
  const Row rows[] = {
      {"an error", 0, 0, "error('boom', 0)", "Lua runtime error:  boom"},
      {"time limit", 0, 300000000, "while true do end", "Script ran over time limit of 00:00:00."},
      {"memory limit", 4 << 20, 0,
       "local t = {} while true do t[#t + 1] = string.rep('x', 100) .. #t end",
       "Script ran over memory limit of %lld bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const sqlite3_int64 before = sqlite3_memory_used();
    {
      Error e;
      z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
      // Counting from what the engine already uses gives the callback the same 4 MiB (4 << 20 =
      // 4194304 bytes) however large a new state is.
      const int64_t memoryLimit = row.memoryAbove ? s.BytesInUse() + row.memoryAbove : 0;
      s.SetLimitsForTest(memoryLimit, row.timeLimit);
      // Both names are globals so that a later chunk can read them. The flag turns true only if
      // exec returns normally, so it tells whether the failure really ended the script.
      const std::string chunk = std::string(
                                    "after = false db = lsqlite3.open_memory() "
                                    "db:exec('select 1 union all select 2', function() ") +
                                row.callback + " end) after = true";
      EXPECT_FALSE(s.RunString(chunk.c_str(), &e));
      char want[256];
      std::snprintf(want, sizeof want, row.message, static_cast<long long>(memoryLimit));
      EXPECT_EQ(e.FmtText().ToString().substr(0, std::string(want).size()), want);
      // Lifts the limits before the state is used again.
      s.SetLimitsForTest(0, 0);
      // Only the plain error row goes on using its state: "false00" means the line after exec
      // never ran, and a new exec and the close both answer 0.
      if (!row.memoryAbove && !row.timeLimit) {
        EXPECT_EQ(RunIn(s, "out = tostring(after) .. db:exec('select 1') .. db:close()"),
                  "false00");
      }
    }
    // The state is gone: nothing SQLite held for the aborted exec is left behind.
    EXPECT_EQ(sqlite3_memory_used(), before);
  }
}

}  // namespace
