// The lsqlite3 module's online backups: a backup object copying one database into another page by
// page, kept by both and finished when either closes.
#include <sqlite3.h>

#include <cstdint>
#include <iterator>

#include "script/luabind/core.h"
#include "script/modules/lsqlite3/lsqlite3_internal.h"

namespace lsqlite3::internal {

using luabind::Walled;

namespace {

// A linked backup sits in two doubly linked lists at once, its target's and its source's. A null
// prev pointer means it is the head, so the database's own list pointer has to move instead.
void UnlinkBackup(Backup* b) {
  if (b->prevDst) {
    b->prevDst->nextDst = b->nextDst;
  } else {
    b->dst->dstBackups = b->nextDst;
  }
  if (b->nextDst) b->nextDst->prevDst = b->prevDst;
  if (b->prevSrc) {
    b->prevSrc->nextSrc = b->nextSrc;
  } else {
    b->src->srcBackups = b->nextSrc;
  }
  if (b->nextSrc) b->nextSrc->prevSrc = b->prevSrc;
  b->nextDst = b->prevDst = b->nextSrc = b->prevSrc = nullptr;
}

// A null b->b marks a backup as finished or never started. Such an object is in no list and may
// have no databases set, so returning early keeps UnlinkBackup off null pointers and makes a
// repeated call harmless.
int EndBackup(Backup* b) {
  if (!b->b) return SQLITE_OK;
  const int rc = sqlite3_backup_finish(b->b);
  b->b = nullptr;
  UnlinkBackup(b);
  return rc;
}

Backup* CheckBackup(lua_State* L) {
  auto* b = static_cast<Backup*>(luabind::CheckUserdata(L, 1, kBackupMeta));
  if (!b->b) luaL_error(L, "attempt to use a finished backup");
  // A step touches both connections, so a callback running inside either one blocks the backup.
  if (b->dst->inside || b->src->inside) {
    luaL_error(L, "cannot use a database from inside its own %s",
               b->dst->inside ? b->dst->inside : b->src->inside);
  }
  return b;
}

// step(n): copies up to n pages (all with a negative n); the result code (DONE at the end).
int BackupStep(lua_State* L) {
  Backup* b = CheckBackup(L);
  const lua_Integer n = luaL_optinteger(L, 2, -1);
  int rc;
  {
    // Waiting for the source's lock runs its busy handler.
    DbCall src(L, b->src);
    DbCall dst(L, b->dst);
    // The count is clamped before it is narrowed to int: 5000000000 becomes INT32_MAX, -7 becomes
    // -1, and 0 stays 0.
    rc = sqlite3_backup_step(b->b, n > INT32_MAX ? INT32_MAX : n < -1 ? -1 : static_cast<int>(n));
    // An error parked by a callback on either database is raised here, in place of returning the
    // result code.
    dst.Check();
    src.Check();
  }
  lua_pushinteger(L, rc);
  return 1;
}

int BackupRemaining(lua_State* L) {
  lua_pushinteger(L, sqlite3_backup_remaining(CheckBackup(L)->b));
  return 1;
}

int BackupPagecount(lua_State* L) {
  lua_pushinteger(L, sqlite3_backup_pagecount(CheckBackup(L)->b));
  return 1;
}

int BackupFinish(lua_State* L) {
  auto* b = static_cast<Backup*>(luabind::CheckUserdata(L, 1, kBackupMeta));
  // Called only for its refusals. A backup that has already ended skips them and answers
  // SQLITE_OK.
  if (b->b) CheckBackup(L);
  lua_pushinteger(L, EndBackup(b));
  return 1;
}

int BackupGc(lua_State* L) {
  EndBackup(static_cast<Backup*>(lua_touserdata(L, 1)));
  return 0;
}

int BackupToString(lua_State* L) {
  auto* b = static_cast<Backup*>(lua_touserdata(L, 1));
  if (b->b) {
    lua_pushfstring(L, "sqlite backup (%p)", static_cast<void*>(b));
  } else {
    lua_pushstring(L, "sqlite backup (finished)");
  }
  return 1;
}

const luabind::FunctionEntry kBackupMethods[] = {
    {"step", Walled<BackupStep>},
    {"remaining", Walled<BackupRemaining>},
    {"pagecount", Walled<BackupPagecount>},
    {"finish", Walled<BackupFinish>},
};

const luabind::FunctionEntry kBackupMetaFunctions[] = {
    {"__gc", Walled<BackupGc>},
    {"__tostring", Walled<BackupToString>},
};

}  // namespace

// Each EndBackup unlinks the head it is given, which is what ends these loops; a listed backup
// must therefore have a non-null b->b. CloseDb runs this before it closes the connection.
void FinishBackups(Db* d) {
  while (d->dstBackups) EndBackup(d->dstBackups);
  while (d->srcBackups) EndBackup(d->srcBackups);
}

void RegisterBackupClass(lua_State* L) {
  luabind::NewType(L, kBackupMeta, kBackupMethods, kBackupMetaFunctions,
                   luabind::MetatableLock::kFalse);
  lua_pop(L, 1);
}

// backup_init(target, target_name, source, source_name): a backup object, or nil, the code and
// the message SQLite left on the target.
int BackupInit(lua_State* L) {
  Db* dst = CheckDb(L, 1, DbUse::kCalls);
  const char* dstName = luaL_checkstring(L, 2);
  Db* src = CheckDb(L, 3, DbUse::kCalls);
  const char* srcName = luaL_checkstring(L, 4);
  auto* b = static_cast<Backup*>(lua_newuserdata(L, sizeof(Backup)));
  *b = Backup{};
  luaL_setmetatable(L, kBackupMeta);
  // dst and src are raw pointers, so the user value holds both database objects to keep the
  // collector from freeing them first.
  lua_createtable(L, 2, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  lua_pushvalue(L, 3);
  lua_rawseti(L, -2, 2);
  lua_setuservalue(L, -2);
  // The Lua allocations come before this call, so a memory error in them cannot leak a started
  // backup.
  b->b = sqlite3_backup_init(dst->db, dstName, src->db, srcName);
  if (!b->b) {
    lua_pushnil(L);
    lua_pushinteger(L, sqlite3_errcode(dst->db));
    lua_pushstring(L, sqlite3_errmsg(dst->db));
    return 3;
  }
  b->dst = dst;
  b->src = src;
  // The new backup becomes the head of both lists: adding B to a list holding A gives B, A, with
  // A's prev set to B.
  b->nextDst = dst->dstBackups;
  if (dst->dstBackups) dst->dstBackups->prevDst = b;
  dst->dstBackups = b;
  b->nextSrc = src->srcBackups;
  if (src->srcBackups) src->srcBackups->prevSrc = b;
  src->srcBackups = b;
  return 1;
}

}  // namespace lsqlite3::internal
