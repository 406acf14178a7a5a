// The text cache: a small table of Lua strings by place, and the bytes each was made from.
#include "script/luabind/textcache.h"

#include <cstring>

namespace luabind {

namespace {

uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the n bytes at a and b are equal, for the short texts a cache keeps. The names of a
// record are a dozen bytes each: memcmp's call and its choice of a path by length took longer
// than the comparison, which here is a few loads, the last ones overlapping the ones before.
bool SameText(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (Load8(a + i) != Load8(b + i)) return false;
    }
    return Load8(a + n - 8) == Load8(b + n - 8);
  }
  if (n >= 4) return Load4(a) == Load4(b) && Load4(a + n - 4) == Load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

int TextCache::Open(lua_State* L) {
  if (table_.Valid()) {
    table_.Push(L);
  } else {
    lua_createtable(L, kEmptyAt, 0);
    lua_pushliteral(L, "");
    lua_rawseti(L, -2, kEmptyAt);
    table_ = Ref(L, -1);
  }
  return lua_gettop(L);
}

void TextCache::Push(lua_State* L, int table, int place, const char* text, size_t length) {
  const bool cacheable = place >= 0 && place < kPlaces && length <= kLongest;
  if (cacheable) {
    const Held& h = held_[place];
    if (h.valid && h.length == length && SameText(h.text, text, length)) {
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

void TextCache::PushEmpty(lua_State* L, int table) {
  // A value that is not the empty string there (a script that reached the registry) is not used.
  if (lua_rawgeti(L, table, kEmptyAt) == LUA_TSTRING && lua_rawlen(L, -1) == 0) return;
  lua_pop(L, 1);
  lua_pushliteral(L, "");
}

void TextCache::Reset() {
  table_.Reset();
  for (Held& h : held_) h.valid = false;
}

}  // namespace luabind
