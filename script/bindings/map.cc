// The type Map of the global table Z7. Its listings show the lines as inserted, exclusions
// included, so a script reads back what it wrote; translation, includes and join use the view map
// itself.
#include "script/bindings/map.h"

#include <cstdint>
#include <cstring>
#include <lua.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "files/map/splitmapline.h"
#include "files/map/viewmap.h"
#include "script/luabind/luabind.h"

namespace Z7Lua {

Z7MapMaker::Z7MapMaker() : map_(std::make_unique<ViewMap>()) {}

Z7MapMaker::Z7MapMaker(const Z7MapMaker& other) : Z7MapMaker() {
  for (const ViewMap::Line& line : other.map_->InsertedLines()) {
    map_->Insert(line.left, line.right, line.kind);
  }
}

Z7MapMaker::~Z7MapMaker() = default;

void Z7MapMaker::Replace(std::unique_ptr<ViewMap> map) { map_ = std::move(map); }

void Z7MapMaker::InsertLine(const StrPtr& line) {
  StrBuf left, right;
  int kind = 0;
  ParseMapLine(line, &left, &right, &kind);
  map_->Insert(left, right, kind);
}

void Z7MapMaker::InsertSides(const StrPtr& leftText, const StrPtr& rightText) {
  StrBuf left, right;
  int kind = 0;
  ParseMapSides(leftText, rightText, &left, &right, &kind);
  map_->Insert(left, right, kind);
}

void Z7MapMaker::Reverse() {
  auto reversed = std::make_unique<ViewMap>();
  for (const ViewMap::Line& line : map_->InsertedLines()) {
    reversed->Insert(line.right, line.left, line.kind);
  }
  map_ = std::move(reversed);
}

}  // namespace Z7Lua

namespace {

using Z7Lua::Z7MapMaker;

// Raises the count error unless a method got between min and max arguments after self (or a type
// function that many in all, with self 0).
void CheckArgCount(lua_State* L, int self, const char* name, int min, int max, const char* takes) {
  const int got = lua_gettop(L) - self;
  if (got < min || got > max) {
    luaL_error(L, "wrong number of arguments to 'Map.%s' (%s expected, got %d)", name, takes, got);
  }
}

// The string at arg. A number is refused like any other non-string, and so is a text holding a NUL
// byte: no path or mapping line holds one, and the Python binding refuses it too.
StrPtr CheckMapText(lua_State* L, int arg) {
  std::string_view text = luabind::CheckText(L, arg);
  if (text.size() > UINT32_MAX) luaL_argerror(L, arg, "text too long");
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    luaL_argerror(L, arg, "text holds a NUL byte");
  }
  return StrPtr(text.data(), static_cast<uint32_t>(text.size()));
}

Z7MapMaker& CheckMap(lua_State* L, int arg) {
  Z7MapMaker* map = luabind::ToObject<Z7MapMaker>(L, arg);
  if (map == nullptr) {
    luaL_argerror(L, arg, lua_pushfstring(L, "Map expected, got %s", luaL_typename(L, arg)));
  }
  return *map;
}

void PushText(lua_State* L, const StrPtr& text) { lua_pushlstring(L, text.Text(), text.Length()); }

