// Commands through the script-side client object: the variables each command sends, where output,
// messages and records go, the raises by exception level, a fatal client error, Lua code running
// during a command, and the queued input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/testing/console_capture.h"
#include "script/testing/z7lua_fixture.h"
#include "support/testing/scoped_tunable.h"

namespace {

using client::testing::Record;
using script::testing::Z7LuaTest;

// A Lua long string holding text.
std::string Long(const std::string& text) { return "[==[" + text + "]==]"; }

class Z7RunTest : public Z7LuaTest {
 protected:
  // The "data" of every client message with that function, in order.
  std::vector<std::string> Data(const std::string& func) {
    std::vector<std::string> out;
    for (const Record& r : Sent(func)) out.push_back(r.Get("data"));
    return out;
  }
};

TEST_F(Z7RunTest, EachCommandSendsTheVariablesOfTheApiLevel) {
  ASSERT_TRUE(Serve({"--scenario", "release"}));
  EXPECT_EQ(Lua(R"(
    local z = open()
    z.api_level = 100 z:run('at100', 'x', 'y')
    z.api_level = 81 z:run('at81')
    z.api_level = 69 z:run('at69')
    z.api_level = 100 z.tagged = false z.streams = false z.graph = false
    z.maxresults = 5 z.maxlocktime = 7 z.prog = 'tool' z.version = '3.1' z:run('plain')
    out = 'ran')"),
            "ran");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  const struct {
    const char* func;
    const char* tag;
    const char* streams;
    const char* graph;
    const char* maxResults;
    const char* prog;
  } rows[] = {
      {"user-at100", "", "", "", "<absent>", "unnamed z7lua script"},
      {"user-at81", "", "", "<absent>", "<absent>", "unnamed z7lua script"},
      {"user-at69", "", "<absent>", "<absent>", "<absent>", "unnamed z7lua script"},
      {"user-plain", "<absent>", "<absent>", "<absent>", "5", "tool"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.func);
    const std::vector<Record> sent = Sent(row.func);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Get("tag"), row.tag);
    EXPECT_EQ(sent[0].Get("enableStreams"), row.streams);
    EXPECT_EQ(sent[0].Get("enableGraph"), row.graph);
    EXPECT_EQ(sent[0].Get("maxResults"), row.maxResults);
    EXPECT_EQ(sent[0].Get("maxScanRows"), "<absent>");
    EXPECT_EQ(sent[0].Get("prog"), row.prog);
  }
  EXPECT_EQ(Sent("user-at100")[0].args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Sent("user-plain")[0].Get("maxLockTime"), "7");
  EXPECT_EQ(Sent("user-plain")[0].Get("version"), "3.1");
}

// A command that says a line, an informational message, a warning, text and bytes; and one that
// also fails.
constexpr char kWarns[] =
    R"([["info",{"data":"line one"}],["message",{"entries":[["said %x%","info"]],"vars":[["x","1"]]}],)"
    R"(["message",{"entries":[["careful","warning"]]}],["text",{"data":"plain text"}],)"
    R"(["binary",{"data":"bytes"}]])";
constexpr char kFails[] =
    R"([["message",{"entries":[["careful","warning"]]}],["message",{"entries":[["broken %f%","failed"]],"vars":[["f","a%s%d"]]}]])";

