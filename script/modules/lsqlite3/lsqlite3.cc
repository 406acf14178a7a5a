// SQLite for scripts: the database object, the call scope, the exec callback and the module table,
// over SQLite's C API. Statements are in lsqlite3_statement.cc, user functions and hooks in
// lsqlite3_callbacks.cc, backups in lsqlite3_backup.cc.
#include "script/modules/lsqlite3/lsqlite3.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "script/luabind/core.h"
#include "script/modules/lsqlite3/lsqlite3_internal.h"

namespace lsqlite3::internal {

using luabind::Walled;

namespace {
const char kVersion[] = "0.9.5";
}  // namespace

// --- Life cycle

int FinalizeStmt(Stmt* s) {
  if (!s->stmt) return SQLITE_OK;
  const int rc = sqlite3_finalize(s->stmt);
  s->stmt = nullptr;
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    s->db->stmts = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  return rc;
}

namespace {

void FinalizeOrphans(Db* d) {
  for (int i = 0; i < d->orphanCount; ++i) sqlite3_finalize(d->orphans[i]);
  d->orphanCount = 0;
}

int CloseDb(Db* d) {
  if (!d->db) return SQLITE_OK;
  FinishBackups(d);
  FinalizeOrphans(d);
  std::free(d->orphans);
  d->orphans = nullptr;
  d->orphanRoom = 0;
  while (d->stmts) {
    d->stmts->dbClosed = true;
    FinalizeStmt(d->stmts);
  }
  const int rc = sqlite3_close_v2(d->db);
  d->db = nullptr;
  ReleaseHooks(d);
  return rc;
}

}  // namespace

DbCall::DbCall(lua_State* L, Db* d) : L_(L), d_(d), saved_(d->call) {
  d->call.Open(L);
  ++d->calls;
  SyncProgress(d);
}

DbCall::~DbCall() {
  d_->call = saved_;
  if (--d_->calls == 0 && d_->orphanCount > 0) FinalizeOrphans(d_);
}

void DbCall::Check() { d_->call.Raise(L_, "no stack room to run an sqlite callback"); }

Db* CheckDb(lua_State* L, int index, DbUse use) {
  Db* d = static_cast<Db*>(luabind::CheckUserdata(L, index, kDbMeta));
  if (!d->db) luaL_error(L, "attempt to use a closed sqlite database");
  if (use == DbUse::kClose && d->calls > 0) {
    luaL_error(L, "cannot close a database from inside a call running on it");
  }
  if (use != DbUse::kAny && d->inside) {
    luaL_error(L, "cannot use a database from inside its own %s", d->inside);
  }
  return d;
}

Stmt* CheckStmt(lua_State* L, int index, DbUse use) {
  Stmt* s = static_cast<Stmt*>(luabind::CheckUserdata(L, index, kStmtMeta));
  if (!s->stmt) {
    luaL_error(L, s->dbClosed ? "attempt to use a statement whose database was closed"
                              : "attempt to use a finalized statement");
  }
  if (s->busy > 0) luaL_error(L, "cannot use a statement from inside its own step");
  if (use != DbUse::kAny && s->db->inside) {
    luaL_error(L, "cannot use a database from inside its own %s", s->db->inside);
  }
  return s;
}

namespace {

// Pushes a new statement object on the database at dbIndex and prepares the first statement of
// sql into it. On failure pops it again and answers the code with the message pushed instead.
// The object is made before SQLite is asked, so a Lua memory error leaks nothing.
int PushPrepared(lua_State* L, int dbIndex, Db* d, const char* sql, size_t len, bool temp) {
  dbIndex = lua_absindex(L, dbIndex);
  auto* s = static_cast<Stmt*>(lua_newuserdata(L, sizeof(Stmt)));
  *s = Stmt{nullptr, d, nullptr, nullptr, false, temp, 0};
  luaL_setmetatable(L, kStmtMeta);
  lua_pushvalue(L, dbIndex);
  lua_setuservalue(L, -2);
  sqlite3_stmt* stmt = nullptr;
  int rc;
  {
    // Reading the schema may wait on a lock (the busy handler) or run long (progress).
    DbCall scope(L, d);
    rc = sqlite3_prepare_v2(d->db, sql, len > INT32_MAX ? -1 : static_cast<int>(len), &stmt,
                            nullptr);
    if (d->call.Failed()) sqlite3_finalize(stmt);
    scope.Check();
  }
  if (rc != SQLITE_OK) {
    lua_pop(L, 1);
    lua_pushstring(L, sqlite3_errmsg(d->db));
    return rc;
  }
  // Only blanks or comments: nothing a statement object could run.
  if (!stmt) {
    lua_pop(L, 1);
    lua_pushliteral(L, "no SQL statement in the text");
    return SQLITE_MISUSE;
  }
  s->stmt = stmt;
  s->next = d->stmts;
  if (d->stmts) d->stmts->prev = s;
  d->stmts = s;
  return SQLITE_OK;
}

// --- Database methods

// db:nrows/rows/urows(sql): an iterator over a statement made for the one loop.
template <RowKind kKind>
int DbRows(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  size_t len = 0;
  const char* sql = luaL_checklstring(L, 2, &len);
  if (PushPrepared(L, 1, d, sql, len, true) != SQLITE_OK) return lua_error(L);
  PushRowIterator(L, kKind, true);
  return 1;
}

int DbClose(lua_State* L) {
  auto* d = static_cast<Db*>(luaL_checkudata(L, 1, kDbMeta));
  if (!d->db) {
    lua_pushinteger(L, SQLITE_OK);
    return 1;
  }
  // No call runs on it, so no Lua runs while it closes (an aggregate cut short gets no final call,
  // the rollback of an open transaction no rollback hook): nothing can add to what is being freed.
  CheckDb(L, 1, DbUse::kClose);
  lua_pushinteger(L, CloseDb(d));
  return 1;
}

int DbGc(lua_State* L) {
  CloseDb(static_cast<Db*>(lua_touserdata(L, 1)));
  return 0;
}

int DbIsOpen(lua_State* L) {
  lua_pushboolean(L, static_cast<Db*>(luaL_checkudata(L, 1, kDbMeta))->db != nullptr);
  return 1;
}

int DbToString(lua_State* L) {
  auto* d = static_cast<Db*>(luaL_checkudata(L, 1, kDbMeta));
  if (d->db) {
    lua_pushfstring(L, "sqlite database (%p)", static_cast<void*>(d));
  } else {
    lua_pushstring(L, "sqlite database (closed)");
  }
  return 1;
}

// One row of an exec call, as SQLite hands it to the callback.
struct ExecRowData {
  int cols;
  char** values;
  char** names;
};

// Runs under lua_pcall with the row (light userdata), the script's callback and its user value:
// calls the callback with (udata, cols, values, names) and answers whether it asked to stop (a
// non-zero number).
int ExecRow(lua_State* L) {
  const auto* c = static_cast<const ExecRowData*>(lua_touserdata(L, 1));
  lua_pushvalue(L, 2);
  lua_pushvalue(L, 3);
  lua_pushinteger(L, c->cols);
  lua_createtable(L, c->cols, 0);
  lua_createtable(L, c->cols, 0);
  for (int i = 0; i < c->cols; ++i) {
    if (c->values[i]) {
      lua_pushstring(L, c->values[i]);
      lua_rawseti(L, -3, i + 1);
    }
    lua_pushstring(L, c->names[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_call(L, 4, 1);
  int isNumber = 0;
  const lua_Number r = lua_tonumberx(L, -1, &isNumber);
  lua_pushboolean(L, isNumber && r != 0);
  return 1;
}

// Called by SQLite inside DbExec, whose frame holds the callback at 3 and its user value at 4.
// Nothing may unwind from here, so the script runs in a protected call; a failed call leaves its
// error value on the stack (the scope raises it) and asks SQLite to abort.
int ExecCallback(void* arg, int cols, char** values, char** names) {
  auto* d = static_cast<Db*>(arg);
  lua_State* L = d->call.Ready();
  if (!L || !d->call.Room(5)) return 1;
  ExecRowData row{cols, values, names};
  lua_pushcfunction(L, Walled<ExecRow>);
  lua_pushlightuserdata(L, &row);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  if (!d->call.Call(3, 1)) return 1;
  const bool stop = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return stop ? 1 : 0;
}

int DbExec(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  const char* sql = luaL_checkstring(L, 2);
  const bool withCallback = !lua_isnoneornil(L, 3);
  if (withCallback) luaL_checktype(L, 3, LUA_TFUNCTION);
  lua_settop(L, 4);
  int rc;
  {
    DbCall scope(L, d);
    rc = sqlite3_exec(d->db, sql, withCallback ? ExecCallback : nullptr, d, nullptr);
    scope.Check();
  }
  lua_pushinteger(L, rc);
  return 1;
}

int DbPrepare(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  size_t len = 0;
  const char* sql = luaL_checklstring(L, 2, &len);
  if (PushPrepared(L, 1, d, sql, len, false) != SQLITE_OK) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

int DbErrCode(lua_State* L) {
  lua_pushinteger(L, sqlite3_errcode(CheckDb(L, 1, DbUse::kAny)->db));
  return 1;
}

int DbErrMsg(lua_State* L) {
  lua_pushstring(L, sqlite3_errmsg(CheckDb(L, 1, DbUse::kAny)->db));
  return 1;
}

int DbLastInsertRowid(lua_State* L) {
  lua_pushinteger(L, sqlite3_last_insert_rowid(CheckDb(L, 1, DbUse::kAny)->db));
  return 1;
}

int DbChanges(lua_State* L) {
  lua_pushinteger(L, sqlite3_changes64(CheckDb(L, 1, DbUse::kAny)->db));
  return 1;
}

int DbTotalChanges(lua_State* L) {
  lua_pushinteger(L, sqlite3_total_changes64(CheckDb(L, 1, DbUse::kAny)->db));
  return 1;
}

int DbInterrupt(lua_State* L) {
  sqlite3_interrupt(CheckDb(L, 1, DbUse::kAny)->db);
  return 0;
}

int DbFilename(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kAny);
  const char* name = sqlite3_db_filename(d->db, luaL_optstring(L, 2, "main"));
  if (name) {
    lua_pushstring(L, name);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// close_vm([temponly]): finalizes the statements still open, or with temponly only those the
// database's row iterators made.
int DbCloseVm(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  const bool tempOnly = lua_toboolean(L, 2);
  for (Stmt* s = d->stmts; s; s = s->next) {
    if (s->busy > 0 && (!tempOnly || s->temp)) {
      return luaL_error(L, "cannot finalize a statement from inside its own step");
    }
  }
  // No Lua runs meanwhile (an aggregate cut short gets no final call): a script finalizing or
  // collecting the next statement of the list would pull it from under the walk.
  const luabind::ParkedError running = d->call;
  d->call.Close();
  Stmt* s = d->stmts;
  while (s) {
    Stmt* next = s->next;
    if (!tempOnly || s->temp) FinalizeStmt(s);
    s = next;
  }
  d->call = running;
  lua_pushinteger(L, SQLITE_OK);
  return 1;
}

int DbLoadExtension(lua_State* L) {
  return luaL_error(L, "load_extension is refused: scripts cannot load native code into the host");
}

int RefusePointer(lua_State* L) {
  return luaL_error(L,
                    "raw connection pointers are refused: scripts cannot share a connection "
                    "by address");
}

int RefuseTempDirectory(lua_State* L) {
  return luaL_error(L,
                    "temp_directory is refused: it would change every SQLite user in the "
                    "process");
}

// --- Module functions

int Open(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, std::strlen(name) == len, 1, "name holds a NUL byte");
  const lua_Integer flags = luaL_optinteger(L, 2, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  auto* d = static_cast<Db*>(lua_newuserdata(L, sizeof(Db)));
  *d = Db{};
  d->main = main;
  for (int i = 0; i < kHooks; ++i) d->hookFn[i] = d->hookData[i] = LUA_NOREF;
  luaL_setmetatable(L, kDbMeta);
  const int rc = sqlite3_open_v2(name, &d->db, static_cast<int>(flags), nullptr);
  if (rc == SQLITE_OK) return 1;
  lua_pushnil(L);
  lua_pushinteger(L, rc);
  lua_pushstring(L, d->db ? sqlite3_errmsg(d->db) : sqlite3_errstr(rc));
  CloseDb(d);
  return 3;
}

int OpenMemory(lua_State* L) {
  lua_settop(L, 0);
  lua_pushliteral(L, ":memory:");
  return Open(L);
}

int Version(lua_State* L) {
  lua_pushstring(L, sqlite3_libversion());
  return 1;
}

int LVersion(lua_State* L) {
  lua_pushstring(L, kVersion);
  return 1;
}

int Complete(lua_State* L) {
  lua_pushboolean(L, sqlite3_complete(luaL_checkstring(L, 1)) != 0);
  return 1;
}

const luabind::FunctionEntry kDbMethods[] = {
    {"close", Walled<DbClose>},
    {"isopen", Walled<DbIsOpen>},
    {"exec", Walled<DbExec>},
    {"execute", Walled<DbExec>},
    {"prepare", Walled<DbPrepare>},
    {"nrows", Walled<DbRows<RowKind::kNamed>>},
    {"rows", Walled<DbRows<RowKind::kArray>>},
    {"urows", Walled<DbRows<RowKind::kUnpacked>>},
    {"errcode", Walled<DbErrCode>},
    {"error_code", Walled<DbErrCode>},
    {"errmsg", Walled<DbErrMsg>},
    {"error_message", Walled<DbErrMsg>},
    {"last_insert_rowid", Walled<DbLastInsertRowid>},
    {"changes", Walled<DbChanges>},
    {"total_changes", Walled<DbTotalChanges>},
    {"interrupt", Walled<DbInterrupt>},
    {"db_filename", Walled<DbFilename>},
    {"close_vm", Walled<DbCloseVm>},
    {"load_extension", Walled<DbLoadExtension>},
    {"get_ptr", Walled<RefusePointer>},
};

const luabind::FunctionEntry kDbMetaFunctions[] = {
    {"__gc", Walled<DbGc>},
    {"__tostring", Walled<DbToString>},
};

const luabind::FunctionEntry kModuleFunctions[] = {
    {"open", Walled<Open>},
    {"open_memory", Walled<OpenMemory>},
    {"version", Walled<Version>},
    {"lversion", Walled<LVersion>},
    {"complete", Walled<Complete>},
    {"backup_init", Walled<BackupInit>},
    {"open_ptr", Walled<RefusePointer>},
    {"temp_directory", Walled<RefuseTempDirectory>},
};

int RefuseWrite(lua_State* L) {
  return luaL_error(L, "the lsqlite3 module cannot be changed (field '%s')",
                    luaL_tolstring(L, 2, nullptr));
}

int ModuleNext(lua_State* L) {
  lua_settop(L, 2);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

// __pairs of the module's proxy: next over the real table (upvalue 1), not the global a script
// may have replaced.
int ModulePairs(lua_State* L) {
  lua_pushcfunction(L, Walled<ModuleNext>);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushnil(L);
  return 3;
}

}  // namespace

}  // namespace lsqlite3::internal

int luaopen_lsqlite3(lua_State* L) {
  using namespace lsqlite3::internal;
  luabind::NewType(L, kDbMeta, kDbMethods, kDbMetaFunctions, luabind::MetatableLock::kFalse);
  // The callback half's database methods join the class's method table.
  lua_getfield(L, -1, "__index");
  luabind::SetFunctions(L, -1, CallbackDbMethods(), -2);
  lua_pop(L, 2);
  RegisterStatementClass(L);
  RegisterCallbackClasses(L);
  RegisterBackupClass(L);
  lua_createtable(L, 0, 160);
  luabind::SetFunctions(L, -1, kModuleFunctions);
  SetConstants(L, -1);
  // What scripts get is a proxy: reads reach the table, writes are refused, so one script cannot
  // replace a function another one calls.
  const int table = lua_gettop(L);
  lua_newtable(L);
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, table);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, Walled<RefuseWrite>);
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, table);
  lua_pushcclosure(L, Walled<ModulePairs>, 1);
  lua_setfield(L, -2, "__pairs");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  return 1;
}
