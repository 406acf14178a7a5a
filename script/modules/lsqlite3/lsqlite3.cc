// SQLite for scripts: the database and statement objects, their row iterators and the exec
// callback, over SQLite's C API. User functions and hooks are in lsqlite3_callbacks.cc, backups in
// lsqlite3_backup.cc. Longer than usual: the two classes share the row iterators, the value
// conversions and the call scope, which a split would have to expose to each other.
#include "script/modules/lsqlite3/lsqlite3.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "script/luabind/core.h"
#include "script/modules/lsqlite3/lsqlite3_internal.h"

namespace lsqlite3_internal {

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

Scope::Scope(lua_State* L, Db* d)
    : L_(L), d_(d), savedL_(d->L), savedFailed_(d->failed), savedStackFull_(d->stackFull) {
  d->L = L;
  d->failed = d->stackFull = false;
  ++d->calls;
  SyncProgress(d);
}

Scope::~Scope() {
  d_->L = savedL_;
  d_->failed = savedFailed_;
  d_->stackFull = savedStackFull_;
  if (--d_->calls == 0 && d_->orphanCount > 0) FinalizeOrphans(d_);
}

void Scope::Check() {
  if (!d_->failed) return;
  if (d_->stackFull) luaL_error(L_, "no stack room to run an sqlite callback");
  lua_error(L_);
}

// The userdata at index when its metatable is tname's. Methods carry their class's metatable as
// upvalue 1, which spares the registry look-up on every call; anything else takes the standard
// check (and its argument error).
void* ToSelf(lua_State* L, int index, const char* tname) {
  void* p = lua_touserdata(L, index);
  if (p && lua_getmetatable(L, index)) {
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    if (same) return p;
  }
  return luaL_checkudata(L, index, tname);
}

Db* CheckDb(lua_State* L, int index, Use use) {
  Db* d = static_cast<Db*>(ToSelf(L, index, kDbMeta));
  if (!d->db) luaL_error(L, "attempt to use a closed sqlite database");
  if (use == Use::kClose && d->calls > 0) {
    luaL_error(L, "cannot close a database from inside a call running on it");
  }
  if (use != Use::kAny && d->inside) {
    luaL_error(L, "cannot use a database from inside its own %s", d->inside);
  }
  return d;
}

Stmt* CheckStmt(lua_State* L, int index, Use use) {
  Stmt* s = static_cast<Stmt*>(ToSelf(L, index, kStmtMeta));
  if (!s->stmt) {
    luaL_error(L, s->dbClosed ? "attempt to use a statement whose database was closed"
                              : "attempt to use a finalized statement");
  }
  if (s->busy > 0) luaL_error(L, "cannot use a statement from inside its own step");
  if (use != Use::kAny && s->db->inside) {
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
    Scope scope(L, d);
    rc = sqlite3_prepare_v2(d->db, sql, len > INT32_MAX ? -1 : static_cast<int>(len), &stmt,
                            nullptr);
    if (d->failed) sqlite3_finalize(stmt);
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

// Steps s in a scope: a callback's error is raised once SQLite has returned.
int Step(lua_State* L, Stmt* s) {
  StmtBusy busy(s);
  Scope scope(L, s->db);
  const int rc = sqlite3_step(s->stmt);
  scope.Check();
  return rc;
}

int Reset(lua_State* L, Stmt* s) {
  StmtBusy busy(s);
  Scope scope(L, s->db);
  const int rc = sqlite3_reset(s->stmt);
  scope.Check();
  return rc;
}

// Finalizing may end an aggregate (its final function runs).
int Finalize(lua_State* L, Stmt* s) {
  Db* d = s->db;
  Scope scope(L, d);
  const int rc = FinalizeStmt(s);
  scope.Check();
  return rc;
}

// --- Values

void PushColumn(lua_State* L, sqlite3_stmt* s, int i) {
  const int type = sqlite3_column_type(s, i);
  switch (type) {
    case SQLITE_INTEGER:
      lua_pushinteger(L, sqlite3_column_int64(s, i));
      return;
    case SQLITE_FLOAT:
      lua_pushnumber(L, sqlite3_column_double(s, i));
      return;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, i))
                                          : sqlite3_column_blob(s, i);
      const int n = sqlite3_column_bytes(s, i);
      if (!p && sqlite3_errcode(sqlite3_db_handle(s)) == SQLITE_NOMEM) {
        luaL_error(L, "out of memory reading column %d", i);
      }
      lua_pushlstring(L, p && n > 0 ? static_cast<const char*>(p) : "",
                      p ? static_cast<size_t>(n) : 0);
      return;
    }
    default:
      lua_pushnil(L);
  }
}

