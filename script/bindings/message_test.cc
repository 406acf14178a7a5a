// Z7.Message: the accessors, and a message that outlives both the Error it was copied from and
// the Lua values holding it.
#include "script/bindings/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "script/bindings/testing/lua_fixture.h"

namespace {

using script::testing::LuaFixture;

// A Z7Error copied from an Error whose format texts are freed right after the copy.
std::shared_ptr<Z7Lua::Z7Error> CopyOf(
    std::initializer_list<std::pair<uint32_t, const char*>> ids) {
  Error source;
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& [code, text] : ids) {
    texts.emplace_back(text);
    source.Set(ErrorId{code, texts.back().c_str()});
  }
  auto copy = std::make_shared<Z7Lua::Z7Error>(source);
  for (std::string& t : texts) t.assign(t.size(), '#');
  return copy;
}

TEST(LuaMessageTest, Accessors) {
  const uint32_t kWarning = MakeErrorCode(E_WARN, 12, 3, 5, 0);
  struct Row {
    const char* name;
    std::shared_ptr<Z7Lua::Z7Error> message;
    const char* chunk;
    const char* want;
  };
  const Row rows[] = {
      {"a warning", CopyOf({{kWarning, "disk is full"}}),
       "out = m:serverity() .. '|' .. m:generic() .. '|' .. m:inspect()",
       "2|12|[Gen:12/Sev:2]: disk is full"},
      {"msgid is the first id's unique code",
       CopyOf({{0x42214401, "first"}, {MakeErrorCode(E_FATAL, 1, 2, 3, 0), "second"}}),
       "out = m:msgid()", "17409"},
      {"to_s: newest first, no newline after the last",
       CopyOf({{kWarning, "older"}, {kWarning, "newer"}}), "out = m:to_s()", "newer\nolder"},
      {"an empty message", std::make_shared<Z7Lua::Z7Error>(Error()),
       "out = m:msgid() .. m:serverity() .. m:generic() .. '|' .. m:to_s() .. '|' .. m:inspect()",
       "000||[Gen:0/Sev:0]: "},
      {"no severity member, no constructor", CopyOf({{kWarning, "x"}}),
       "out = tostring(m.severity) .. tostring(Z7.Message.new) .. type(Z7.Message)", "nilniltable"},
      {"not an Error", CopyOf({{kWarning, "x"}}),
       "local ok = pcall(Tavro.Core.Z7API.Error.new().Fmt, m) out = tostring(ok)", "false"},
  };
  LuaFixture lua;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scriptbind::PushMessage(lua.L(), row.message);
    lua_setglobal(lua.L(), "m");
    EXPECT_EQ(lua.Out(row.chunk), row.want);
  }
}

TEST(LuaMessageTest, SharedWithTheStore) {
  LuaFixture lua;
  std::shared_ptr<Z7Lua::Z7Error> kept = CopyOf({{MakeErrorCode(E_FAILED, 0, 1, 1, 0), "shared"}});
  std::weak_ptr<Z7Lua::Z7Error> watch = kept;
  scriptbind::PushMessage(lua.L(), kept);
  lua_setglobal(lua.L(), "m");

  // The store lets go first: the script's value keeps it.
  kept.reset();
  EXPECT_EQ(lua.Out("collectgarbage('collect') out = m:to_s()"), "shared");
  // Then the script: it goes.
  EXPECT_EQ(lua.Run("m = nil collectgarbage('collect') collectgarbage('collect')"), "");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
