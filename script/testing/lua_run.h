// A Lua state made the way every state is (z7script, at a chosen API level) for binding tests: run
// chunks, read globals back as text. Test code only.
#pragma once

#include <string>

#include "script/engine/z7script.h"
#include "support/error.h"

namespace scripttest {

class LuaRun {
 public:
  explicit LuaRun(int apiLevel) : engine_(z7script::kEngineLua53, apiLevel, &made_) {}

  z7script& Engine() { return engine_; }
  lua_State* L() { return engine_.State(); }
  // Whether the state came up cleanly.
  bool Made() const { return !made_.Test(); }

  // Runs the chunk; the empty text on success, else the failure.
  std::string Run(const std::string& chunk) {
    Error e;
    if (engine_.RunString(chunk.c_str(), &e)) return "";
    const std::string text = e.FmtText().ToString();
    return text.empty() ? "failed without a message" : text;
  }
  // The global's value as tostring gives it.
  std::string Global(const char* name) {
    lua_State* L = engine_.State();
    const int top = lua_gettop(L);
    lua_getglobal(L, name);
    std::string out = luaL_tolstring(L, -1, nullptr);
    lua_settop(L, top);
    return out;
  }

 private:
  Error made_;
  z7script engine_;
};

}  // namespace scripttest
