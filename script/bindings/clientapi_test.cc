// The Lua ClientApi against the scripted test server, at API levels 20191 and 1: the host's set-up
// functions, the settings and variables that reach the server, Final's answer, the argument errors,
// and a command whose output, dialogue and records reach a Lua ClientUser.
#include "script/bindings/clientapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/testing/dialogue_script.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/scripted_server_test.h"
#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/object.h"

namespace {

using client::testing::ClientMessages;
using client::testing::ReadTranscript;
using client::testing::Record;
using LuaRun = script::testing::LuaFixture;
using namespace client::testing::script;  // NOLINT: the script vocabulary

// The names every chunk uses, by API level, and put(...) to log a line.
std::string Prelude(int level) {
  // The raw literal begins with a line break, which ends the LEVEL assignment. At level 1 the
  // short names come from the legacy table, so the same chunks test both sets of names. At that
  // level callbacks get no self, so args returns everything it is given; otherwise it drops the
  // first value. Both ways a callback sees, for example, (data, level).
  return std::string("LEVEL = ") + std::to_string(level) + R"(
local T = Tavro.Core.Z7API
CAPI = LEVEL == 1 and Quorvale.ClientApiLua or T.ClientApi
CU = LEVEL == 1 and Quorvale.ClientUserLua or T.ClientUser
ERR = LEVEL == 1 and Quorvale.Error or T.Error
log = {}
function put(...)
  local t = {}
  for i = 1, select('#', ...) do t[#t + 1] = tostring((select(i, ...))) end
  log[#log + 1] = table.concat(t, ',')
end
function joined() return table.concat(log, '|') end
-- Strips self from a callback's arguments where it is passed.
function args(self, ...)
  if LEVEL == 1 then return self, ... end
  return ...
end
)";
}

// The parameter is the API level, so every TEST_P below runs once per level with a fresh Lua state
// and no server until it calls Serve.
class LuaClientApiTest : public client::testing::ScriptedServerTest,
                         public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    run_ = std::make_unique<LuaRun>(GetParam());
    // Run returns the error text of a chunk, so "" means success. The globals set here stay for
    // the later chunks of the same test.
    ASSERT_EQ(run_->Run(Prelude(GetParam())), "");
  }
  void TearDown() override {
    // Closing the state first destroys the Lua-owned clients and their connections while the rest
    // of the fixture still stands.
    run_.reset();
    ScriptedServerTest::TearDown();
  }
  // Starts the server with the scenario; the host's set-up function points every new Lua
  // ClientApi at it as user "bob".
  ::testing::AssertionResult Serve(const std::string& scenario) {
    if (!server_.StartTcp(transcript_, {"--scenario", scenario}))
      return ::testing::AssertionFailure() << "the test server did not start";
    // The address is known only once the server has started. The lambda keeps its own copy,
    // because it runs at each later CAPI.new(), after Serve has returned.
    const std::string address = server_.Address();
    Error e;
    run_->Engine().ConfigBinding(z7script::kBindClientSetUp,
                                 z7script::ClientSetUp([address](ClientApi& api) {
                                   api.SetPort(address.c_str());
                                   api.SetUser("bob");
                                 }),
                                 &e);
    if (e.Test()) return ::testing::AssertionFailure() << e.FmtText().ToString();
    return ::testing::AssertionSuccess();
  }
  std::string Log() {
    // Reads and empties the log in one chunk, so each call to Log gives only the lines put since
    // the last one. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(run_->Run("out = joined() log = {}"), "");
    return run_->Global("out");
  }
  std::vector<Record> Sent() { return ClientMessages(ReadTranscript(transcript_)); }
  // Returns the first message with this func, or null. The pointer leads into sent_, which the
  // next call refills, so finish with one record before asking for another.
  const Record* SentFunc(const std::string& func) {
    sent_ = Sent();
    for (const Record& r : sent_)
      if (r.func == func) return &r;
    return nullptr;
  }

  std::unique_ptr<LuaRun> run_;
  client::testing::ScriptedServer server_;
  std::vector<Record> sent_;
};

