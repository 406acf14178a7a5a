// The lsqlite3 module's statements: binding, stepping, the values and types of a row, and the row
// iterators of statements and databases.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "script/luabind/core.h"
#include "script/modules/lsqlite3/lsqlite3_internal.h"

namespace lsqlite3::internal {

using luabind::Walled;

namespace {

// Steps s in a scope: a callback's error is raised once SQLite has returned.
int Step(lua_State* L, Stmt* s) {
  // Declared before the scope so that the busy mark outlives it: destructors run in reverse order.
  // Both are also undone when Check raises, since a Lua error unwinds as a C++ exception here.
  StmtBusy busy(s);
  DbCall scope(L, s->db);
  const int rc = sqlite3_step(s->stmt);
  // Raises in place of returning rc when a callback failed, so callers see a code for SQLite's own
  // errors and a Lua error for a script's.
  scope.Check();
  return rc;
}

// Runs in the same scope as Step. sqlite3_reset keeps the bindings, and its code repeats the
// failure of the last step, so a non-OK result does not mean that the reset itself failed.
int Reset(lua_State* L, Stmt* s) {
  StmtBusy busy(s);
  DbCall scope(L, s->db);
  const int rc = sqlite3_reset(s->stmt);
  scope.Check();
  return rc;
}

// Finalizing may end an aggregate (its final function runs).
int Finalize(lua_State* L, Stmt* s) {
  Db* d = s->db;
  // Opened before FinalizeStmt, because callbacks run Lua only while a call is open: the
  // aggregate's final function needs this thread. StmtGc calls FinalizeStmt without such a scope.
  DbCall scope(L, d);
  const int rc = FinalizeStmt(s);
  scope.Check();
  return rc;
}

// --- Values

void PushColumn(lua_State* L, sqlite3_stmt* s, int i) {
  // Read before the value: the accessors below may convert the column in place, after which SQLite
  // leaves its reported type undefined.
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
      // Asked for after the pointer, the order SQLite wants: fetching the text may convert it, and
      // the byte count must be that of the converted form.
      const int n = sqlite3_column_bytes(s, i);
      // A null pointer has two meanings: SQLite returns one for a zero-length blob, which becomes
      // the empty string below, and one when it ran out of memory. The connection's error code
      // tells them apart.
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

// Names belong to the compiled statement, so this needs no current row. Column 0 goes to entry 1.
void PushNames(lua_State* L, sqlite3_stmt* s) {
  const int n = sqlite3_column_count(s);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    lua_pushstring(L, sqlite3_column_name(s, i));
    lua_rawseti(L, -2, i + 1);
  }
}

// Off a row the count is taken as 0 and the result is an empty table. A NULL column leaves a hole:
// the row (1, NULL, 3) gives entries 1 and 3 and nothing at 2, so the table's length is no guide
// to the number of columns.
void PushValues(lua_State* L, sqlite3_stmt* s) {
  const int n = OnRow(s) ? sqlite3_column_count(s) : 0;
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    PushColumn(L, s, i);
    lua_rawseti(L, -2, i + 1);
  }
}

// Keyed by column name, so of columns that share a name the last one wins: "select 1 as a, 2 as a"
// gives a = 2. A NULL column leaves its field absent.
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
    // An argument that was not passed binds like nil, so bind(1) without a value sets parameter 1
    // to NULL.
    case LUA_TNONE:
    case LUA_TNIL:
      return sqlite3_bind_null(s, param);
    case LUA_TNUMBER:
      // Goes by Lua's number subtype, not by the value: 3 is bound as an integer and 3.0 as a
      // real.
      if (lua_isinteger(L, index)) return sqlite3_bind_int64(s, param, lua_tointeger(L, index));
      return sqlite3_bind_double(s, param, lua_tonumber(L, index));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* text = lua_tolstring(L, index, &len);
      // SQLITE_TRANSIENT makes SQLite copy the bytes before returning. The statement may be
      // stepped long after Lua has collected the string, so a borrowed pointer would dangle.
      return sqlite3_bind_text64(s, param, text, len, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case LUA_TBOOLEAN:
      return sqlite3_bind_int(s, param, lua_toboolean(L, index));
    default:
      // Tables, functions and the like raise an error, whereas a failure inside SQLite comes back
      // as a result code.
      return luaL_error(L, "cannot bind a %s to parameter %d", luaL_typename(L, index), param);
  }
}

// --- Row iterators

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
  // The caller must have made sure of a current row: NextRow comes here after SQLITE_ROW,
  // StmtGetUValues after OnRow. NULL columns are pushed as nil, so there are as many results as
  // columns.
  const int n = sqlite3_column_count(s);
  // A C function is promised only 20 free stack slots, and a result can have far more columns than
  // that.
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
    // With the statement gone, a loop's own iterator has simply finished and keeps answering nil.
    // A closed database, or a script's statement that was finalized, goes to CheckStmt instead, to
    // be reported as an error.
    if (s->dbClosed || !kOwnsStatement) CheckStmt(L, lua_upvalueindex(1), DbUse::kCalls);
    lua_pushnil(L);
    return 1;
  }
  CheckStmt(L, lua_upvalueindex(1), DbUse::kCalls);
  const int rc = Step(L, s);
  if (rc == SQLITE_ROW) return PushRow(L, s->stmt, kKind);
  // Copied onto the stack before the statement is finalized or reset, as those calls may replace
  // the connection's message. It stays there as the value lua_error raises below, so the cleanup
  // must leave the stack balanced.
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

