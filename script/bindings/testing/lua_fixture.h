// A Lua state made through the engine's full set-up, for binding tests: run chunks, read globals.
// Test code only.
#pragma once

#include <string>

#include "script/engine/z7script.h"
#include "support/error.h"

namespace script::testing {

class LuaFixture {
 public:
  explicit LuaFixture(int apiLevel = z7script::kApiLevelExtensions)
      : engine_(z7script::kEngineLua53, apiLevel, &setUp_) {}

  lua_State* L() { return engine_.State(); }
  z7script& Engine() { return engine_; }

  // Runs the chunk with the binding types as globals (Error, ErrorId, ErrorSeverity, FileSys,
  // FileOpenMode, Message); answers "" on success, else the failure text.
  std::string Run(const std::string& chunk) {
    const std::string text =
        "local API = Tavro.Core.Z7API "
        "Error, ErrorId, ErrorSeverity = API.Error, API.ErrorId, API.ErrorSeverity "
        "FileSys, FileOpenMode, Message = API.FileSys, API.FileOpenMode, Z7.Message " +
        chunk;
    Error e;
    if (engine_.RunString(text.c_str(), &e)) return "";
    return e.FmtText().ToString();
  }
  // The global's text as tostring gives it.
  std::string Global(const char* name) {
    lua_getglobal(L(), name);
    std::string out = luaL_tolstring(L(), -1, nullptr);
    lua_pop(L(), 2);
    return out;
  }
  // Runs the chunk and answers the global "out" (or "FAILED: " and the failure text).
  std::string Out(const std::string& chunk) {
    std::string failure = Run(chunk);
    if (!failure.empty()) return "FAILED: " + failure;
    return Global("out");
  }

 private:
  Error setUp_;
  z7script engine_;
};

}  // namespace script::testing
