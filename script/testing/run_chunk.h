// Running a Lua chunk in an engine and reading back what it left in the global "out". Test code
// only.
#pragma once

#include <string>

#include "script/engine/z7script.h"
#include "support/error.h"

namespace script::testing {

// Runs the chunk in s and answers its global "out" as tostring gives it, or "FAILED: " and the
// failure text.
inline std::string RunForOut(z7script& s, const std::string& chunk) {
  Error e;
  if (!s.RunString(chunk.c_str(), &e)) return "FAILED: " + e.FmtText().ToString();
  lua_State* L = s.State();
  lua_getglobal(L, "out");
  std::string out = luaL_tolstring(L, -1, nullptr);
  lua_settop(L, 0);
  return out;
}

}  // namespace script::testing