// Does not reset the statement first: the loop goes on from where it stands. After one step() that
// gave row 1, the loop starts at row 2.
template <RowKind kKind>
int StmtRows(lua_State* L) {
  CheckStmt(L, 1, DbUse::kCalls);
  // Drops extra arguments so that the statement is on top, where the closure takes it as its
  // upvalue. That upvalue also keeps the statement alive during the loop.
  lua_settop(L, 1);
  lua_pushcclosure(L, Walled<NextRow<kKind, false>>, 1);
  return 1;
}

// --- Statement methods

int StmtBind(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
  const lua_Integer n = luaL_checkinteger(L, 2);
  // Compared as a 64-bit lua_Integer before the cast: 4294967297 would otherwise be cut down to
  // parameter 1. A bad index answers SQLITE_RANGE as a code and raises nothing.
  if (n < 1 || n > sqlite3_bind_parameter_count(s->stmt)) {
    lua_pushinteger(L, SQLITE_RANGE);
    return 1;
  }
  // SQLite answers SQLITE_MISUSE here for a statement that has been stepped and not reset since.
  lua_pushinteger(L, BindValue(L, s->stmt, static_cast<int>(n), 3));
  return 1;
}

// The way to store a string as a blob, since BindValue binds strings as text. There is no NULL
// form: a missing or nil value raises an argument error.
int StmtBindBlob(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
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
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
  // The statement itself is argument 1, so three values make a top of 4 and given is 3. Explicit
  // nils count, trailing ones too.
  const int given = lua_gettop(L) - 1;
  const int wanted = sqlite3_bind_parameter_count(s->stmt);
  if (given != wanted) {
    return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", given,
                      wanted);
  }
  for (int i = 1; i <= wanted; ++i) {
    // Parameter i sits at stack index i + 1, after the statement. The first failure ends the loop
    // with its code, and the parameters bound before it keep their new values.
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
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
  luaL_checktype(L, 2, LUA_TTABLE);
  const int n = sqlite3_bind_parameter_count(s->stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(s->stmt, i);
    // A numbered parameter has a name too ("?3"), so the test is on its first character and not
    // just on null. ":a" looks up "a", "?3" looks up entry 3. A missing entry reads as nil and
    // binds NULL.
    if (name && name[0] != '?') {
      lua_getfield(L, 2, name + 1);
    } else {
      lua_geti(L, 2, i);
    }
    const int rc = BindValue(L, s->stmt, i, -1);
    // Popped before rc is looked at, so the stack does not grow with the number of parameters.
    lua_pop(L, 1);
    if (rc != SQLITE_OK) {
      lua_pushinteger(L, rc);
      return 1;
    }
  }
  lua_pushinteger(L, SQLITE_OK);
  return 1;
}

// SQLite answers the highest parameter index, not how many are written: a statement whose sole
// parameter is "?5" gives 5, and bind_values then wants five values.
int StmtBindParameterCount(lua_State* L) {
  lua_pushinteger(L, sqlite3_bind_parameter_count(CheckStmt(L, 1, DbUse::kAny)->stmt));
  return 1;
}

// The name with its mark (":a"), nil for an anonymous parameter or one out of range.
int StmtBindParameterName(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kAny);
  const lua_Integer n = luaL_checkinteger(L, 2);
  // The bounds are tested before the cast, so a large index cannot wrap round to a valid one.
  // SQLite itself answers null for an index past the last parameter.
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

// Answers SQLite's code, such as SQLITE_ROW or SQLITE_DONE, and errors too come back as codes.
// Contrast NextRow, which raises them.
int StmtStep(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
  lua_pushinteger(L, Step(L, s));
  return 1;
}

int StmtReset(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kCalls);
  lua_pushinteger(L, Reset(L, s));
  return 1;
}

int StmtFinalize(lua_State* L) {
  // Looks at the object without CheckStmt, so that finalizing twice is harmless: the second call
  // finds a null stmt and answers SQLITE_OK.
  auto* s = static_cast<Stmt*>(luaL_checkudata(L, 1, kStmtMeta));
  if (!s->stmt) {
    lua_pushinteger(L, SQLITE_OK);
    return 1;
  }
  CheckStmt(L, 1, DbUse::kCalls);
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
      // Grows 8, 16, 32 and so on. The new block and room are stored only on success, because a
      // failed realloc leaves the old array, with the statements queued in it, in place.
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
      // Lua frees this userdata after collection, so it must leave the database's list now; just
      // the raw SQLite handle stays queued. With A, B, C in the list, collecting A makes B the
      // head and clears B's prev; collecting B joins A and C.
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

// Checks the type alone, so a closed statement answers false where CheckStmt would raise.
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

// Valid columns run from 0 to the count less one: 0 to 2 for three columns. A statement that
// returns no columns, such as a plain INSERT, has no valid index. The test precedes the cast, so
// large values cannot wrap.
int CheckColumn(lua_State* L, Stmt* s, int arg) {
  const lua_Integer n = luaL_checkinteger(L, arg);
  luaL_argcheck(L, n >= 0 && n < sqlite3_column_count(s->stmt), arg, "column index out of range");
  return static_cast<int>(n);
}

// Column n counts from 0; off the current row (before the first step, after the last) it is nil.
int StmtGetValue(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kAny);
  // Checked before the row is, so a bad index raises even when the statement stands on no row.
  const int n = CheckColumn(L, s, 2);
  if (!OnRow(s->stmt)) {
    lua_pushnil(L);
  } else {
    PushColumn(L, s->stmt, n);
  }
  return 1;
}