// Whether the statement stands on a row: column values are undefined anywhere else.
bool OnRow(sqlite3_stmt* s) { return sqlite3_data_count(s) > 0; }

void PushNames(lua_State* L, sqlite3_stmt* s) {
  const int n = sqlite3_column_count(s);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    lua_pushstring(L, sqlite3_column_name(s, i));
    lua_rawseti(L, -2, i + 1);
  }
}

void PushValues(lua_State* L, sqlite3_stmt* s) {
  const int n = OnRow(s) ? sqlite3_column_count(s) : 0;
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    PushColumn(L, s, i);
    lua_rawseti(L, -2, i + 1);
  }
}

void PushNamedValues(lua_State* L, sqlite3_stmt* s) {
  const int n = OnRow(s) ? sqlite3_column_count(s) : 0;
  lua_createtable(L, 0, n);
  for (int i = 0; i < n; ++i) {
    lua_pushstring(L, sqlite3_column_name(s, i));
    PushColumn(L, s, i);
    lua_rawset(L, -3);
  }
}

// Binds the Lua value at index to parameter param (from 1): nil as NULL, an integer as an integer,
// another number as a real, a string as text (every byte, NULs included), a boolean as 1 or 0.
int BindValue(lua_State* L, sqlite3_stmt* s, int param, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return sqlite3_bind_null(s, param);
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return sqlite3_bind_int64(s, param, lua_tointeger(L, index));
      return sqlite3_bind_double(s, param, lua_tonumber(L, index));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* text = lua_tolstring(L, index, &len);
      return sqlite3_bind_text64(s, param, text, len, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case LUA_TBOOLEAN:
      return sqlite3_bind_int(s, param, lua_toboolean(L, index));
    default:
      return luaL_error(L, "cannot bind a %s to parameter %d", luaL_typename(L, index), param);
  }
}

// --- Row iterators

enum class RowKind { kNamed, kArray, kUnpacked };

int PushRow(lua_State* L, sqlite3_stmt* s, RowKind kind) {
  switch (kind) {
    case RowKind::kNamed:
      PushNamedValues(L, s);
      return 1;
    case RowKind::kArray:
      PushValues(L, s);
      return 1;
    case RowKind::kUnpacked:
      break;
  }
  const int n = sqlite3_column_count(s);
  luaL_checkstack(L, n, "too many columns");
  for (int i = 0; i < n; ++i) PushColumn(L, s, i);
  return n;
}

// Upvalue 1 the statement. Answers the next row, or one nil at the end. A statement's own iterator
// resets it at the end, so it can run again with its bindings; one the database made for a single
// loop finalizes it.
template <RowKind kKind, bool kOwnsStatement>
int NextRow(lua_State* L) {
  auto* s = static_cast<Stmt*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!s->stmt) {
    if (s->dbClosed || !kOwnsStatement) CheckStmt(L, lua_upvalueindex(1), Use::kCalls);
    lua_pushnil(L);
    return 1;
  }
  CheckStmt(L, lua_upvalueindex(1), Use::kCalls);
  const int rc = Step(L, s);
  if (rc == SQLITE_ROW) return PushRow(L, s->stmt, kKind);
  if (rc != SQLITE_DONE) lua_pushstring(L, sqlite3_errmsg(s->db->db));
  if (kOwnsStatement) {
    Finalize(L, s);
  } else {
    Reset(L, s);
  }
  if (rc != SQLITE_DONE) return lua_error(L);
  lua_pushnil(L);
  return 1;
}

