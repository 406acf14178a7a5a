// A Lua FileSys whose Read fails while the engine sends its file to the test server: however the
// script fails (raises, answers the wrong types, sets its Error), the send must end in "decline"
// with the script's reason told to the user and counted once, never in a "confirm" of the part
// read before the failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/testing/engine_test_util.h"
#include "client/testing/file_services_fixture.h"
#include "client/testing/scripted_server_test.h"
#include "script/bindings/clientapi.h"
#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/object.h"

namespace {

using LuaRun = script::testing::LuaFixture;

// CONTENT is what the file holds (also on disk, where the server reads it to compare); READ_FAIL
// (e, n) is how the second Read, asked for n bytes, fails; the user's lines collect in `lines`.
constexpr char kScript[] = R"(
local T = Tavro.Core.Z7API
lines = {}
u = T.ClientUser.new()
u.OutputInfo = function(self, level, text) lines[#lines + 1] = 'info: ' .. text end
u.HandleError = function(self, e) lines[#lines + 1] = 'error: ' .. e:Fmt() end
u.File = function(self, kind)
  local f = T.FileSys.new(kind)
  local at, calls = 0, 0
  f.Stat = function(me) return 1 end
  f.StatModeTime = function(me) return 1600000000 end
  f.Open = function(me, mode, e) at, calls = 0, 0 end
  f.Read = function(me, n, e)
    calls = calls + 1
    if calls == 2 then return READ_FAIL(e, n) end
    local piece = CONTENT:sub(at + 1, at + n)
    at = at + #piece
    return piece, #piece
  end
  f.Close = function(me, e) end
  f.Chmod = function() end
  f.ChmodTime = function() end
  return f
end
)";

class LuaSendFailureTest : public client::testing::ScriptedServerTest {};

TEST_F(LuaSendFailureTest, AFailingScriptReadDeclinesTheSend) {
  struct Way {
    const char* name;
    const char* fail;    // READ_FAIL's body
    const char* reason;  // in the error the user gets
  };
  const Way ways[] = {
      {"raises", "error('the disk went away')", "the disk went away"},
      {"answers the wrong types", "return 3, 'abc'", "string expected, got number"},
      {"sets its Error", "e:Set(ErrorSeverity.E_FAILED, 'the disk went away') return '', 0",
       "the disk went away"},
      // Counts no read can give: each once read as the end of the file, confirming a truncation.
      {"counts more than was asked", "return string.rep('x', n + 1), n + 1",
       "FileSysLua::Read: count "},
      {"answers a negative count", "return 'abc', -2", "FileSysLua::Read: count -2 out of range"},
      {"answers a fractional count", "return 'abc', 1.5",
       "FileSysLua::Read: integer expected, got number"},
      {"answers the failure count", "return '', -1", "Can't read "},
  };
  // Sent whole, in blocks: a script's file has no size before it is read (FileSize is not bound),
  // so it never goes by chunk map or in chunks.
  const std::pair<const char*, const char*> modes[] = {{"plain", R"([["type","1"]])"}};
  const std::string content = client::testing::RandomBytes(200000, 3);
  const std::string path = Path("f.bin");
  client::testing::WriteFile(path, content, 0644, 1600000000);
  for (const auto& [mode, vars] : modes) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(mode) + ": " + way.name);
      transcript_ = Path(std::string("t-") + mode + "-" + std::to_string(&way - ways) + ".jsonl");
      client::testing::ScriptedServer server;
      ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "transfer"}));
      LuaRun run(z7script::kApiLevelExtensions);
      lua_State* L = run.L();
      lua_pushlstring(L, content.data(), content.size());
      lua_setglobal(L, "CONTENT");
      ASSERT_EQ(run.Run(std::string("READ_FAIL = function(e, n) ") + way.fail + " end"), "");
      ASSERT_EQ(run.Run(kScript), "");
      const std::string steps =
          R"([{"path":")" + path + R"(","vars":)" + vars + R"(,"show":["digest","fileSize"]}])";
      ASSERT_EQ(run.Run("a = Tavro.Core.Z7API.ClientApi.new() a:SetPort('" + server.Address() +
                        "') assert(a:Init(Tavro.Core.Z7API.Error.new()) == 0) "
                        "a:SetVar('', [==[" +
                        steps + "]==]) a:Run('send', u) log = table.concat(lines, '|')"),
                "");
      lua_getglobal(L, "a");
      ClientApiLua* api = luabind::ToObject<ClientApiLua>(L, -1);
      lua_pop(L, 1);
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->GetErrors(), 1);
      ASSERT_EQ(run.Run("a:Final()"), "");
      EXPECT_EQ(server.Wait(), 0) << Dump(60);
      const std::string log = run.Global("log");
      const size_t bar = log.find('|');
      ASSERT_NE(bar, std::string::npos) << log;
      EXPECT_EQ(log.rfind("error: ", 0), 0u) << log;
      EXPECT_NE(log.substr(0, bar).find(way.reason), std::string::npos) << log;
      EXPECT_NE(log.find(" DeclineFile | digest=- fileSize=-", bar), std::string::npos) << log;
    }
  }
}

}  // namespace