TEST_F(Z7RunTest, MessagesAreFiledBySeverityAndRaisedByTheLevel) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  const std::string warns = Long(kWarns), fails = Long(kFails);
  const struct {
    const char* name;
    int level;
    const std::string& script;
    std::string want;
  } rows[] = {
      {"warnings only, level 0", 0, warns, "{line one,said 1,plain text,bytes}|{careful}|{}|1,2"},
      {"warnings only, level 1", 1, warns, "{line one,said 1,plain text,bytes}|{careful}|{}|1,2"},
      {"warnings only, level 2", 2, warns,
       "Z7#run - Warnings during command execution: \"z7 script " + std::string(kWarns) +
           "\"|{careful}|{}|1,2"},
      {"an error, level 0", 0, fails, "{}|{careful}|{broken a%s%d}|2,3"},
      {"an error, level 1", 1, fails,
       "Z7#run - Errors during command execution: \"z7 script " + std::string(kFails) +
           "\"|{careful}|{broken a%s%d}|2,3"},
  };
  Lua("z = open()");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lua("z.exception_level = " + std::to_string(row.level) +
                  " local ok, r = pcall(z.run, z, 'script', " + row.script +
                  ") local sev = {} for i, m in ipairs(z.messages) do sev[i] = m:serverity() end "
                  "out = (ok and show(r) or r:gsub('^%[string \".-\"%]:%d+: ', '')) .. '|' .. "
                  "show(z.warnings) .. '|' .. show(z.errors) .. '|' .. table.concat(sev, ',')"),
              row.want);
  }
  // Messages stay readable after the store is emptied; an unconnected run empties it first.
  EXPECT_EQ(Lua("local m = z.messages z:reset() local after = #z.messages .. #z.errors "
                "z.exception_level = 0 z:run('script', " +
                warns +
                ") z:disconnect() "
                "local r = z:run('script', '[]') out = m[2]:to_s() .. '|' .. after .. '|' .. "
                "tostring(r) .. #z.warnings .. #z.messages .. #z.errors"),
            "broken a%s%d|00|false000");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7RunTest, ACommandTextWithPercentSignsIsRaisedAsItIs) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  EXPECT_EQ(Lua("local z = open() out = try(z.run, z, 'no%s%n', '%d%s')"),
            "Z7#run - Errors during command execution: \"z7 no%s%n %d%s\"");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7RunTest, AFatalClientErrorLeavesTheObjectDisconnectedAndReusable) {
  ASSERT_TRUE(Serve({"--scenario", "unknown-function"}, 2));
  EXPECT_EQ(Lua(R"(
    local z = open(1)
    local r = {}
    r[#r + 1] = try(z.run, z, 'fatal')
    local fatal = false
    for _, m in ipairs(z.messages) do fatal = fatal or m:to_s():find('Fatal client error', 1, true) ~= nil end
    r[#r + 1] = tostring(fatal) .. ' ' .. tostring(z:is_connected())
    r[#r + 1] = try(z.run, z, 'after')
    r[#r + 1] = tostring(z:connect())
    r[#r + 1] = show(z:run('again', 'x'))
    out = table.concat(r, '|'))"),
            "Z7#run - Errors during command execution: \"z7 fatal\"|true false|"
            "Z7#run - not connected.|true|{output of user-again x}");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  std::vector<std::string> funcs = client::testing::Funcs(Sent());
  // Nothing more went over the connection the error ended: the client closes it after the
  // command, not from inside the dispatch (which would still send "release2" on it).
  const auto fatal = std::find(funcs.begin(), funcs.end(), "user-fatal");
  ASSERT_NE(fatal, funcs.end());
  ASSERT_NE(fatal + 1, funcs.end());
  EXPECT_EQ(*(fatal + 1), "protocol") << Dump(40);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-after"), 0);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-again"), 1);
}

// A server may send any id in a message, the client's fatal-disconnect one included: the message
// is filed like any other, and the connection stays up for the next command.
TEST_F(Z7RunTest, AServerMessageWithTheFatalIdDoesNotEndTheConnection) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  const std::string fatal = Long(
      R"([["message",{"entries":[["Fatal client error; disconnecting!","fatal",1076241153]]}]])");
  EXPECT_EQ(Lua("local z = open() z.exception_level = 0 z:run('script', " + fatal +
                ") local r = {show(z.errors), tostring(z:is_connected())} "
                "r[#r + 1] = show(z:run('script', '[[\"info\",{\"data\":\"after\"}]]')) "
                "r[#r + 1] = tostring(z:is_connected()) out = table.concat(r, '|')"),
            "{Fatal client error; disconnecting!}|true|{after}|true");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

// Lua code that runs while a command is dispatched: a finaliser, with the collector running at
// every allocation, is armed again and again until the object has filed `need` warnings of the
// command it runs, then does what the row says. The first warning comes before the command's
// records and the second after them, so the action runs while the engine dispatches the command
// (need 1) or once it is done but before the call returns (need 2). Waiting for what the command
// itself files, not for the script to call run, is what keeps the action from running in the
// instant between the call and the command's start, when the object is idle still.
constexpr char kArmed[] = R"(
  local z, need, action = ...
  inrun, seen, done = false, {}, false
  local function arm()
    setmetatable({}, {__gc = function()
      if done then return end
      if not (inrun and #z.warnings >= need) then arm() return end
      done = true
      seen[#seen + 1] = action(z)
    end})
  end
  z:reset()
  collectgarbage('setpause', 0)
  collectgarbage('setstepmul', 1000000)
  -- A full cycle ends with the collector due again: from here on, each allocation runs one.
  collectgarbage()
  arm()
  inrun = true
  local ok, r = pcall(z.run, z, 'script', RECORDS)
  inrun = false
  done = true
  collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)
  return ok, r
)";

TEST_F(Z7RunTest, LuaCodeRunningDuringACommandCannotDisturbIt) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  // Enough records that the collector runs during the command, between two warnings.
  std::string records = R"([["message",{"entries":[["started","warning"]]}])";
  for (int i = 0; i < 300; ++i) {
    records +=
        R"(,["fstat",{"vars":[["depotFile","//d/f)" + std::to_string(i) + R"("],["rev","1"]]}])";
  }
  records += R"(,["message",{"entries":[["ending","warning"]]}]])";
  Lua("RECORDS = " + Long(records) + " armed = load(" + Long(kArmed) + ") z = open(0)");
  // The command's own records, in order, whatever ran meanwhile.
  const std::string intact =
      "#r == 300 and r[1].depotFile == '//d/f0' and r[300].depotFile == '//d/f299' and " +
      std::string("table.concat(z.warnings, ',') == 'started,ending'");
  const struct {
    const char* name;
    int need;
    const char* action;
    const char* want;
  } rows[] = {
      {"a nested run answers false", 1, "function(z) return tostring(z:run('script', '[]')) end",
       "true true {false} 300"},
      {"connecting is refused", 1, "function(z) return try(z.connect, z) end",
       "true true {Z7#connect - not allowed while a command of this object runs.} 300"},
      {"disconnecting is refused", 1, "function(z) return try(z.disconnect, z) end",
       "true true {Z7#disconnect - not allowed while a command of this object runs.} 300"},
      {"a failing finaliser is raised once the command is over", 1, "function(z) error('boom') end",
       "false error in __gc metamethod"},
      {"a nested run as the results are handed back answers false", 2,
       "function(z) return tostring(z:run('script', '[]')) end", "true true {false} 300"},
      {"disconnecting as the results are handed back is refused", 2,
       "function(z) return try(z.disconnect, z) end",
       "true true {Z7#disconnect - not allowed while a command of this object runs.} 300"},
      {"a finaliser failing as the results are handed back is raised", 2,
       "function(z) error('boom') end", "false error in __gc metamethod"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lua("local ok, r = armed(z, " + std::to_string(row.need) + ", " + row.action +
                  ") out = ok and (tostring(ok) .. ' ' .. tostring(" + intact +
                  ") .. ' ' .. show(seen) .. ' ' .. #z:run('script', RECORDS)) or "
                  "(tostring(ok) .. ' ' .. tostring(r):match('error in __gc metamethod'))"),
              row.want);
  }
  EXPECT_EQ(Lua("out = tostring(z:is_connected()) .. #z:run('script', RECORDS)"), "true300");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7RunTest, QueuedInputAnswersRequestsAndPrompts) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}, 2));
  const std::string ask = R"(["input_data",{}])";
  const std::string prompt =
      R"(["send",{"func":"client-Prompt","vars":[["data","Name: "],["confirm","dm-Prompt"]]}],)"
      R"(["expect",{"func":"dm-Prompt"}])";
  const struct {
    const char* name;
    std::string input;
    std::string steps;
    std::vector<std::string> answers;
    const char* prompts;
  } rows[] = {
      {"three lines, the middle one empty",
       "z.input = 'a\\n\\nc'",
       "[" + ask + "," + ask + "," + ask + "]",
       {"a", "", "c"},
       ""},
      {"a number is skipped", "z.input = 5 z.input = 't'", "[" + ask + "]", {"t"}, ""},
      {"a prompt takes the next value",
       "z.input = 'first\\nsecond'",
       "[" + ask + "," + prompt + "]",
       {"first"},
       "second"},
      {"a table answers a form request with the definition that came with it",
       "z.input = {Client = 'ws', Root = '/r', Extra = 'e', View = {'//a/... //ws/...'}}",
       R"([["send",{"func":"client-InputData","vars":[["specdef",")"
       R"(Client;code:301;rq;ro;len:32;;Extra;code:399;type:line;;View;code:311;type:wlist;;"],)"
       R"(["confirm","dm-Input"]]}],["expect",{"func":"dm-Input"}]])",
       {"Client:\tws\n\nExtra:\te\n\nView:\n\t//a/... //ws/...\n"},
       ""},
  };
  Lua("z = open(0)");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = Data("dm-Input").size();
    const size_t promptsBefore = Data("dm-Prompt").size();
    EXPECT_EQ(Lua(row.input + " z:run('script', " + Long(row.steps) + ") out = show(z.errors)"),
              "{}");
    // The transcript is written as it happens; the command has ended, so these are all there.
    std::vector<std::string> answers = Data("dm-Input");
    answers.erase(answers.begin(), answers.begin() + static_cast<long>(before));
    EXPECT_EQ(answers, row.answers);
    std::vector<std::string> prompts = Data("dm-Prompt");
    EXPECT_EQ(prompts.size() - promptsBefore, std::string(row.prompts).empty() ? 0u : 1u);
    if (prompts.size() > promptsBefore) {
      EXPECT_EQ(prompts.back(), row.prompts);
    }
  }
  // Nothing queued (a trailing newline adds nothing; what a command leaves is dropped at its end).
  const std::string unanswered =
      R"([["send",{"func":"client-InputData","vars":[["confirm","dm-Input"]]}],["expect_nothing",{"seconds":0.3}]])";
  // The client ends the command and the connection when its input cannot be had.
  for (const char* input : {"z.input = ''", "z.input = 'x\\n' z:run('script', '[]')"}) {
    SCOPED_TRACE(input);
    const size_t before = Data("dm-Input").size();
    EXPECT_EQ(Lua(std::string("if not z:is_connected() then z:connect() end ") + input +
                  " z:run('script', " + Long(unanswered) + ") out = show(z.errors)"),
              "{Fatal client error; disconnecting!\nNo user-input supplied.}");
    EXPECT_EQ(Data("dm-Input").size(), before);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7RunTest, DiagnosticLinesGoToStandardErrorByDebugLevel) {
  support::testing::ScopedTunable rpc("rpc", 0);
  support::testing::ScopedTunable ssl("ssl", 0);
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}, 3));
  const std::string steps =
      R"([["input_data",{}],["send",{"func":"client-Prompt","vars":[["data","Name: "],)"
      R"(["confirm","dm-Prompt"]]}],["expect",{"func":"dm-Prompt"}]])";
  const std::string executing = "[Z7] Executing \"z7 script " + steps + "\"\n";
  const struct {
    int level;
    std::string want;
  } rows[] = {
      {0, ""},
      {1, "[Z7] Connecting to Quorvale\n[Z7] Received input for next command\n" + executing +
              "[Z7] Disconnect\n"},
      {2, "[Z7] Connecting to Quorvale\n[Z7] Received input for next command\n[Z7] SetInput()\n" +
              executing +
              "[Z7] InputData(). Using supplied input\n[Z7] Prompt(): Name: \n"
              "[Z7] InputData(). Using supplied input\n[Z7] Disconnect\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    std::string out;
    std::string err;
    {
      client::testing::ConsoleCapture capture;
      out = Lua("local z = Z7.Z7.new() z.debug = " + std::to_string(row.level) +
                " z.port = PORT z:connect() z.input = 'a\\nb' z:run('script', " + Long(steps) +
                ") z:disconnect() out = #z.errors");
      capture.Finish();
      err = capture.Err();
    }
    EXPECT_EQ(out, "0");
    EXPECT_EQ(err, row.want);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

}  // namespace
