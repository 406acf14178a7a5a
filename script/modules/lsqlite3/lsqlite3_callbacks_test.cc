// The lsqlite3 module's callbacks as scripts use them, in a real engine state: user functions,
// aggregates, collations, hooks, handlers, backups and blobs, their error paths and what a
// callback may not do to the call running it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"
#include "script/testing/run_chunk.h"

namespace {

using platform::testing::TempDir;

// Builds a new script engine for each call, so no database, registered function or global passes
// from one chunk to the next. The extensions API level is the one these tests use to reach the
// lsqlite3 module. The answer is what the chunk stored in its global `out`, which is why the
// chunks below end by setting it.
std::string RunChunk(const std::string& chunk) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // The engine lives only as long as this call. Connections and statements a chunk leaves open go
  // down with it, so rows need not close them.
  return script::testing::RunForOut(s, chunk);
}

// One case of a table. The pointers are borrowed: string literals in most tables, but Refusals
// points them at local strings, which have to outlive the RunRows call.
struct Row {
  const char* name;
  // Lua source appended to the prelude in the same chunk, so it can use the locals `path`, `db`
  // and `col`. It has to set `out`.
  const char* chunk;
  // The whole expected text of `out`, compared exactly. Most rows glue several results together,
  // often with '|' between groups, so neighbouring digits may be separate values.
  const char* want;
};

// Every row runs on a fresh ":memory:" database holding t with the rows a 1, b 2, c 3, and with
// `path` a file name in an empty directory.
void RunRows(const Row* rows, size_t count) {
  // Shared by all rows of one call. The prelude removes the file at `path` before each row, so a
  // database left by an earlier row is not seen by the next.
  TempDir dir;
  // The asserts turn a failed setup into a Lua error at once rather than a puzzling mismatch
  // later. `col` joins the first column of a query with commas. A NULL there would end its loop
  // early, since Lua's generic `for` stops at a first value of nil, so queries that can yield NULL
  // are read in other ways. The closing space keeps the prelude's last word apart from the row's
  // chunk.
  const std::string prelude =
      "local path = '" + (dir / "f.db") +
      "' os.remove(path) "
      "local db = assert(lsqlite3.open_memory()) "
      "assert(db:exec(\"create table t(id integer primary key, name text unique, v integer); "
      "insert into t(name, v) values('a', 1), ('b', 2), ('c', 3)\") == lsqlite3.OK) "
      "local function col(sql) local r = {} for v in db:urows(sql) do r[#r + 1] = tostring(v) end "
      "return table.concat(r, ',') end ";
  // Expectations here do not stop the loop, so one run reports every failing row.
  for (size_t i = 0; i < count; ++i) {
    // All rows fail on the same source line; the trace tells which one it was.
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(RunChunk(prelude + rows[i].chunk), rows[i].want);
  }
}

