// The script type Map (Z7.Map): view maps built, listed and translated from Lua. Its lines parse as
// the Python binding's do, through the shared mapping-line reader of files/map/.
#pragma once

#include <memory>

#include "support/strbuf.h"

struct lua_State;
class ViewMap;

namespace Z7Lua {

// Owns one view map. The listings a script reads (count, sides, lines, reverse, copies) are the
// lines as they were inserted, exclusions included; translation and join use the map itself, which
// settles its own unambiguous view. One thread at a time (the Lua state's). Allocation failures
// throw std::bad_alloc, which the binding's wall turns into a Lua error.
class Z7MapMaker {
 public:
  Z7MapMaker();  // an empty map
  // A new map into which every line of other is inserted, in order, as it was inserted there.
  Z7MapMaker(const Z7MapMaker& other);
  Z7MapMaker& operator=(const Z7MapMaker&) = delete;
  ~Z7MapMaker();

  ViewMap* Map() { return map_.get(); }
  // Puts map (non-null) in place of the current one, which is deleted.
  void Replace(std::unique_ptr<ViewMap> map);

  // One mapping line: its two sides split at the first blank outside quotes, the kind from a marker
  // at the start of the left side.
  void InsertLine(const StrPtr& line);
  // Two sides given apart: leading blanks dropped, quotes dropped, a marker at the start of either
  // side sets the one kind of the line.
  void InsertSides(const StrPtr& left, const StrPtr& right);
  // Swaps the sides of every line, keeping their order and kinds.
  void Reverse();

 private:
  std::unique_ptr<ViewMap> map_;
};

}  // namespace Z7Lua

namespace scriptbind {

// Builds the type Map in L and stores its type table as field "Map" of the table at index table.
void RegisterMap(lua_State* L, int table);

}  // namespace scriptbind