// An array with one text per inserted line, rendered by format.
template <typename Format>
int PushLines(lua_State* L, Z7MapMaker& self, const char* name, Format format) {
  CheckArgCount(L, 1, name, 0, 0, "no argument");
  const std::vector<ViewMap::Line>& lines = self.Map()->InsertedLines();
  lua_createtable(L, static_cast<int>(lines.size()), 0);
  StrBuf text;
  lua_Integer i = 0;
  for (const ViewMap::Line& line : lines) {
    text.Clear();
    format(line, &text);
    PushText(L, text);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// join(map1, map2), or join(any map, map1, map2): a new map joining map1's right side with map2's
// left side. The join reads copies, so joining a map with itself never aliases one table.
int Join(lua_State* L) {
  const int argc = lua_gettop(L);
  if (argc != 2 && argc != 3) {
    luaL_error(L,
               "wrong number of arguments to 'Map.join' (two maps, or three of which the first is "
               "ignored, expected, got %d)",
               argc);
  }
  if (argc == 3) CheckMap(L, 1);
  Z7MapMaker first(CheckMap(L, argc - 1));
  Z7MapMaker second(CheckMap(L, argc));
  auto joined = std::make_unique<Z7MapMaker>();
  joined->Replace(first.Map()->Join(0, second.Map(), 0));
  luabind::PushOwned(L, std::move(joined));
  return 1;
}

int New(lua_State* L) {
  CheckArgCount(L, 0, "new", 0, 1, "nothing or a map");
  if (lua_gettop(L) == 0) {
    luabind::PushOwned(L, std::make_unique<Z7MapMaker>());
  } else {
    luabind::PushOwned(L, std::make_unique<Z7MapMaker>(CheckMap(L, 1)));
  }
  return 1;
}

int Insert(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "insert", 1, 2, "a line or two sides");
  const StrPtr first = CheckMapText(L, 2);
  if (lua_gettop(L) == 2) {
    self.InsertLine(first);
  } else {
    self.InsertSides(first, CheckMapText(L, 3));
  }
  return 0;
}

int Clear(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "clear", 0, 0, "no argument");
  self.Map()->Clear();
  return 0;
}

int Count(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "count", 0, 0, "no argument");
  lua_pushinteger(L, static_cast<lua_Integer>(self.Map()->InsertedLines().size()));
  return 1;
}

int IsEmpty(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "isempty", 0, 0, "no argument");
  lua_pushboolean(L, self.Map()->InsertedLines().empty());
  return 1;
}

// translate(path[, forward]): left to right unless forward is false; nil when nothing maps the
// path. A nil forward counts as omitted, as Lua's own optional arguments do.
int Translate(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "translate", 1, 2, "a path and an optional direction");
  const StrPtr path = CheckMapText(L, 2);
  int direction = 0;
  if (!lua_isnoneornil(L, 3)) {
    luaL_checktype(L, 3, LUA_TBOOLEAN);
    direction = lua_toboolean(L, 3) ? 0 : 1;
  }
  StrBuf out;
  if (!self.Map()->Translate(path, &out, direction)) {
    lua_pushnil(L);
  } else {
    PushText(L, out);
  }
  return 1;
}

int Reverse(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "reverse", 0, 0, "no argument");
  self.Reverse();
  return 0;
}

int Includes(lua_State* L, Z7MapMaker& self) {
  CheckArgCount(L, 1, "includes", 1, 1, "a path");
  const StrPtr path = CheckMapText(L, 2);
  StrBuf out;
  ViewMap* map = self.Map();
  lua_pushboolean(L, map->Translate(path, &out, 0) || map->Translate(path, &out, 1));
  return 1;
}

int Lhs(lua_State* L, Z7MapMaker& self) {
  return PushLines(L, self, "lhs", [](const ViewMap::Line& line, StrBuf* out) {
    FormatMapLeft(line.left, line.kind, out);
  });
}

int Rhs(lua_State* L, Z7MapMaker& self) {
  return PushLines(L, self, "rhs",
                   [](const ViewMap::Line& line, StrBuf* out) { FormatMapRight(line.right, out); });
}

int ToArray(lua_State* L, Z7MapMaker& self) {
  return PushLines(L, self, "to_a", [](const ViewMap::Line& line, StrBuf* out) {
    FormatMapLine(line.left, line.right, line.kind, out);
  });
}

}  // namespace

namespace scriptbind {

void RegisterMap(lua_State* L, int table) {
  table = lua_absindex(L, table);
  // The box deletes a map Lua owns when it collects it (the type's __gc).
  luabind::Class<Z7MapMaker>(L, "Map")
      .Static("join", Join)
      .Fn("join", [](lua_State* S, Z7MapMaker&) { return Join(S); })
      .Fn("insert", Insert)
      .Fn("clear", Clear)
      .Fn("count", Count)
      .Fn("isempty", IsEmpty)
      .Fn("translate", Translate)
      .Fn("reverse", Reverse)
      .Fn("includes", Includes)
      .Fn("lhs", Lhs)
      .Fn("rhs", Rhs)
      .Fn("to_a", ToArray)
      .Static("new", New)
      .Register(table);
}

}  // namespace scriptbind
