// End to end: a command of the test server writes new files into the workspace, and a Lua
// ClientUser's File callback answers with Lua FileSys objects that keep the content in a Lua table.
// What the script ends up holding must be the server's bytes exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/testing/engine_test_util.h"
#include "client/testing/scripted_server_test.h"
#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/call.h"

namespace {

using LuaRun = script::testing::LuaFixture;

// Every file a File callback is asked for lives in store[path]; calls lists the operations seen.
constexpr char kStore[] = R"(
local T = Tavro.Core.Z7API
store, calls = {}, {}
u = T.ClientUser.new()
u.OutputInfo = function(self, level, text) calls[#calls + 1] = 'info ' .. text end
u.HandleError = function(self, e) calls[#calls + 1] = 'error ' .. e:Fmt() end
u.File = function(self, kind)
  local f = T.FileSys.new(kind)
  local parts, opened
  f.Stat = function(me)
    return store[me:Path()] and 1 or 0
  end
  f.StatModeTime = function(me) return 0 end
  f.Open = function(me, mode, e)
    calls[#calls + 1] = 'open ' .. mode
    parts, opened = {}, me:Path()
  end
  f.Write = function(me, data, length, e)
    assert(#data == length, 'short write')
    parts[#parts + 1] = data
  end
  f.Close = function(me, e)
    if opened then store[opened] = table.concat(parts) end
    calls[#calls + 1] = 'close'
    opened = nil
  end
  f.Chmod = function() end
  f.ChmodTime = function() end
  f.Unlink = function(me) store[me:Path()] = nil end
  return f
end
)";

class LuaFilesTest : public client::testing::ScriptedServerTest {};

TEST_F(LuaFilesTest, NewFilesLandByteExactInTheScriptsStore) {
  client::testing::ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "files"}));
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct File {
    std::string name;
    std::string data;
    const char* type;  // null: text
  };
  const std::vector<File> files = {
      {"a.txt", "one line\n", nullptr},
      {"empty.txt", "", nullptr},
      {"bin/all.bin", binary, "1"},
      // Past one write of the server, so the content arrives in several pieces.
      {"big.bin", std::string(300000, 'z') + std::string("\0tail", 5), "1"},
  };
  const std::string root = Path("ws");
  nlohmann::json steps = nlohmann::json::array();
  for (const File& f : files) {
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : f.data) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    nlohmann::json step = {
        {"op", "write"}, {"path", root + "/" + f.name}, {"hex", hex}, {"digest", true}};
    if (f.type) step["type"] = f.type;
    steps.push_back(step);
  }

  LuaRun run(z7script::kApiLevelExtensions);
  ASSERT_EQ(run.Run(kStore), "");
  ASSERT_EQ(run.Run("a = Tavro.Core.Z7API.ClientApi.new() a:SetPort('" + server.Address() +
                    "') assert(a:Init(Tavro.Core.Z7API.Error.new()) == 0) "
                    "a:SetVar('', [==[" +
                    steps.dump() +
                    "]==]) a:Run('files', u) "
                    "finished = a:Final() log = table.concat(calls, '|')"),
            "");
  EXPECT_EQ(server.Wait(), 0) << Dump(60);
  EXPECT_EQ(run.Global("finished"), "0");
  lua_State* L = run.L();
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    lua_getglobal(L, "store");
    lua_getfield(L, -1, (root + "/" + f.name).c_str());
    size_t n = 0;
    const char* got = lua_tolstring(L, -1, &n);
    ASSERT_NE(got, nullptr) << run.Global("log");
    EXPECT_EQ(std::string(got, n), f.data);
    lua_pop(L, 2);
  }
  EXPECT_EQ(run.Global("log").find("error"), std::string::npos) << run.Global("log");
  std::string want;
  for (size_t i = 0; i < files.size(); ++i) {
    want += std::string(i ? "|" : "") + "open 1|close|info ack f ok syncTime=None";
  }
  EXPECT_EQ(run.Global("log"), want);
  // The content went nowhere else (the engine makes the directories itself).
  for (const File& f : files) {
    struct stat st;
    EXPECT_NE(stat((root + "/" + f.name).c_str(), &st), 0) << f.name;
  }
}

}  // namespace
