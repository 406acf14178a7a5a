// The "lsqlite3" Lua module: SQLite databases and prepared statements for scripts, the subset of
// the lsqlite3 interface that README.md beside this file lists.
#pragma once

#include <lua.hpp>

// Pushes the module table (its functions and the result and open-flag constants) and answers 1;
// made for luaL_requiref. Every function it gives Lua goes through the binding helper's wall.
// Ownership: a statement keeps its database alive; collecting a database finalizes its remaining
// statements, then closes it; closing finalizes them too, and a closed database or a finalized
// statement raises an error when used (isopen and close/finalize excepted). A Lua error raised in
// an exec callback never unwinds through SQLite: the callback asks SQLite to abort and the error is
// raised again once sqlite3_exec has returned.
int luaopen_lsqlite3(lua_State* L);