int StmtGetValues(lua_State* L) {
  PushValues(L, CheckStmt(L, 1, DbUse::kAny)->stmt);
  return 1;
}

int StmtGetUValues(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kAny);
  // Off a row it returns no values at all, where get_values returns an empty table.
  if (!OnRow(s->stmt)) return 0;
  return PushRow(L, s->stmt, RowKind::kUnpacked);
}

int StmtGetNamedValues(lua_State* L) {
  PushNamedValues(L, CheckStmt(L, 1, DbUse::kAny)->stmt);
  return 1;
}

int StmtGetNames(lua_State* L) {
  PushNames(L, CheckStmt(L, 1, DbUse::kAny)->stmt);
  return 1;
}

int StmtGetUNames(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, DbUse::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  luaL_checkstack(L, n, "too many columns");
  for (int i = 0; i < n; ++i) lua_pushstring(L, sqlite3_column_name(s, i));
  return n;
}

int StmtGetName(lua_State* L) {
  Stmt* s = CheckStmt(L, 1, DbUse::kAny);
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
  Stmt* s = CheckStmt(L, 1, DbUse::kAny);
  PushDeclType(L, s->stmt, CheckColumn(L, s, 2));
  return 1;
}

// Expression columns leave holes: "select a, a+1, a" fills entries 1 and 3 of the table.
int StmtGetTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, DbUse::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    PushDeclType(L, s, i);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

// An undeclared type still takes its place as nil, so result i + 1 belongs to column i.
int StmtGetUTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, DbUse::kAny)->stmt;
  const int n = sqlite3_column_count(s);
  luaL_checkstack(L, n, "too many columns");
  for (int i = 0; i < n; ++i) PushDeclType(L, s, i);
  return n;
}

// A column without a declared type gets no field, since storing nil in a table leaves the key
// absent. Of columns sharing a name the last one decides.
int StmtGetNamedTypes(lua_State* L) {
  sqlite3_stmt* s = CheckStmt(L, 1, DbUse::kAny)->stmt;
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
  lua_pushinteger(L, sqlite3_column_count(CheckStmt(L, 1, DbUse::kAny)->stmt));
  return 1;
}

// The value belongs to the connection, not to this statement: an insert made through another
// statement of the same database changes it.
int StmtLastInsertRowid(lua_State* L) {
  lua_pushinteger(L, sqlite3_last_insert_rowid(CheckStmt(L, 1, DbUse::kAny)->db->db));
  return 1;
}

// Single-column getters count from 0 and the tables from 1, so get_value(0) and get_values()[1]
// read the same column. The iterators made here do not own their statement.
const luabind::FunctionEntry kStmtMethods[] = {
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

// With __gc, a statement the script dropped without finalize still gives up its SQLite handle.
const luabind::FunctionEntry kStmtMetaFunctions[] = {
    {"__gc", Walled<StmtGc>},
    {"__tostring", Walled<StmtToString>},
};

}  // namespace

// Expects the statement on top of the stack; the closure pops it and keeps it as upvalue 1, where
// NextRow looks for it. Kind and ownership are template arguments, so the run-time values pick one
// of six instantiations. A new RowKind needs a case here and in PushRow.
void PushRowIterator(lua_State* L, RowKind kind, bool ownsStatement) {
  switch (kind) {
    case RowKind::kNamed:
      lua_pushcclosure(L,
                       ownsStatement ? Walled<NextRow<RowKind::kNamed, true>>
                                     : Walled<NextRow<RowKind::kNamed, false>>,
                       1);
      return;
    case RowKind::kArray:
      lua_pushcclosure(L,
                       ownsStatement ? Walled<NextRow<RowKind::kArray, true>>
                                     : Walled<NextRow<RowKind::kArray, false>>,
                       1);
      return;
    case RowKind::kUnpacked:
      lua_pushcclosure(L,
                       ownsStatement ? Walled<NextRow<RowKind::kUnpacked, true>>
                                     : Walled<NextRow<RowKind::kUnpacked, false>>,
                       1);
      return;
  }
}

void RegisterStatementClass(lua_State* L) {
  luabind::NewType(L, kStmtMeta, kStmtMethods, kStmtMetaFunctions, luabind::MetatableLock::kFalse);
  // Removes the value NewType leaves, so that registering does not change the caller's stack.
  lua_pop(L, 1);
}

}  // namespace lsqlite3::internal
