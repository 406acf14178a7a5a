// Argument-count checks shared by the bindings, worded like the binding helper's overload error so
// scripts see one form for every wrong count.
#pragma once

#include <lua.hpp>

namespace scriptbind {

// For a method called as obj:name(...): raises "no overload of '<name>' takes <n> arguments" unless
// exactly `count` arguments follow self.
inline void CheckArity(lua_State* L, const char* name, int count) {
  const int given = lua_gettop(L) - 1;
  if (given != count) luaL_error(L, "no overload of '%s' takes %d arguments", name, given);
}
// The same for a function of a type table, which has no self.
inline void CheckStaticArity(lua_State* L, const char* name, int count) {
  const int given = lua_gettop(L);
  if (given != count) luaL_error(L, "no overload of '%s' takes %d arguments", name, given);
}

}  // namespace scriptbind