// Covers what a script's function receives, what it can hand back, and how long a registration
// lasts. In the result kinds row, `result_int(2.7)` is cut to 2, `result_number(2)` stays a real
// and reads 2.0, three bytes long, and 'none' sets no result at all, which SQL sees as NULL. The
// text and blob results keep the NUL byte, shown as 0 in "x0y" and counted in the length of 3. In
// the last aggregate query no row reaches step, yet final still runs, with nil data and a count of
// 0.
TEST(Lsqlite3CallbacksTest, FunctionsAggregatesCollations) {
  // `deep(5)` enters the same function six times, one inside the other, through one shared context
  // object. Each level sets its result after the inner query has returned, so the outer call's
  // context must have been put back by then; deep(0) gives 0 and each of the five levels adds 1.
  // In the row on a running statement, SQLite refuses the replacement while `st` is in the middle
  // of its rows, so create_function answers false and both later reads still get 1 from the first
  // function.
  const Row rows[] = {
      {"a function over rows, with its user value",
       "db:create_function('tag', 2, function(ctx, a, b) ctx:result(a .. ctx:user_data() .. b) "
       "end, '-') "
       "out = col('select tag(name, v) from t order by id')",
       "a-1,b-2,c-3"},
      {"each result kind reaches SQL with its type",
       "db:create_function('k', 1, function(ctx, what) "
       "  if what == 'int' then ctx:result_int(2.7) elseif what == 'num' then "
       "ctx:result_number(2) elseif what == 'text' then ctx:result_text('x\\0y') elseif what == "
       "'blob' then ctx:result_blob('x\\0y') elseif what == 'null' then ctx:result_null() elseif "
       "what == 'bool' then ctx:result(true) elseif what == 'float' then ctx:result(0.5) end end) "
       "local parts = {} "
       "for _, w in ipairs({'int', 'num', 'text', 'blob', 'null', 'none', 'bool', 'float'}) do "
       "  for t, v, n in db:urows(\"select typeof(k('\" .. w .. \"')), k('\" .. w .. \"'), "
       "length(cast(k('\" .. w .. \"') as blob))\") do "
       "parts[#parts + 1] = t .. ':' .. tostring(v):gsub('%z', '0') .. ':' .. tostring(n) end end "
       "out = table.concat(parts, ' ')",
       "integer:2:1 real:2.0:3 text:x0y:3 blob:x0y:3 null:nil:nil null:nil:nil integer:1:1 "
       "real:0.5:3"},
      {"arguments keep their types; a variable count with -1",
       "db:create_function('types', -1, function(ctx, ...) local r = {} "
       "for i = 1, select('#', ...) do local v = select(i, ...) r[#r + 1] = math.type(v) or "
       "type(v) end ctx:result_text(table.concat(r, ' ')) end) "
       "out = col(\"select types(1, 2.5, 'x', x'00ff', null)\") .. '|' .. col('select types()')",
       "integer float string string nil|"},
      {"an aggregate per group with its data and count; an empty group",
       "db:create_aggregate('gcat', 1, function(ctx, v) "
       "  local acc = ctx:get_aggregate_data() or {} acc[#acc + 1] = v "
       "ctx:set_aggregate_data(acc) end, function(ctx) local acc = ctx:get_aggregate_data() "
       "  ctx:result_text(acc and table.concat(acc, '+') .. '#' .. ctx:aggregate_count() or "
       "'empty' .. ctx:aggregate_count()) end) "
       "out = col(\"select g || '=' || gcat(v) from (select 'x' as g, v from t union all select "
       "'y', v * 10 from t) group by g order by g\") .. '|' .. col('select gcat(v) from t where "
       "0')",
       "x=1+2+3#3,y=10+20+30#3|empty0"},
      {"a collation orders rows and can be removed",
       "db:exec(\"insert into t(name, v) values('B', 4)\") "
       "db:create_collation('nocase_rev', function(a, b) a, b = a:lower(), b:lower() "
       "if a == b then return 0 elseif a < b then return 1 else return -1 end end) "
       "local ordered = col('select name from t order by name collate nocase_rev, id') "
       "local removed = db:create_collation('nocase_rev', nil) "
       "local st, msg = db:prepare('select name from t order by name collate nocase_rev') "
       "out = ordered .. '|' .. tostring(removed) .. tostring(st) .. '|' .. msg",
       "c,b,B,a|truenil|no such collation sequence: nocase_rev"},
      {"a function may run SQL on its own database, and call itself through it",
       "db:create_function('total', 0, function(ctx) "
       "  for s in db:urows('select sum(v) from t') do ctx:result(s) end end) "
       "db:create_function('deep', 1, function(ctx, n) if n == 0 then ctx:result(0) else "
       "for r in db:urows('select deep(' .. (n - 1) .. ') + 1') do ctx:result(r) end end end) "
       "out = col('select total() + v from t order by id') .. '|' .. col('select deep(5)')",
       "7,8,9|5"},
      {"re-registering replaces the function; a bad argument count is an argument error",
       "db:create_function('f', 0, function(ctx) ctx:result(1) end) "
       "db:create_function('f', 0, function(ctx) ctx:result(2) end) "
       "local ok, e = pcall(db.create_function, db, 'g', 200, print) "
       "out = col('select f()') .. tostring(ok) .. tostring(e:find('argument count out of range', "
       "1, true) ~= nil)",
       "2falsetrue"},
      {"SQLite keeps a function a running statement uses",
       "db:create_function('f', 0, function(ctx) ctx:result(1) end) "
       "local st = db:prepare('select f() from t') st:step() "
       "local replaced = db:create_function('f', 0, function(ctx) ctx:result(2) end) "
       "st:step() local v = st:get_value(0) st:finalize() "
       "out = tostring(replaced) .. v .. col('select f()')",
       "false11"},
      {"a statement collected inside a function is finalized once the call ends",
       "local before = col('select count(*) from t') "
       "db:create_function('g', 0, function(ctx) local s = db:prepare('select * from t') "
       "s:step() s = nil collectgarbage() collectgarbage() ctx:result(1) end) "
       "out = col('select g() from t') .. '|' .. db:close()",
       "1,1,1|0"},
  };
  RunRows(rows, std::size(rows));
}

