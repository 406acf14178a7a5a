// Read-only enumerations and the name-ordered map proxy.
#include "script/luabind/tables.h"

#include <algorithm>
#include <string>
#include <vector>

namespace luabind {

namespace {

// Raised without a location: scripts compare the text exactly.
int RefuseEnumWrite(lua_State* L) {
  lua_pushstring(L, kEnumWriteText);
  return lua_error(L);
}

// __len of a proxy: upvalue 1 is the table behind it.
int CountEntries(lua_State* L) {
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, lua_upvalueindex(1))) {
    ++n;
    lua_pop(L, 1);
  }
  lua_pushinteger(L, n);
  return 1;
}

// The iterator of a sorted proxy: upvalue 1 the table, 2 the keys in order, 3 the position.
int NextSorted(lua_State* L) {
  for (;;) {
    lua_Integer pos = lua_tointeger(L, lua_upvalueindex(3)) + 1;
    lua_pushinteger(L, pos);
    lua_replace(L, lua_upvalueindex(3));
    if (lua_rawgeti(L, lua_upvalueindex(2), pos) == LUA_TNIL) return 1;
    lua_pushvalue(L, -1);
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) return 2;
    lua_pop(L, 2);  // removed meanwhile
  }
}

// pairs of the table at index table, in key order: pushes the iterator, nil, nil.
int PairsSortedOf(lua_State* L, int table) {
  table = lua_absindex(L, table);
  struct Key {
    bool text;
    std::string order;
    int slot;
  };
  std::vector<Key> keys;
  lua_newtable(L);  // every key, in traversal order
  const int all = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table)) {
    lua_pop(L, 1);
    const bool text = lua_type(L, -1) == LUA_TSTRING;
    size_t n = 0;
    const char* s = luaL_tolstring(L, -1, &n);
    keys.push_back({text, std::string(s, n), static_cast<int>(keys.size()) + 1});
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, all, keys.back().slot);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.text != b.text) return a.text;
    return a.order < b.order;
  });
  lua_createtable(L, static_cast<int>(keys.size()), 0);
  const int sorted = lua_gettop(L);
  for (size_t i = 0; i < keys.size(); ++i) {
    lua_rawgeti(L, all, keys[i].slot);
    lua_rawseti(L, sorted, static_cast<lua_Integer>(i) + 1);
  }
  lua_pushvalue(L, table);
  lua_pushvalue(L, sorted);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, Walled<NextSorted>, 3);
  lua_pushnil(L);
  lua_pushnil(L);
  return 3;
}

// __pairs of a sorted proxy: upvalue 1 the table.
int PairsSorted(lua_State* L) { return PairsSortedOf(L, lua_upvalueindex(1)); }

// __pairs and __len of a sorted map: the map itself is argument 1.
int PairsSortedSelf(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return PairsSortedOf(L, 1);
}
int CountSelf(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    ++n;
    lua_pop(L, 1);
  }
  lua_pushinteger(L, n);
  return 1;
}

// Registry key of the metatable every sorted map of a state shares.
const char kSortedMapMeta = 0;

int NextPlain(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

int PairsPlain(lua_State* L) {
  lua_pushcfunction(L, Walled<NextPlain>);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushnil(L);
  return 3;
}

// Sets the proxy's metatable: reads from the table at table, writes to newindex, and the given
// __pairs, all with the table as their upvalue.
void MakeProxy(lua_State* L, int table, bool writable, lua_CFunction pairs) {
  table = lua_absindex(L, table);
  lua_newtable(L);  // the proxy
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, table);
  lua_setfield(L, -2, "__index");
  if (writable) {
    lua_pushvalue(L, table);
  } else {
    lua_pushcfunction(L, Walled<RefuseEnumWrite>);
  }
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, table);
  lua_pushcclosure(L, pairs, 1);
  lua_setfield(L, -2, "__pairs");
  lua_pushvalue(L, table);
  lua_pushcclosure(L, Walled<CountEntries>, 1);
  lua_setfield(L, -2, "__len");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
}

}  // namespace

void PushEnum(lua_State* L, std::initializer_list<std::pair<const char*, lua_Integer>> values) {
  lua_createtable(L, 0, static_cast<int>(values.size()));
  for (const auto& [name, value] : values) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, name);
  }
  MakeProxy(L, -1, false, Walled<PairsPlain>);
  lua_remove(L, -2);
}

void PushSortedProxy(lua_State* L, int table) { MakeProxy(L, table, true, Walled<PairsSorted>); }

void MakeSortedMap(lua_State* L, int table) {
  table = lua_absindex(L, table);
  PushSortedMapMeta(L);
  lua_setmetatable(L, table);
}

void PushSortedMapMeta(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSortedMapMeta) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, Walled<PairsSortedSelf>);
    lua_setfield(L, -2, "__pairs");
    lua_pushcfunction(L, Walled<CountSelf>);
    lua_setfield(L, -2, "__len");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kSortedMapMeta);
  }
}

}  // namespace luabind
