// The fixture of the script-side client object's tests: a script engine made as a client
// extension's (every module and type a script gets), the scripted test server as a subprocess whose
// address scripts read as the global PORT, and a prelude of small Lua helpers. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/testing/engine_test_util.h"
#include "client/testing/scripted_server_test.h"
#include "script/engine/z7script.h"
#include "support/error.h"

namespace script::testing {

// open(level, port): a new object at that exception level (default 1) connected to port (default
// PORT); try(f, ...): "ok", or the error text without the script position; show(v): a value as
// text, tables with their array part first and then the other keys in sorted order.
inline constexpr char kPrelude[] = R"(
function open(level, port)
  local z = Z7.Z7.new()
  z.port = port or PORT
  z.exception_level = level or 1
  assert(z:connect())
  return z
end
function try(f, ...)
  local ok, e = pcall(f, ...)
  if ok then return 'ok' end
  return (tostring(e):gsub('^%[string ".-"%]:%d+: ', ''))
end
function show(v)
  if type(v) ~= 'table' then return tostring(v) end
  local parts, keys = {}, {}
  for i = 1, #v do parts[#parts + 1] = show(v[i]) end
  for k in pairs(v) do
    if not (math.type(k) == 'integer' and k >= 1 and k <= #v) then keys[#keys + 1] = k end
  end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show(v[k]) end
  return '{' .. table.concat(parts, ',') .. '}'
end
)";

class Z7LuaTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    NewEngine();
  }
  void TearDown() override {
    engine_.reset();
    ScriptedServerTest::TearDown();
  }

  void NewEngine(int apiLevel = z7script::kApiLevelExtensions) {
    engine_.reset();
    Error e;
    engine_ = std::make_unique<z7script>(z7script::kEngineLua53, apiLevel, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    ASSERT_TRUE(engine_->RunString(kPrelude, &e)) << e.FmtText().ToString();
  }

  // Starts the server with the options (a "--scenario" among them) for that many connections and
  // gives scripts its address as PORT.
  ::testing::AssertionResult Serve(const std::vector<std::string>& options, int sessions = 1) {
    std::vector<std::string> all = options;
    all.push_back("--sessions");
    all.push_back(std::to_string(sessions));
    if (!server_.StartTcp(transcript_, all))
      return ::testing::AssertionFailure() << "the test server did not start";
    lua_State* L = engine_->State();
    lua_pushstring(L, server_.Address().c_str());
    lua_setglobal(L, "PORT");
    return ::testing::AssertionSuccess();
  }

  // Runs the chunk; its global "out" as text, or "FAILED: " and the engine's error.
  std::string Lua(const std::string& chunk) {
    Error e;
    lua_State* L = engine_->State();
    lua_pushnil(L);
    lua_setglobal(L, "out");
    if (!engine_->RunString(chunk.c_str(), &e)) return "FAILED: " + e.FmtText().ToString();
    lua_getglobal(L, "out");
    std::string out = luaL_tolstring(L, -1, nullptr);
    lua_settop(L, 0);
    return out;
  }

  // Closes the state, so every object is collected and its connection closed; the server's exit
  // status once its connections have ended.
  int Finish() {
    engine_.reset();
    return server_.Wait();
  }

  std::vector<client::testing::Record> Sent() {
    return client::testing::ClientMessages(client::testing::ReadTranscript(transcript_));
  }
  // The client's messages with that function, in order.
  std::vector<client::testing::Record> Sent(const std::string& func) {
    std::vector<client::testing::Record> out;
    for (const client::testing::Record& r : Sent())
      if (r.func == func) out.push_back(r);
    return out;
  }

  std::unique_ptr<z7script> engine_;
  client::testing::ScriptedServer server_;
};

}  // namespace script::testing
