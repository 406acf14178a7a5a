// TextCache: Lua strings for texts that come back in the same places call after call (the names of
// a record's variables), pushed from a table of the cache's own instead of being made again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "script/luabind/core.h"

namespace luabind {

// Making a Lua string hashes its bytes and probes the state's string table, which is as large as
// every string alive and misses the processor's caches on each probe; a record of a dozen variables
// pays that for each name although the names are those of the record before. The cache remembers,
// for each of the first kPlaces places of a record, the text last pushed there and its Lua string;
// a push of the same text at the same place reads the string back from a small table instead. What
// a script receives is the same either way: a Lua string has no identity beyond its bytes.
//
// The cache holds its table through a registry reference: destroy or Reset it before its state is
// closed, and use it with one state only. Pushes may raise a Lua error (memory), like
// lua_pushlstring; the cache stays consistent when they do. Not synchronised.
class TextCache {
 public:
  // Places a cache remembers, and the longest text it keeps (longer ones are made every time:
  // they are not interned by Lua either, and copying them is what they cost).
  static constexpr int kPlaces = 64;
  static constexpr size_t kLongest = 40;

  TextCache() = default;
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // Pushes the cache's table (made on the first call) and answers its absolute index: the table
  // Push reads and writes. One Open serves any number of pushes while the table stays there.
  int Open(lua_State* L);
  // Pushes text as a Lua string. table: Open's index; place: where the text stands in its record
  // (0 for the first), any place outside [0, kPlaces) is never cached.
  void Push(lua_State* L, int table, int place, const char* text, size_t length);
  // Pushes the empty string from the table. Lua makes "" by looking its C text up by address in a
  // cache of its own (a division and a strcmp), where a record has empty values as a rule.
  void PushEmpty(lua_State* L, int table);
  // Forgets every text and releases the table.
  void Reset();

 private:
  // Where the table holds the empty string: after the places.
  static constexpr int kEmptyAt = kPlaces + 1;

  struct Held {
    uint8_t length = 0;
    bool valid = false;
    char text[kLongest];
  };

  Ref table_;
  Held held_[kPlaces];
};

}  // namespace luabind
