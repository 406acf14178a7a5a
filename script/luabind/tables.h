// Table shapes the bindings hand to scripts: read-only enumerations and a name-ordered map proxy.
#pragma once

#include <initializer_list>
#include <utility>

#include "script/luabind/core.h"

namespace luabind {

// The exact text a script gets when it writes into an enumeration; scripts may match on it.
inline constexpr char kEnumWriteText[] = "sol: cannot modify the elements of an enumeration table";

// Pushes a read-only enumeration: reading a name gives its value, pairs and # see every entry,
// and any write raises kEnumWriteText.
void PushEnum(lua_State* L, std::initializer_list<std::pair<const char*, lua_Integer>> values);

// Pushes a proxy over the table at index (which it keeps alive): reads and writes go to the table,
// pairs visits its entries in key order (string keys in byte order first, then the others by their
// text), and # counts every entry, not only the sequence.
void PushSortedProxy(lua_State* L, int table);

// Gives the table at index the same behaviour without a proxy: pairs in key order and # counting
// every entry, through a metatable all such maps of a state share (so making one allocates
// nothing more). Reads and writes are the table's own.
void MakeSortedMap(lua_State* L, int table);
// Pushes that shared metatable (made on the first call): setting it on a table is MakeSortedMap,
// for a caller that keeps it to give to many maps without looking it up each time.
void PushSortedMapMeta(lua_State* L);

}  // namespace luabind