template <RowKind kKind>
int StmtRows(lua_State* L) {
  CheckStmt(L, 1, Use::kCalls);
  lua_settop(L, 1);
  lua_pushcclosure(L, Walled<NextRow<kKind, false>>, 1);
  return 1;
}

template <RowKind kKind>
int DbRows(lua_State* L) {
  Db* d = CheckDb(L, 1, Use::kCalls);
  size_t len = 0;
  const char* sql = luaL_checklstring(L, 2, &len);
  if (PushPrepared(L, 1, d, sql, len, true) != SQLITE_OK) return lua_error(L);
  lua_pushcclosure(L, Walled<NextRow<kKind, true>>, 1);
  return 1;
}

// --- Database methods

int DbClose(lua_State* L) {
  auto* d = static_cast<Db*>(luaL_checkudata(L, 1, kDbMeta));
  if (!d->db) {
    lua_pushinteger(L, SQLITE_OK);
    return 1;
  }
  CheckDb(L, 1, Use::kClose);
  int rc;
  {
    // Ending open statements may end aggregates and rolling back runs the rollback hook.
    Scope scope(L, d);
    rc = CloseDb(d);
    scope.Check();
  }
  lua_pushinteger(L, rc);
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
  lua_State* L = d->L;
  if (!L || d->failed) return 1;
  if (!lua_checkstack(L, 5)) {
    d->failed = d->stackFull = true;
    return 1;
  }
  ExecRowData row{cols, values, names};
  lua_pushcfunction(L, Walled<ExecRow>);
  lua_pushlightuserdata(L, &row);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  if (lua_pcall(L, 3, 1, 0) != LUA_OK) {
    d->failed = true;
    return 1;
  }
  const bool stop = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return stop ? 1 : 0;
}

int DbExec(lua_State* L) {
  Db* d = CheckDb(L, 1, Use::kCalls);
  const char* sql = luaL_checkstring(L, 2);
  const bool withCallback = !lua_isnoneornil(L, 3);
  if (withCallback) luaL_checktype(L, 3, LUA_TFUNCTION);
  lua_settop(L, 4);
  int rc;
  {
    Scope scope(L, d);
    rc = sqlite3_exec(d->db, sql, withCallback ? ExecCallback : nullptr, d, nullptr);
    scope.Check();
  }
  lua_pushinteger(L, rc);
  return 1;
}

int DbPrepare(lua_State* L) {
  Db* d = CheckDb(L, 1, Use::kCalls);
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
  lua_pushinteger(L, sqlite3_errcode(CheckDb(L, 1, Use::kAny)->db));
  return 1;
}

int DbErrMsg(lua_State* L) {
  lua_pushstring(L, sqlite3_errmsg(CheckDb(L, 1, Use::kAny)->db));
  return 1;
}

int DbLastInsertRowid(lua_State* L) {
  lua_pushinteger(L, sqlite3_last_insert_rowid(CheckDb(L, 1, Use::kAny)->db));
  return 1;
}

int DbChanges(lua_State* L) {
  lua_pushinteger(L, sqlite3_changes64(CheckDb(L, 1, Use::kAny)->db));
  return 1;
}

int DbTotalChanges(lua_State* L) {
  lua_pushinteger(L, sqlite3_total_changes64(CheckDb(L, 1, Use::kAny)->db));
  return 1;
}

int DbInterrupt(lua_State* L) {
  sqlite3_interrupt(CheckDb(L, 1, Use::kAny)->db);
  return 0;
}