TEST_P(LuaClientApiTest, HostSetUpProtocolAndVariablesReachTheServer) {
  ASSERT_TRUE(Serve("dialogue"));
  // Calls to put become log entries joined by '|', with their values joined by ','. SetProtocol,
  // SetProg and the first checks come before Init, the variables after it and before Run.
  ASSERT_EQ(run_->Run(R"(
    a = CAPI.new()
    put(a:GetPort() == ')" +
                      server_.Address() +
                      R"(', a:GetUser())
    a:SetProtocol('tagOne')
    a:SetProtocol('tagTwo', 'v2')
    a:SetProg('luatest')
    local e = ERR.new()
    put(a:Init(e), e:Test())
    a:SetVar('gone', nil)
    a:SetVar('kept', 12)
    a:SetVar('script', '[]')
    a:Run('script', CU.new())
    put(a:Final())
  )"),
            "");
  // The port matches and the user is bob, giving "true,bob"; Init returns 0 and leaves the error
  // unset, giving "0,false"; Final adds "0".
  EXPECT_EQ(Log(), "true,bob|0,false|0");
  // Waiting for the server to end comes before reading the transcript, so that the records looked
  // up below have been written.
  ASSERT_EQ(server_.Wait(), 0) << Dump();
  const Record* protocol = SentFunc("protocol");
  ASSERT_NE(protocol, nullptr) << Dump();
  // A protocol tag set without a value still arrives, as the empty text.
  EXPECT_EQ(protocol->Get("tagOne"), "");
  EXPECT_EQ(protocol->Get("tagTwo"), "v2");
  const Record* command = SentFunc("user-script");
  ASSERT_NE(command, nullptr) << Dump();
  // The number 12 arrives as text. SetVar with nil returns before it stores anything, so "gone" is
  // not sent at all, which differs from being sent empty.
  EXPECT_EQ(command->Get("kept"), "12");
  EXPECT_EQ(command->Get("gone"), "<absent>");
  EXPECT_EQ(command->Get("user"), "bob");
  EXPECT_EQ(command->Get("prog"), "luatest");
}

// Final answers only for its own closing: errors a command counted do not make it 1.
TEST_P(LuaClientApiTest, FinalIgnoresErrorsCountedByCommands) {
  ASSERT_TRUE(Serve("dialogue"));
  const std::string script = Script({Step("error", {{"data", "it broke\n"}})}).dump();
  // The script text stands in a [==[ ... ]==] literal: brackets inside the JSON cannot end it, and
  // backslash escapes reach the server side unchanged.
  ASSERT_EQ(run_->Run(R"(
    a = CAPI.new()
    assert(a:Init(ERR.new()) == 0)
    a:SetVar('script', [==[)" +
                      script +
                      R"(]==])
    local u = CU.new()
    u.OutputError = function(...) put('stderr', args(...)) end
    a:Run('script', u)
  )"),
            "");
  // Only the stack slot is popped; the global "a" still holds the object, so the borrowed pointer
  // stays valid.
  lua_getglobal(run_->L(), "a");
  ClientApiLua* api = luabind::ToObject<ClientApiLua>(run_->L(), -1);
  lua_pop(run_->L(), 1);
  ASSERT_NE(api, nullptr);
  // The command's error is counted in the client, yet Final below answers 0, because the binding
  // gives it a fresh Error and tests only that.
  EXPECT_EQ(api->GetErrors(), 1);
  ASSERT_EQ(run_->Run("put(a:Final())"), "");
  EXPECT_EQ(Log(), "stderr,it broke\n|0");
  EXPECT_EQ(server_.Wait(), 0) << Dump();
}

TEST_P(LuaClientApiTest, InitReportsAFailedConnection) {
  // No server is started here; the test relies on nothing listening on this loopback port. A
  // failed connection is reported through the result and the Error, so the chunk itself runs
  // without a Lua error.
  ASSERT_EQ(run_->Run(R"(
    local a = CAPI.new()
    a:SetPort('127.0.0.1:1')
    local e = ERR.new()
    put(a:Init(e), e:Test())
  )"),
            "");
  EXPECT_EQ(Log(), "1,true");
}

// Every wrong argument is a Lua error in the script; the engine never sees a null text or user.
TEST_P(LuaClientApiTest, WrongArgumentsRaiseInTheScript) {
  struct Case {
    const char* call;
    const char* error;  // a part of the message
  };
  // Argument numbers leave out self, as Lua does for method calls: the user of Run is at stack
  // index 3 but is reported as #2. Calls written with a dot and no ClientApi in front must fail on
  // self before the member runs.
  const Case cases[] = {
      {"CAPI.new(1)", "no overload of 'new' takes 1 arguments"},
      {"a:Run('info', nil)", "bad argument #2 to 'Run' (ClientUser expected)"},
      {"a:Run('info', {})", "bad argument #2 to 'Run' (ClientUser expected)"},
      {"a:Run('info', ERR.new())", "bad argument #2 to 'Run' (ClientUser expected)"},
      {"a:Run(nil, CU.new())", "bad argument #1 to 'Run' (string expected, got nil)"},
      {"a:SetPort(nil)", "bad argument #1 to 'SetPort'"},
      {"a:SetUser({})", "bad argument #1 to 'SetUser'"},
      {"a:SetVar(nil, 'x')", "bad argument #1 to 'SetVar'"},
      {"a:Init(nil)", "bad argument #1 to 'Init' (Error expected)"},
      {"a:Init('e')", "bad argument #1 to 'Init' (Error expected)"},
      {"a:SetProtocol()", "no overload of 'SetProtocol' takes 0 arguments"},
      {"a:SetProtocol('a', 'b', 'c')", "no overload of 'SetProtocol' takes 3 arguments"},
      {"a:SetTrans(1, 2, 3)", "no overload of 'SetTrans' takes 3 arguments"},
      {"a:SetTrans(1, 2, 3, 'x')", "bad argument #4 to 'SetTrans'"},
      {"a.GetPort()", "missing self"},
      {"a.GetPort(CU.new())", "missing self"},
  };
  // One unconnected client serves all cases, since each must fail on its arguments before any
  // command is run.
  ASSERT_EQ(run_->Run("a = CAPI.new()"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // pcall catches the error inside Lua, so the outer chunk still succeeds and leaves the outcome
    // in the globals ok and err.
    ASSERT_EQ(run_->Run(std::string("ok, err = pcall(function() ") + c.call + " end)"), "");
    EXPECT_EQ(run_->Global("ok"), "false");
    // Only a part is compared, because Lua puts the chunk position in front of the message.
    EXPECT_NE(run_->Global("err").find(c.error), std::string::npos) << run_->Global("err");
  }
  // Numbers are texts where a text is expected; Null is the empty text.
  ASSERT_EQ(run_->Run(R"(
    a:SetPort(1666)
    a:SetTrans(0, 0, 0, 0)
    put(a:GetPort(), math.type(a:IsUnicode()), #a:Null(), type(a:Null()))
  )"),
            "");
  EXPECT_EQ(Log(), "1666,integer,0,string");
}

// Run before Init reports the programming error to the user's HandleError, whose callback runs on
// the thread that called Run: here a coroutine, which the callback sees as the running one.
TEST_P(LuaClientApiTest, RunBeforeInitTellsTheUserOnTheCallingThread) {
  // "co" is declared before the callback so that the closure captures the local that is assigned
  // later. The second Run, made from the main thread after the coroutine has ended, checks that
  // the user does not stay tied to the old thread.
  ASSERT_EQ(run_->Run(R"(
    local a = CAPI.new()
    local u = CU.new()
    local co
    u.HandleError = function(...)
      local e = args(...)
      put('error', e:IsError(), coroutine.running() == co)
    end
    co = coroutine.create(function() a:Run('info', u) return 'ran' end)
    put(coroutine.resume(co))
    u.HandleError = function(...) put('main', coroutine.running() ~= co) end
    a:Run('info', u)
  )"),
            "");
  // The callback logs first, inside the coroutine; then resume returns true and 'ran', which shows
  // that the failed Run raised no Lua error; the last entry is from the main thread.
  EXPECT_EQ(Log(), "error,1,true|true,ran|main,true");
}

// One command whose output, records, messages and dialogue all reach the Lua user's callbacks, and
// whose answers reach the server.
TEST_P(LuaClientApiTest, ACommandTalksToTheLuaUser) {
  ASSERT_TRUE(Serve("dialogue"));
  // The binary data is built with an explicit length, as a plain literal would stop at its NUL.
  // The first record repeats clientFile and has an empty specFormatted to test how duplicates and
  // empty values come through. The closing expect step names the answer that the Prompt callback
  // must give.
  const std::string script =
      Script({Step("info", {{"data", "hello"}, {"level", "1"}}),
              Step("text", {{"data", "plain text"}}),
              Step("binary", {{"data", std::string("a\0bc", 4)}}),
              Step("fstat", {{"vars", Pairs({{"depotFile", "//d/one"},
                                             {"specFormatted", ""},
                                             {"clientFile", "/ws/1a"},
                                             {"clientFile", "/ws/1b"}})}}),
              Step("fstat", {{"vars", Pairs({{"depotFile", "//d/two"}})}}),
              Message("note %word%", "info", {{"word", "this"}}),
              Step("input_data", json::object()),
              Send("client-Prompt", {{"code0", "268435456"},
                                     {"fmt0", "Pin for %who%?"},
                                     {"who", "bob"},
                                     {"confirm", "dm-Answer"}}),
              Step("expect", {{"func", "dm-Answer"}, {"vars", {{"data", "1234"}}}})})
          .dump();
  // The records are stored in "kept" and read again after Run and a full garbage collection, so
  // they must outlive the callback that received them.
  ASSERT_EQ(run_->Run(R"(
    a = CAPI.new()
    assert(a:Init(ERR.new()) == 0)
    a:SetVar('script', [==[)" +
                      script +
                      R"(]==])
    local u = CU.new()
    kept = {}
    u.OutputInfo = function(...) put('info', args(...)) end
    u.OutputText = function(...) put('text', args(...)) end
    u.OutputBinary = function(...) put('binary', args(...)) end
    u.Message = function(...) put('message', (args(...)):Fmt()) end
    u.OutputStat = function(...)
      local m = args(...)
      kept[#kept + 1] = m
      put('stat', #m, m.depotFile, m.clientFile, m.func, m.specFormatted)
    end
    u.InputData = function(...) put('input') return 'typed in' end
    u.Prompt = function(...)
      local q, answer, noEcho, e = args(...)
      put('prompt', q:Fmt(), noEcho)
      return '1234'
    end
    a:Run('script', u)
    collectgarbage()
    put('kept', kept[1].depotFile, kept[1].clientFile, kept[2].depotFile)
    put(a:Final())
  )"),
            "");
  // The first record counts 2 fields: the later clientFile, /ws/1b, replaces the earlier one, and
  // the empty specFormatted reads as nil. The second record has only its depotFile, so nothing
  // carries over from the first. The text's length is 10, while the binary data shows as "a" up to
  // its NUL beside its full length 4. In the prompt %who% has become bob.
  EXPECT_EQ(Log(),
            "info,1,hello|text,plain text,10|binary,a,4|stat,2,//d/one,/ws/1b,nil,nil|"
            "stat,1,//d/two,nil,nil,nil|message,note this\n|input|prompt,Pin for bob?\n,0|"
            "kept,//d/one,/ws/1b,//d/two|0");
  EXPECT_EQ(server_.Wait(), 0) << Dump();
  // What InputData returned must have gone to the server as the data of dm-Input.
  const Record* input = SentFunc("dm-Input");
  ASSERT_NE(input, nullptr) << Dump();
  EXPECT_EQ(input->Get("data"), "typed in");
}

// The suffix names the level, such as "level1", so a failing run shows which API level it belongs
// to.
INSTANTIATE_TEST_SUITE_P(ApiLevels, LuaClientApiTest,
                         ::testing::Values(z7script::kApiLevelExtensions, 1),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

}  // namespace

namespace {

// Quorvale exists at level 1 only and holds the very objects of Tavro.Core.Z7API.
TEST(LuaLegacyTableTest, OnlyAtLevelOneAndTheSameObjects) {
  // rawequal compares identity without any __eq metamethod, and the nil test keeps two missing
  // entries from counting as equal. Sorting is needed because pairs has no fixed order. The count
  // after '#' would reveal any entry beyond the five expected.
  const char* probe = R"(
    if Quorvale == nil then out = 'none' return end
    local T = Tavro.Core.Z7API
    local same = {}
    for legacy, current in pairs({Error = 'Error', ErrorSeverity = 'ErrorSeverity',
                                  ClientApiLua = 'ClientApi', ClientUserLua = 'ClientUser',
                                  FileSysLua = 'FileSys'}) do
      same[#same + 1] = legacy .. '=' .. tostring(Quorvale[legacy] ~= nil and
                                                  rawequal(Quorvale[legacy], T[current]))
    end
    table.sort(same)
    local n = 0
    for _ in pairs(Quorvale) do n = n + 1 end
    out = table.concat(same, ' ') .. ' #' .. n
  )";
  // Level 2 is included to show that the table depends on level 1 exactly and not on being below
  // the extensions level.
  for (int level : {1, z7script::kApiLevelExtensions, 2}) {
    SCOPED_TRACE(level);
    LuaRun run(level);
    ASSERT_EQ(run.Run(probe), "");
    EXPECT_EQ(run.Global("out"), level == 1 ? "ClientApiLua=true ClientUserLua=true Error=true "
                                              "ErrorSeverity=true FileSysLua=true #5"
                                            : "none");
  }
}

}  // namespace