// In the hooks row, "U18maint4" reads as user value U, operation 18 (insert), database main, table
// t, rowid 4. C appears once, for the single insert: the explicit transaction ends in a rollback,
// so it logs R and never asks the commit hook. The veto then turns the insert of 'e' into a
// constraint error, 19, and a second R. The insert of 'f' comes after every hook is removed and
// adds nothing to the log. The count of 5 is a, b, c, d and f.
TEST(Lsqlite3CallbacksTest, HooksHandlersBackupsBlobs) {
  // The progress row's handler answers true on its third call, which gives 9 (interrupt) after 3
  // calls; once it is removed the same query finishes and the count stays at 3. The busy handler
  // sees tries 0 to 3 and gives up at 3, hence code 5. busy_timeout(20) then replaces it and
  // sleeps 1, 2, 5 and 10 ms, and 2 of the next 15, which makes 20; the following try finds no
  // time left and also ends in 5. After the commit the read succeeds with 0.
  const Row rows[] = {
      {"trace, update, commit and rollback hooks fire in order with their values",
       "local log = {} local function add(s) log[#log + 1] = s end "
       "db:trace(function(u, sql) add(u .. ':' .. sql) end, 'T') "
       "db:update_hook(function(u, op, dbn, tbl, rowid) add(u .. op .. dbn .. tbl .. rowid) end, "
       "'U') "
       "db:commit_hook(function(u) add(u) return false end, 'C') "
       "db:rollback_hook(function(u) add(u) end, 'R') "
       "local st = db:prepare(\"insert into t(name, v) values(?, 4)\") st:bind_values('d') "
       "st:step() "
       "db:exec(\"begin; update t set v = 9 where name = 'a'; delete from t where id = 2; "
       "rollback\") "
       "db:commit_hook(function() add('veto') return true end) "
       "local rc = db:exec(\"insert into t(name) values('e')\") "
       "db:trace(nil) db:update_hook(nil) db:commit_hook(nil) db:rollback_hook(nil) "
       "db:exec(\"insert into t(name) values('f')\") "
       "out = table.concat(log, ' ') .. '|' .. rc .. '|' .. col('select count(*) from t') .. "
       "'|' .. lsqlite3.INSERT .. lsqlite3.UPDATE .. lsqlite3.DELETE",
       "T:insert into t(name, v) values('d', 4) U18maint4 C T:begin; T:update t set v = 9 where "
       "name = 'a'; U23maint1 T:delete from t where id = 2; U9maint2 T:rollback R T:insert into "
       "t(name) values('e') U18maint5 veto R|19|5|18239"},
      {"a progress handler is called and interrupts with a true answer, and can be removed",
       "local n = 0 db:progress_handler(10, function(u) n = n + 1 return n >= u end, 3) "
       "local sql = 'with recursive c(x) as (select 1 union all select x + 1 from c where x < "
       "100000) select count(*) from c' "
       "local rc = db:exec(sql) local calls = n "
       "db:progress_handler() local rc2 = db:exec(sql) "
       "out = rc .. ':' .. calls .. '|' .. rc2 .. ':' .. n",
       "9:3|0:3"},
      {"a busy handler runs while another connection holds the lock; busy_timeout gives up",
       "local a = assert(lsqlite3.open(path)) a:exec('create table x(v); insert into x "
       "values(1)') "
       "local b = assert(lsqlite3.open(path)) "
       "assert(a:exec('begin exclusive') == lsqlite3.OK) "
       "local tries = {} b:busy_handler(function(u, n) tries[#tries + 1] = u .. n return n < 3 "
       "end, '#') "
       "local rc = b:exec('select * from x') "
       "b:busy_timeout(20) local rc2 = b:exec('select * from x') "
       "a:exec('commit') local rc3 = b:exec('select * from x') "
       "out = table.concat(tries, ' ') .. '|' .. rc .. rc2 .. rc3",
       "#0 #1 #2 #3|550"},
      {"a file database is backed up into memory and back",
       "local f = assert(lsqlite3.open(path)) "
       "f:exec('create table big(v); with recursive c(x) as (select 1 union all select x + 1 "
       "from c where x < 2000) insert into big select printf(\\'%0100d\\', x) from c') "
       "local mem = lsqlite3.open_memory() "
       "local bk = assert(lsqlite3.backup_init(mem, 'main', f, 'main')) "
       "local first = bk:step(5) local total, left = bk:pagecount(), bk:remaining() "
       "local steps = 1 while bk:step(5) == lsqlite3.OK do steps = steps + 1 end "
       "local fin = bk:finish() "
       "local function sum(d) for n in d:urows('select count(*) || \":\" || sum(v % 1000) from "
       "big') do return n end end "
       "local copied = sum(mem) "
       "mem:exec('delete from big where rowid > 1000') "
       "local back = lsqlite3.backup_init(f, 'main', mem, 'main') "
       "local rcBack = back:step(-1) back:finish() f:close() "
       "local again = lsqlite3.open(path) "
       "out = first .. '|' .. tostring(total > 50 and left == total - 5) .. '|' .. "
       "tostring(steps > 5) .. fin .. '|' .. copied .. '|' .. rcBack .. sum(again) .. '|' .. "
       "tostring(bk) .. select(2, pcall(bk.step, bk))",
       "0|true|true0|2000:999000|1011000:499500|sqlite backup (finished)attempt to use a "
       "finished backup"},
      {"backup_init failing answers nil, the code and the message",
       "local other = lsqlite3.open_memory() "
       "local b, code, msg = lsqlite3.backup_init(other, 'nosuch', db, 'main') "
       "out = tostring(b) .. code .. msg",
       "nil1unknown database nosuch"},
      {"blobs with NUL bytes round-trip through bind_blob, functions and reads",
       "local blob = 'a\\0b\\0\\255' "
       "local st = db:prepare('insert into t(name, v) values(?, ?)') "
       "st:bind(1, 'blobrow') st:bind_blob(2, blob) st:step() st:finalize() "
       "db:create_function('rev', 1, function(ctx, b) ctx:result_blob(b:reverse()) end) "
       "local parts = {} "
       "for ty, v, r, n in db:urows(\"select typeof(v), v, rev(v), length(v) from t where name = "
       "'blobrow'\") do parts = {ty, tostring(v == blob), tostring(r == blob:reverse()), n} end "
       "out = table.concat(parts, ',')",
       "blob,true,true,5"},
  };
  // The backup row's sums come from 1 to 2000 taken modulo 1000: two full cycles of 0 to 999 make
  // 2 * 499500 = 999000. With the rows above 1000 deleted one cycle is left, 499500. The numbers
  // are stored as text padded to 100 characters so that the table fills more than 50 pages and a
  // copy in steps of 5 needs several turns. "1011000:499500" is the code 101 (done) followed by
  // the count 1000 and the sum.
  RunRows(rows, std::size(rows));
}