int DbFilename(lua_State* L) {
  Db* d = CheckDb(L, 1, Use::kAny);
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
  Db* d = CheckDb(L, 1, Use::kCalls);
  const bool tempOnly = lua_toboolean(L, 2);
  for (Stmt* s = d->stmts; s; s = s->next) {
    if (s->busy > 0 && (!tempOnly || s->temp)) {
      return luaL_error(L, "cannot finalize a statement from inside its own step");
    }
  }
  {
    Scope scope(L, d);
    Stmt* s = d->stmts;
    while (s) {
      Stmt* next = s->next;
      if (!tempOnly || s->temp) FinalizeStmt(s);
      s = next;
    }
    scope.Check();
  }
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

// --- Statement methods

int StmtBind(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  const lua_Integer n = luaL_checkinteger(L, 2);
  if (n < 1 || n > sqlite3_bind_parameter_count(s->stmt)) {
    lua_pushinteger(L, SQLITE_RANGE);
    return 1;
  }
  lua_pushinteger(L, BindValue(L, s->stmt, static_cast<int>(n), 3));
  return 1;
}

int StmtBindBlob(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  const lua_Integer n = luaL_checkinteger(L, 2);
  size_t len = 0;
  const char* blob = luaL_checklstring(L, 3, &len);
  if (n < 1 || n > sqlite3_bind_parameter_count(s->stmt)) {
    lua_pushinteger(L, SQLITE_RANGE);
    return 1;
  }
  lua_pushinteger(L,
                  sqlite3_bind_blob64(s->stmt, static_cast<int>(n), blob, len, SQLITE_TRANSIENT));
  return 1;
}

int StmtBindValues(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  const int given = lua_gettop(L) - 1;
  const int wanted = sqlite3_bind_parameter_count(s->stmt);
  if (given != wanted) {
    return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", given,
                      wanted);
  }
  for (int i = 1; i <= wanted; ++i) {
    const int rc = BindValue(L, s->stmt, i, i + 1);
    if (rc != SQLITE_OK) {
      lua_pushinteger(L, rc);
      return 1;
    }
  }
  lua_pushinteger(L, SQLITE_OK);
  return 1;
}

// Named parameters (":a", "$a", "@a") take the table's field of the name without its mark;
// anonymous and numbered ones ("?", "?3") the table's entry at their position.
int StmtBindNames(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  luaL_checktype(L, 2, LUA_TTABLE);
  const int n = sqlite3_bind_parameter_count(s->stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(s->stmt, i);
    if (name && name[0] != '?') {
      lua_getfield(L, 2, name + 1);
    } else {
      lua_geti(L, 2, i);
    }
    const int rc = BindValue(L, s->stmt, i, -1);
    lua_pop(L, 1);
    if (rc != SQLITE_OK) {
      lua_pushinteger(L, rc);
      return 1;
    }
  }
  lua_pushinteger(L, SQLITE_OK);
  return 1;
}

int StmtBindParameterCount(lua_State* L) {
  lua_pushinteger(L, sqlite3_bind_parameter_count(CheckStmt(L, 1, Use::kAny)->stmt));
  return 1;
}

// The name with its mark (":a"), nil for an anonymous parameter or one out of range.
int StmtBindParameterName(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kAny);
  const lua_Integer n = luaL_checkinteger(L, 2);
  const char* name = n >= 1 && n <= INT32_MAX
                         ? sqlite3_bind_parameter_name(s->stmt, static_cast<int>(n))
                         : nullptr;
  if (name) {
    lua_pushstring(L, name);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int StmtStep(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  lua_pushinteger(L, Step(L, s));
  return 1;
}

int StmtReset(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kCalls);
  lua_pushinteger(L, Reset(L, s));
  return 1;
}

int StmtFinalize(lua_State* L) {
  auto* s = static_cast<Stmt*>(luaL_checkudata(L, 1, kStmtMeta));
  if (!s->stmt) {
    lua_pushinteger(L, SQLITE_OK);
    return 1;
  }
  CheckStmt(L, 1, Use::kCalls);
  lua_pushinteger(L, Finalize(L, s));
  return 1;
}

