// Function tables, plain types and the raise of a parked callback error.
#include "script/luabind/module.h"

namespace luabind {

// Fills the table from the entries in order, so a repeated name keeps its last function. Both
// indices are made absolute first, because each push shifts relative ones: with -1, as NewType
// passes, lua_setfield would otherwise target the closure just pushed.
void SetFunctions(lua_State* L, int table, Functions entries, int upvalue) {
  table = lua_absindex(L, table);
  if (upvalue) upvalue = lua_absindex(L, upvalue);
  for (const FunctionEntry& e : entries) {
    if (upvalue) lua_pushvalue(L, upvalue);
    lua_pushcclosure(L, e.fn, upvalue ? 1 : 0);
    lua_setfield(L, table, e.name);
  }
}

bool NewType(lua_State* L, const char* name, Functions methods, Functions meta,
             MetatableLock lock) {
  // When false, the existing metatable stays on the stack and the given methods, meta and lock are
  // ignored.
  if (!luaL_newmetatable(L, name)) return false;
  const int mt = lua_gettop(L);
  lua_createtable(L, 0, static_cast<int>(methods.size()));
  SetFunctions(L, -1, methods, mt);
  lua_setfield(L, mt, "__index");
  SetFunctions(L, mt, meta);
  if (lock == MetatableLock::kName) {
    lua_pushstring(L, name);
  } else {
    lua_pushboolean(L, 0);
  }
  lua_setfield(L, mt, "__metatable");
  return true;
}

void ParkedError::RaiseParked(lua_State* L, int base, bool noRoom, const char* noRoomText) {
  if (lua_gettop(L) > base) {
    // Slot base + 1 holds the earliest error: with base 3 and top 5, slot 4 is raised and slot 5
    // dropped.
    lua_settop(L, base + 1);
    lua_error(L);
  }
  if (noRoom) luaL_error(L, "%s", noRoomText);
}

}  // namespace luabind
