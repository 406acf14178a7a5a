// What the parts of the lsqlite3 module share: the database, statement and backup objects,
// the scope every library call that may call back into Lua runs in, and the helpers of both.
#pragma once

#include <sqlite3.h>

#include <lua.hpp>

#include "script/luabind/module.h"

namespace lsqlite3::internal {

inline constexpr char kDbMeta[] = "lsqlite3.database";
inline constexpr char kStmtMeta[] = "lsqlite3.statement";
inline constexpr char kContextMeta[] = "lsqlite3.context";
inline constexpr char kBackupMeta[] = "lsqlite3.backup";

struct Stmt;
struct Backup;

// The hooks a script can set, each a function and a user value held in the registry.
enum Hook { kBusyHook, kProgressHook, kTraceHook, kUpdateHook, kCommitHook, kRollbackHook, kHooks };

// Lives in the database's userdata.
struct Db {
  sqlite3* db;
  Stmt* stmts;
  // The unfinished backups writing into it and reading from it.
  Backup* dstBackups;
  Backup* srcBackups;
  // The main thread: references are dropped through it when no call runs (collection, close).
  lua_State* main;
  // The library call in progress: its thread, on which callbacks run (none runs Lua while no call
  // is open), and the error value a failed callback parked there, raised once SQLite has returned.
  // Later callbacks of a call whose callback failed run no Lua.
  luabind::ParkedError call;
  // Library calls on this connection in progress: while one runs it cannot be closed.
  int calls;
  // The callback running during which SQLite forbids using the connection (hooks, collations,
  // busy and progress handlers); null when none.
  const char* inside;
  // Whether the engine's progress handler (for its time limit and cancellation) is installed.
  bool engineProgress;
  int hookFn[kHooks];
  int hookData[kHooks];
  // The script's progress handler period and the instructions counted towards it.
  int progressPeriod;
  int progressCount;
  // busy_timeout's limit in ms (our own handler, so that the engine's limit reaches the wait);
  // 0 when the busy slot holds a script's handler or nothing.
  int busyTimeoutMs;
  // Statements collected while a call ran, finalized when the last call ends (SQLite forbids
  // touching the connection from inside some callbacks, and collection can happen there).
  sqlite3_stmt** orphans;
  int orphanCount;
  int orphanRoom;
};

// Lives in the statement's userdata, whose user value is the database's userdata: the database
// stays alive (and `db` valid) for as long as the statement does.
struct Stmt {
  sqlite3_stmt* stmt;
  Db* db;
  Stmt* prev;
  Stmt* next;
  // Finalized because its database was closed (for a clearer message).
  bool dbClosed;
  // Made by a database's row iterator (close_vm(true) finalizes only these).
  bool temp;
  // Library calls on it in progress: it cannot be used from inside them.
  int busy;
};

// Lives in the backup's userdata, whose user value keeps both databases alive. Linked into both
// databases' lists so that closing either finishes it first.
struct Backup {
  sqlite3_backup* b;
  Db* dst;
  Db* src;
  Backup* nextDst;
  Backup* prevDst;
  Backup* nextSrc;
  Backup* prevSrc;
};

// The scope of one library call on a database that may call back into Lua (step, exec, prepare,
// reset, finalize, backup): callbacks run on L, and a callback's failure is raised by Check once
// SQLite has returned. Nests (a user function may run statements on its own database). A Lua
// error unwinding through it (it is a C++ exception here) puts everything back.
class DbCall {
 public:
  DbCall(lua_State* L, Db* d);
  ~DbCall();
  DbCall(const DbCall&) = delete;
  DbCall& operator=(const DbCall&) = delete;
  // Raises the error a callback of this call left, if any.
  void Check();

 private:
  lua_State* L_;
  Db* d_;
  luabind::ParkedError saved_;
};

// A statement step marks it busy for the length of the call.
class StmtBusy {
 public:
  explicit StmtBusy(Stmt* s) : s_(s) { ++s_->busy; }
  ~StmtBusy() { --s_->busy; }
  StmtBusy(const StmtBusy&) = delete;
  StmtBusy& operator=(const StmtBusy&) = delete;

 private:
  Stmt* s_;
};

// How a check treats a connection a callback of which is running.
enum class DbUse {
  kAny,    // reading its state (errcode, changes, ...) is always allowed
  kCalls,  // running SQL on it: refused inside the callbacks during which SQLite forbids it
  kClose,  // closing it: refused while any call on it runs
};

// Methods find their object with luabind::CheckUserdata (their class's metatable is their upvalue
// 1); these add the checks of a live object and of use from inside a callback.
Db* CheckDb(lua_State* L, int index, DbUse use);
Stmt* CheckStmt(lua_State* L, int index, DbUse use);

int FinalizeStmt(Stmt* s);
void PushValue(lua_State* L, sqlite3_value* v);

// Installs or removes the connection's progress handler for what is wanted now: the script's and,
// when the thread's count hook is set (the engine has a limit or a cancellation), the engine's.
void SyncProgress(Db* d);
// Drops the hooks' references (the database is closing).
void ReleaseHooks(Db* d);
// Finishes the backups that use d.
void FinishBackups(Db* d);

// lsqlite3_statement.cc: the statement class, and the row iterators, which take the statement
// from the top of the stack (ownsStatement: one made for the loop, finalized at its end).
enum class RowKind { kNamed, kArray, kUnpacked };
void PushRowIterator(lua_State* L, RowKind kind, bool ownsStatement);
void RegisterStatementClass(lua_State* L);
// lsqlite3_callbacks.cc: the database methods it adds and the function context's class.
luabind::Functions CallbackDbMethods();
void RegisterCallbackClasses(lua_State* L);
// lsqlite3_backup.cc: the backup class and the module's backup_init.
void RegisterBackupClass(lua_State* L);
int BackupInit(lua_State* L);
// lsqlite3_constants.cc: the module's constants into the table at index.
void SetConstants(lua_State* L, int table);

}  // namespace lsqlite3::internal