// Collection while a call runs on the database (a callback allocating) must not touch the
// connection: the statement is handed to the database, which finalizes it when the call ends.
int StmtGc(lua_State* L) {
  auto* s = static_cast<Stmt*>(lua_touserdata(L, 1));
  if (!s->stmt) return 0;
  Db* d = s->db;
  if (d->calls > 0) {
    if (d->orphanCount == d->orphanRoom) {
      const int room = d->orphanRoom ? d->orphanRoom * 2 : 8;
      void* more = std::realloc(d->orphans, sizeof(sqlite3_stmt*) * static_cast<size_t>(room));
      if (more) {
        d->orphans = static_cast<sqlite3_stmt**>(more);
        d->orphanRoom = room;
      }
    }
    if (d->orphanCount < d->orphanRoom) {
      d->orphans[d->orphanCount++] = s->stmt;
      // Unlinked as FinalizeStmt would, without finalizing.
      s->stmt = nullptr;
      if (s->prev) {
        s->prev->next = s->next;
      } else {
        d->stmts = s->next;
      }
      if (s->next) s->next->prev = s->prev;
      return 0;
    }
  }
  FinalizeStmt(s);
  return 0;
}

int StmtIsOpen(lua_State* L) {
  lua_pushboolean(L, static_cast<Stmt*>(luaL_checkudata(L, 1, kStmtMeta))->stmt != nullptr);
  return 1;
}

int StmtToString(lua_State* L) {
  auto* s = static_cast<Stmt*>(luaL_checkudata(L, 1, kStmtMeta));
  if (s->stmt) {
    lua_pushfstring(L, "sqlite statement (%p)", static_cast<void*>(s));
  } else {
    lua_pushstring(L, "sqlite statement (closed)");
  }
  return 1;
}

int CheckColumn(lua_State* L, Stmt* s, int arg) {
  const lua_Integer n = luaL_checkinteger(L, arg);
  luaL_argcheck(L, n >= 0 && n < sqlite3_column_count(s->stmt), arg, "column index out of range");
  return static_cast<int>(n);
}

// Column n counts from 0; off the current row (before the first step, after the last) it is nil.
int StmtGetValue(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kAny);
  const int n = CheckColumn(L, s, 2);
  if (!OnRow(s->stmt)) {
    lua_pushnil(L);
  } else {
    PushColumn(L, s->stmt, n);
  }
  return 1;
}

int StmtGetValues(lua_State* L) {
  PushValues(L, CheckStmt(L, 1, Use::kAny)->stmt);
  return 1;
}

int StmtGetUValues(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kAny);
  if (!OnRow(s->stmt)) return 0;
  return PushRow(L, s->stmt, RowKind::kUnpacked);
}

int StmtGetNamedValues(lua_State* L) {
  PushNamedValues(L, CheckStmt(L, 1, Use::kAny)->stmt);
  return 1;
}

int StmtGetNames(lua_State* L) {
  PushNames(L, CheckStmt(L, 1, Use::kAny)->stmt);
  return 1;
}

int StmtGetUNames(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, Use::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  luaL_checkstack(L, n, "too many columns");
  for (int i = 0; i < n; ++i) lua_pushstring(L, sqlite3_column_name(s, i));
  return n;
}

int StmtGetName(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kAny);
  lua_pushstring(L, sqlite3_column_name(s->stmt, CheckColumn(L, s, 2)));
  return 1;
}

// A column's declared type; nil for an expression, which has none.
void PushDeclType(lua_State* L, sqlite3_stmt* s, int i) {
  const char* type = sqlite3_column_decltype(s, i);
  if (type) {
    lua_pushstring(L, type);
  } else {
    lua_pushnil(L);
  }
}

int StmtGetType(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, Use::kAny);
  PushDeclType(L, s->stmt, CheckColumn(L, s, 2));
  return 1;
}

int StmtGetTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, Use::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    PushDeclType(L, s, i);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int StmtGetUTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, Use::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  luaL_checkstack(L, n, "too many columns");
  for (int i = 0; i < n; ++i) PushDeclType(L, s, i);
  return n;
}

int StmtGetNamedTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, Use::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  lua_createtable(L, 0, n);
  for (int i = 0; i < n; ++i) {
    lua_pushstring(L, sqlite3_column_name(s, i));
    PushDeclType(L, s, i);
    lua_rawset(L, -3);
  }
  return 1;
}

int StmtColumns(lua_State* L) {
  lua_pushinteger(L, sqlite3_column_count(CheckStmt(L, 1, Use::kAny)->stmt));
  return 1;
}

int StmtLastInsertRowid(lua_State* L) {
  lua_pushinteger(L, sqlite3_last_insert_rowid(CheckStmt(L, 1, Use::kAny)->db->db));
  return 1;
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

const Entry kDbMethods[] = {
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

const Entry kStmtMethods[] = {
    {"bind", Walled<StmtBind>},
    {"bind_blob", Walled<StmtBindBlob>},
    {"bind_values", Walled<StmtBindValues>},
    {"bind_names", Walled<StmtBindNames>},
    {"bind_parameter_count", Walled<StmtBindParameterCount>},
    {"bind_parameter_name", Walled<StmtBindParameterName>},
    {"step", Walled<StmtStep>},
    {"reset", Walled<StmtReset>},
    {"finalize", Walled<StmtFinalize>},
    {"get_value", Walled<StmtGetValue>},
    {"get_values", Walled<StmtGetValues>},
    {"get_uvalues", Walled<StmtGetUValues>},
    {"get_named_values", Walled<StmtGetNamedValues>},
    {"get_name", Walled<StmtGetName>},
    {"get_names", Walled<StmtGetNames>},
    {"get_unames", Walled<StmtGetUNames>},
    {"get_type", Walled<StmtGetType>},
    {"get_types", Walled<StmtGetTypes>},
    {"get_utypes", Walled<StmtGetUTypes>},
    {"get_named_types", Walled<StmtGetNamedTypes>},
    {"columns", Walled<StmtColumns>},
    {"last_insert_rowid", Walled<StmtLastInsertRowid>},
    {"nrows", Walled<StmtRows<RowKind::kNamed>>},
    {"rows", Walled<StmtRows<RowKind::kArray>>},
    {"urows", Walled<StmtRows<RowKind::kUnpacked>>},
    {"isopen", Walled<StmtIsOpen>},
};

const Entry kModuleFunctions[] = {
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

void SetFunctions(lua_State* L, int table, const Entry* entries, int count, int upvalue) {
  table = lua_absindex(L, table);
  if (upvalue) upvalue = lua_absindex(L, upvalue);
  for (int i = 0; i < count; ++i) {
    if (upvalue) lua_pushvalue(L, upvalue);
    lua_pushcclosure(L, entries[i].fn, upvalue ? 1 : 0);
    lua_setfield(L, table, entries[i].name);
  }
}

void NewClass(lua_State* L, const char* name, const Entry* methods, int count, lua_CFunction gc,
              lua_CFunction toString) {
  if (!luaL_newmetatable(L, name)) return;
  lua_createtable(L, 0, count);
  SetFunctions(L, -1, methods, count, -2);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, toString);
  lua_setfield(L, -2, "__tostring");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
}

}  // namespace lsqlite3_internal

int luaopen_lsqlite3(lua_State* L) {
  using namespace lsqlite3_internal;
  NewClass(L, kDbMeta, kDbMethods, static_cast<int>(std::size(kDbMethods)), Walled<DbGc>,
           Walled<DbToString>);
  // The callback half's database methods join the class's method table.
  lua_getfield(L, -1, "__index");
  SetFunctions(L, -1, kCallbackDbMethods, kCallbackDbMethodCount, -2);
  lua_pop(L, 1);
  NewClass(L, kStmtMeta, kStmtMethods, static_cast<int>(std::size(kStmtMethods)), Walled<StmtGc>,
           Walled<StmtToString>);
  lua_pop(L, 2);
  RegisterCallbackClasses(L);
  RegisterBackupClass(L);
  lua_createtable(L, 0, 160);
  SetFunctions(L, -1, kModuleFunctions);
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