// The row about close_vm and close counts final calls by 1 and rollback hooks by 100, so either
// kind of stray call would show. Its "1100101" is 1 final call before, step code 100 (a row),
// still 1 call, close code 0, and still 1 call. The iterator has been advanced by one group only,
// which leaves a group cut off, and the transaction is left open, so closing has something to roll
// back without telling Lua.
TEST(Lsqlite3CallbacksTest, StatementAndDatabaseInterface) {
  // In the first row the declared types are joined only up to the third, because the computed
  // column `w` has none and table.concat would raise on the nil. The parameter names are :id for
  // 1, nil for the nameless `?`, and nil for 3, which does not exist. In the aliases row,
  // close_vm(true) leaves the prepared statement `keep` open, while close_vm() without an argument
  // closes it too. An in-memory database has an empty file name, and an unknown database name
  // gives nil.
  const Row rows[] = {
      {"names, declared types, unpacked values and parameter names",
       "local st = db:prepare('select id, name, v, v + 1 as w from t where id = :id and name <> "
       "? order by id') "
       "st:bind_names({id = 2, [2] = 'z'}) st:step() "
       "local t = st:get_named_types() "
       "out = st:get_name(1) .. '|' .. tostring(st:get_type(0)) .. tostring(st:get_type(3)) .. "
       "'|' .. table.concat(st:get_types(), ',', 1, 3) .. '|' .. select('#', st:get_utypes()) .. "
       "'|' .. table.concat({st:get_unames()}, ',') .. '|' .. table.concat({st:get_uvalues()}, "
       "',') .. '|' .. t.name .. tostring(t.w) .. '|' .. st:bind_parameter_name(1) .. "
       "tostring(st:bind_parameter_name(2)) .. tostring(st:bind_parameter_name(3)) .. '|' .. "
       "st:last_insert_rowid()",
       "name|INTEGERnil|INTEGER,TEXT,INTEGER|4|id,name,v,w|2,b,2,3|TEXTnil|:idnilnil|3"},
      {"aliases, db_filename, close_vm, constants",
       "local f = lsqlite3.open(path) "
       "local keep = db:prepare('select 1') local it = db:urows('select 1') "
       "db:close_vm(true) local tempGone = keep:isopen() "
       "local ok = pcall(it) db:close_vm() "
       "out = db:execute('selec') .. db:error_code() .. db:error_message() .. '|' .. "
       "tostring(f:db_filename('main') == path) .. db:db_filename('main') .. "
       "tostring(db:db_filename('nosuch')) .. '|' .. tostring(tempGone) .. tostring(ok) .. "
       "tostring(keep:isopen()) .. '|' .. lsqlite3.INTEGER .. lsqlite3.FLOAT .. lsqlite3.TEXT .. "
       "lsqlite3.BLOB .. lsqlite3.NULL .. lsqlite3.CREATE_TABLE .. lsqlite3.SELECT .. '|' .. "
       "lsqlite3.lversion()",
       "11near \"selec\": syntax error|truenil|truetruefalse|12345221|0.9.5"},
      {"close_vm (here from inside a function) and close run no Lua: no final call for a cut "
       "group, no rollback hook",
       "local calls = 0 "
       "db:create_aggregate('a', 1, function() end, function(ctx) calls = calls + 1 "
       "ctx:result(1) end) "
       "db:rollback_hook(function() calls = calls + 100 end) "
       "db:exec(\"begin; insert into t(name, v) values('x', 4)\") "
       "local it = db:rows('select name, a(v) from t group by name') it() local before = calls "
       "db:create_function('cv', 0, function(ctx) db:close_vm(true) ctx:result(0) end) "
       "local cv = db:prepare('select cv()') local rc = cv:step() cv:finalize() "
       "out = before .. rc .. calls .. db:close() .. calls",
       "1100101"},
      {"the module table is read-only and lists its fields",
       "local ok, e = pcall(function() lsqlite3.open = print end) "
       "local n = 0 for k in pairs(lsqlite3) do if k == 'open' or k == 'OK' then n = n + 1 end end "
       "out = tostring(ok) .. '|' .. e:gsub('^.-:%d+: ', '') .. '|' .. n .. "
       "tostring(lsqlite3.open ~= print) .. tostring(getmetatable(lsqlite3))",
       "false|the lsqlite3 module cannot be changed (field 'open')|2truefalse"},
      {"native code and raw pointers are refused",
       "local r = {} for _, f in ipairs({function() db:load_extension('x') end, function() "
       "db:get_ptr() end, function() lsqlite3.open_ptr(1) end, function() "
       "lsqlite3.temp_directory('/tmp') end}) do local ok, e = pcall(f) r[#r + 1] = "
       "tostring(ok) .. e:gsub('^.-:%d+: ', '') end out = table.concat(r, '|')",
       "falseload_extension is refused: scripts cannot load native code into the host|falseraw "
       "connection pointers are refused: scripts cannot share a connection by address|falseraw "
       "connection pointers are refused: scripts cannot share a connection by address|"
       "falsetemp_directory is refused: it would change every SQLite user in the process"},
  };
  RunRows(rows, std::size(rows));
}

