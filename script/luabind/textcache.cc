// The text cache: a small table of Lua strings by place, and the bytes each was made from.
#include "script/luabind/textcache.h"

#include <cstring>

namespace luabind {

int TextCache::Open(lua_State* L) {
  if (table_.Valid()) {
    table_.Push(L);
  } else {
    lua_createtable(L, kPlaces, 0);
    table_ = Ref(L, -1);
  }
  return lua_gettop(L);
}

void TextCache::Push(lua_State* L, int table, int place, const char* text, size_t length) {
  const bool cacheable = place >= 0 && place < kPlaces && length <= kLongest;
  if (cacheable) {
    const Held& h = held_[place];
    if (h.valid && h.length == length && std::memcmp(h.text, text, length) == 0) {
      // The table is the cache's own; a value that is not a string there (a script that reached
      // the registry) is only not used.
      if (lua_rawgeti(L, table, place + 1) == LUA_TSTRING) return;
      lua_pop(L, 1);
    }
  }
  lua_pushlstring(L, text, length);
  if (!cacheable) return;
  lua_pushvalue(L, -1);
  lua_rawseti(L, table, place + 1);
  // Recorded once stored, so the bytes and the table never disagree.
  Held& h = held_[place];
  std::memcpy(h.text, text, length);
  h.length = static_cast<uint8_t>(length);
  h.valid = true;
}

void TextCache::Reset() {
  table_.Reset();
  for (Held& h : held_) h.valid = false;
}

}  // namespace luabind
