// The "lsqlite3" Lua module: SQLite databases, prepared statements, user functions, hooks and
// backups for scripts, the lsqlite3 interface that README.md beside this file lists.
#pragma once

#include <lua.hpp>

// Pushes the module table (read-only to scripts) and answers 1; made for luaL_requiref. Every
// function it gives Lua goes through the binding helper's wall. Ownership: a statement keeps its
// database alive, a backup both of its; collecting a database finalizes its remaining statements
// and backups, then closes it. A Lua error raised in any callback from SQLite never unwinds
// through SQLite: the callback ends the library call and the error is raised again once SQLite has
// returned.
int luaopen_lsqlite3(lua_State* L);