// A Lua error in a callback ends the library call and is raised once SQLite has returned, its
// value intact; the database goes on working. result_error is SQL's error, not Lua's.
TEST(Lsqlite3CallbacksTest, ErrorPaths) {
  // Errors are raised with level 0 where the text is compared, so Lua adds no position to it; the
  // first row throws a table and reads a field back, which shows that the value is not turned into
  // a string. An error in the update hook does not undo the update, so the sum is 0, whereas one
  // in the commit hook does, and the sum stays 1 + 2 + 3 = 6. After the failing final call, reset
  // answers the statement's own error code, 1, and the table still counts 3 rows.
  const Row rows[] = {
      {"function",
       "db:create_function('boom', 0, function() error({code = 7}) end) "
       "local ok, e = pcall(db.exec, db, 'select boom()') out = tostring(ok) .. e.code",
       "false7"},
      {"aggregate step",
       "db:create_aggregate('a', 1, function() error('in step', 0) end, function(ctx) "
       "ctx:result(1) end) local ok, e = pcall(col, 'select a(v) from t') out = tostring(ok) .. e",
       "falsein step"},
      {"aggregate final",
       "db:create_aggregate('a', 1, function() end, function() error('in final', 0) end) "
       "local st = db:prepare('select a(v) from t') local ok, e = pcall(st.step, st) "
       "out = tostring(ok) .. e .. st:reset() .. col('select count(*) from t')",
       "falsein final13"},
      {"collation",
       "db:create_collation('c', function() error('in collation', 0) end) "
       "local ok, e = pcall(col, 'select name from t order by name collate c') "
       "out = tostring(ok) .. e",
       "falsein collation"},
      {"update hook",
       "db:update_hook(function() error('in hook', 0) end) "
       "local ok, e = pcall(db.exec, db, 'update t set v = 0') "
       "out = tostring(ok) .. e .. col('select sum(v) from t')",
       "falsein hook0"},
      {"commit hook: the commit becomes a rollback",
       "db:commit_hook(function() error('in commit', 0) end) "
       "local ok, e = pcall(db.exec, db, 'update t set v = 0') db:commit_hook(nil) "
       "out = tostring(ok) .. e .. col('select sum(v) from t')",
       "falsein commit6"},
      {"trace",
       "db:trace(function() error('in trace', 0) end) "
       "local ok, e = pcall(db.exec, db, 'select 1') out = tostring(ok) .. e",
       "falsein trace"},
      {"progress handler",
       "db:progress_handler(1, function() error('in progress', 0) end) "
       "local ok, e = pcall(col, 'select count(*) from t') "
       "out = tostring(ok) .. e",
       "falsein progress"},
      {"busy handler",
       "local a, b = lsqlite3.open(path), lsqlite3.open(path) a:exec('create table x(v)') "
       "a:exec('begin exclusive') b:busy_handler(function() error('in busy', 0) end) "
       "local ok, e = pcall(b.exec, b, 'select * from x') a:exec('commit') "
       "out = tostring(ok) .. e .. b:exec('select * from x')",
       "falsein busy0"},
      {"result_error is an SQL error",
       "db:create_function('bad', 0, function(ctx) ctx:result_error('no good') end) "
       "out = db:exec('select bad()') .. db:errmsg()",
       "1no good"},
      {"a context used outside its call, and a plain function's context as an aggregate's",
       "local saved db:create_function('keep', 0, function(ctx) saved = ctx "
       "local ok, e = pcall(ctx.get_aggregate_data, ctx) ctx:result(e) end) "
       "local inside = col('select keep()') local ok, e = pcall(saved.result, saved, 1) "
       "out = inside:gsub('^.-:%d+: ', '') .. '|' .. tostring(ok) .. e:gsub('^.-:%d+: ', '')",
       "not an aggregate function's context|falsethe function context is used outside its "
       "function's call"},
  };
  RunRows(rows, std::size(rows));
}

// What a callback may not do to the call running it.
TEST(Lsqlite3CallbacksTest, Refusals) {
  // Here `want` is only the refusal's message. The loop below adds the pcall around the chunk and
  // the check that the database survived, so these chunks do not set `out` themselves.
  const Row rows[] = {
      {"a function closing its own database",
       "db:create_function('f', 0, function(ctx) db:close() end)",
       "cannot close a database from inside a call running on it"},
      {"a function finalizing the statement running it",
       "local st db:create_function('f', 0, function(ctx) st:finalize() end) "
       "st = db:prepare('select f()') st:step()",
       "cannot use a statement from inside its own step"},
      {"a function stepping the statement running it",
       "local st db:create_function('f', 0, function(ctx) st:step() end) "
       "st = db:prepare('select f()') st:step()",
       "cannot use a statement from inside its own step"},
      {"an update hook running SQL on its database",
       "db:update_hook(function() db:exec('select 1') end) db:exec('update t set v = 1')",
       "cannot use a database from inside its own update hook"},
      {"a commit hook closing its database",
       "db:commit_hook(function() db:close() end) db:exec('update t set v = 1')",
       "cannot close a database from inside a call running on it"},
      {"a collation preparing on its database",
       "db:create_collation('c', function() db:prepare('select 1') return 0 end) "
       "col('select name from t order by name collate c')",
       "cannot use a database from inside its own collation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A function refused runs inside the statement; the chunk ends with the call that fires it.
    std::string chunk = row.chunk;
    // Looks for the text of any call that could fire the callback. Only the first row has none: it
    // registers `f` and stops, so a query that calls it is appended. The search does not tell a
    // call inside the callback from one after it, so a new row that has such a text only within
    // its callback must also bring its own trigger.
    if (chunk.find("st:step()") == std::string::npos && chunk.find("col(") == std::string::npos &&
        chunk.find("db:exec(") == std::string::npos) {
      chunk += " col('select f()')";
    }
    // The inner pcall catches the refusal as it leaves the outermost library call, and gsub strips
    // the chunk name and line in front of the message. The last part then uses the same connection
    // again: it has to be open and still count three rows, which shows that a refused call leaves
    // the database working.
    const std::string full = "local ok, e = pcall(function() " + chunk +
                             " end) out = tostring(ok) .. '|' .. e:gsub('^.-:%d+: ', '') .. "
                             "'|' .. tostring(db:isopen()) .. col('select count(*) from t')";
    // "false" is pcall's answer, and "true3" is isopen followed by the row count.
    const std::string want = std::string("false|") + row.want + "|true3";
    // Borrows the buffers of `full` and `want`, which live until the end of this turn of the loop;
    // RunRows is done with them by then.
    const Row withWant{row.name, full.c_str(), want.c_str()};
    RunRows(&withWant, 1);
  }
}

// The engine's limits reach SQL that runs long without calling Lua, a wait for a lock, and a user
// function running away inside a statement; SQLite is left whole each time.
TEST(Lsqlite3CallbacksTest, TheEnginesLimitsEndLongStatements) {
  // These chunks end by hitting a limit and leave no `out` to compare, and the limits must be set
  // between the setup and the chunk, so this test drives the engine itself instead of using
  // RunRows.
  TempDir dir;
  const std::string path = dir / "lock.db";
  // `holder` is a global on purpose. A local would become garbage when the setup chunk ends, and
  // collecting the connection could release the exclusive lock before the next chunk waits for it.
  const std::string lock = "holder = lsqlite3.open('" + path +
                           "') holder:exec('create table x(v)') holder:exec('begin exclusive')";
  // Each row reaches the limit by another route. The recursive query runs no Lua, so only the
  // progress handler, called every 1000 instructions, can notice the limit. The busy wait of
  // 600000 ms is ten minutes, slept in steps of at most 100 ms with a limit check before each. The
  // looping and the allocating functions are stopped inside Lua, and their error has to pass
  // through SQLite's running step.
  const struct {
    const char* name;
    // Runs before the limits are set, in the same engine as `chunk`; empty when nothing has to be
    // prepared.
    std::string setUp;
    std::string chunk;
    // Selects which limit is set and which message is expected: memory when true, time otherwise.
    bool memory = false;
  } rows[] = {
      {"an endless recursive query", "",
       "local db = lsqlite3.open_memory() db:exec('with recursive c(x) as (select 1 union all "
       "select x + 1 from c) select count(*) from c')"},
      {"a long busy timeout", lock,
       "local b = lsqlite3.open('" + path + "') b:busy_timeout(600000) b:exec('select * from x')"},
      {"a function looping inside a statement", "",
       "local db = lsqlite3.open_memory() db:create_function('spin', 1, function(ctx, v) "
       "while true do end end) for _ in db:urows('select spin(1)') do end"},
      {"a function allocating inside a statement", "",
       "local db = lsqlite3.open_memory() db:create_function('grow', 1, function(ctx, v) "
       "local t = {} while true do t[#t + 1] = string.rep('x', 100) .. #t end end) "
       "for _ in db:urows(\"select grow('x')\") do end",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SQLite counts its outstanding bytes for the whole process, so the figure is taken before the
    // engine exists. The comparison holds only while nothing else in the process uses SQLite.
    const sqlite3_int64 before = sqlite3_memory_used();
    {
      // Declared inside the inner block so that the engine, with its connections and statements,
      // is gone before memory is compared at the end.
      Error e;
      z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
      if (!row.setUp.empty()) {
        // Stops the test when the setup fails: without the lock the busy row would have nothing to
        // wait for. The appended assignment gives the setup a known answer.
        ASSERT_EQ(script::testing::RunForOut(s, row.setUp + " out = 1"), "1");
      }
      // The memory limit is counted from what the engine uses now, plus 4 << 20 bytes (4 MiB), so
      // the room left to the chunk does not depend on what start-up took. Each row sets one limit
      // and passes 0 for the other.
      s.SetLimitsForTest(row.memory ? s.BytesInUse() + (4 << 20) : 0, row.memory ? 0 : 300000000);
      // A limit ends the chunk as an error, so the run has to answer false and leave its message
      // in `e`.
      EXPECT_FALSE(s.RunString(row.chunk.c_str(), &e));
      const std::string want =
          row.memory ? "Script ran over memory limit" : "Script ran over time limit";
      // Searching backwards from position 0 can match only at the very start, so this tests the
      // prefix and leaves the rest of the message free. A message that starts otherwise gives
      // npos.
      EXPECT_EQ(e.FmtText().ToString().rfind(want, 0), 0u) << e.FmtText().ToString();
    }
    // Equal figures mean that ending the statement halfway left no statement, connection or value
    // buffer behind in SQLite.
    EXPECT_EQ(sqlite3_memory_used(), before);
  }
}

}  // namespace
