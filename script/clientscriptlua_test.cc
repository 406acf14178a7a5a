// Tests of Lua extensions loaded from script files: how a hook's answers over two extensions fold
// into one action and message, what loading keeps after a failing main chunk, the table
// Tavro.Core.Client a script sees, and the single-sign-on call.
#include "script/clientscriptlua.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/recording_user.h"
#include "script/extension.h"
#include "script/testing/test_host.h"
#include "support/error.h"
#include "support/messages/msgscript.h"
#include "support/strarray.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::RecordingClientUser;
using script::testing::TestHost;

// The variables of a request, in order.
class PairDict : public StrDict {
 public:
  // Does not look for an earlier entry of the same name: a duplicate is appended and counted, but
  // LookupValue keeps answering the first one.
  void Add(const char* name, const char* value) {
    pairs_.emplace_back(StrBuf(name), StrBuf(value));
  }
  // The answer points into pairs_, so it holds only until the next Add, which may move the
  // vector's elements.
  const StrPtr* LookupValue(const StrPtr& name) override {
    for (const auto& [n, v] : pairs_)
      if (n == name) return &v;
    return nullptr;
  }
  // The range is checked before either output is written, so an index of -1 or EntryCount()
  // answers false and leaves name and value as they were.
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    if (i < 0 || i >= EntryCount()) return false;
    *name = pairs_[static_cast<size_t>(i)].first;
    *value = pairs_[static_cast<size_t>(i)].second;
    return true;
  }
  int EntryCount() override { return static_cast<int>(pairs_.size()); }

 private:
  std::vector<std::pair<StrBuf, StrBuf>> pairs_;
};

// Gives each test a workspace directory and a host that works in it. Tests write their scripts
// there first and then call Load, because a script written after Load is not picked up by the
// ClientScriptLua already made.
class ClientScriptLuaTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    // The base class goes first: it sets up the isolated settings that the environment variable
    // and the path below are then made in.
    IsolatedSettingsTest::SetUp();
    // Every script file these tests write has a name starting with this same word, as in
    // corp.a.53.lua.
    SetEnv("Z7EXTENSIONS", "corp");
    ws_ = Path("ws");
    mkdir(ws_.c_str(), 0700);
    host_ = std::make_unique<TestHost>(ws_);
  }

  // Writes one script into the workspace and answers its full path, which is also the text the
  // extension's messages quote as their source. Table-driven tests call it again with the same
  // name to replace the script for the next case.
  std::string Script(const std::string& name, const std::string& text) {
    std::string path = ws_ + "/" + name;
    support::testing::WriteText(path, text);
    return path;
  }
  // A ClientScriptLua over the host with everything found loaded; the load's Error in e.
  std::unique_ptr<ClientScriptLua> Load(Error* e) {
    // The object is handed back even when loading failed part way, so a caller must look at e and
    // LoadedCount() itself. It keeps using the raw host pointer, so it has to be gone before host_
    // is; as a local of the test body it is.
    auto scripts = std::make_unique<ClientScriptLua>(host_.get());
    scripts->LoadScripts(false, e);
    return scripts;
  }

  std::string ws_;
  std::unique_ptr<TestHost> host_;
};

// The messages of an Error, newest first, one per line.
std::string Text(const Error& e) { return e.FmtText().ToString(); }

// Two extensions define preCommand and Run asks them in load order. PASS moves on to the next; any
// other answer ends the run. Where the second body is error('never'), reaching it would put a
// message in the Error and turn the action into kFail, so the expected result also proves it was
// not called.
TEST_F(ClientScriptLuaTest, HookAnswersFoldOverTwoExtensions) {
  struct Case {
    const char* name;
    const char* first;   // the first extension's preCommand body (null: none defined)
    const char* second;  // the second's
    bool replaceRefused;
    // The count takes in the extension that ended the run, but not one without the hook: two
    // passes give 2, a FAIL from the first gives 1, and a first script without preCommand followed
    // by a pass gives 1.
    HookResult result;
    // Texts the Error must hold, in this order (newest message first); none for a clear Error.
    std::vector<std::string> messages;
  };
  const std::string a = ws_ + "/corp.a.53.lua";
  const std::string pass = "return Tavro.Core.Client.Action.PASS";
  // Only answers below kPreDebug come back as they are; Run turns the rest into 0, which is why
  // returning 6 is expected as {1, 0}. The float and nil rows fail earlier than the text and table
  // rows: the first two leave no value at all, the others a value that is not an int.
  const Case cases[] = {
      {"pass pass", pass.c_str(), pass.c_str(), false, {2, ClientScript::kPass}, {}},
      {"fail stops the second",
       "return Tavro.Core.Client.Action.FAIL",
       "error('never')",
       false,
       {1, ClientScript::kFail},
       {"Command rejected in 'preCommand' by client Extension (" + a + ")."}},
      {"replace allowed",
       "return Tavro.Core.Client.Action.REPLACE",
       "error('never')",
       false,
       {1, ClientScript::kReplace},
       {}},
      {"replace refused",
       "return Tavro.Core.Client.Action.REPLACE",
       pass.c_str(),
       true,
       {1, ClientScript::kFail},
       {"Extension '" + a +
        ":0' has a coding error:  Client Extension can't return REPLACE for the preCommand "
        "hook"}},
      {"abort is 0", "return Tavro.Core.Client.Action.ABORT", "error('never')", false, {1, 0}, {}},
      {"early return is 0", "return 6", "error('never')", false, {1, 0}, {}},
      {"first without the hook", nullptr, pass.c_str(), false, {1, ClientScript::kPass}, {}},
      {"nothing returned",
       "return nil",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Client Extension (" + a + ") failed:  no return from callback"}},
      {"a float",
       "return 2.0",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Client Extension (" + a + ") failed:  no return from callback"}},
      {"a table",
       "return {}",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Extension '" + a +
        ":0' has a coding error:  Callback returned bad data: cb: 'preCommand', err: Bad "
        "any_cast"}},
      // A table becomes a map of texts; one that is not has no conversion.
      {"a table of tables",
       "return {a = {}}",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Client Extension (" + a + ") failed:  ",
        "Internal error: Extension::extImpl53::RunCallBack: "}},
      {"a text",
       "return '2'",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Extension '" + a +
        ":0' has a coding error:  Callback returned bad data: cb: 'preCommand', err: Bad "
        "any_cast"}},
      // Beyond 32 bits a number must not wrap into an action (2^32 + 2 would read as PASS).
      {"a wide integer",
       "return 4294967298",
       pass.c_str(),
       false,
       {1, ClientScript::kFail},
       {"Extension '" + a +
        ":0' has a coding error:  Callback returned bad data: cb: 'preCommand', err: Bad "
        "any_cast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [](const char* b) {
      return b ? std::string("function preCommand() ") + b + " end\n"
               : std::string("preCommand = {}\n");  // a table of that name is no hook
    };
    // Both files are rewritten for each case, and a new ClientScriptLua then loads them, so no Lua
    // state carries over from the case before.
    Script("corp.a.53.lua", body(c.first));
    Script("corp.b.53.lua", body(c.second));
    Error e;
    std::unique_ptr<ClientScriptLua> scripts = Load(&e);
    // The Error must be clear before Run gets it. Run judges a hook by the severity in e after the
    // call, so a warning left over from loading would be taken for a failure of the first hook.
    ASSERT_FALSE(e.Test()) << Text(e);
    // Holds for the row without a first hook too: a script counts as loaded whether or not it
    // defines any hook.
    ASSERT_EQ(scripts->LoadedCount(), 2);
    RecordingClientUser user;
    HookResult r = scripts->Run("preCommand", "info", &user, c.replaceRefused, &e);
    EXPECT_EQ(r.count, c.result.count);
    EXPECT_EQ(r.action, c.result.action);
    // The size of the list doubles as the expected number of messages, so each text must stand for
    // one message. The table of tables expects two: the conversion failure, and the
    // ExtensionFailed message that Run adds on top of it.
    ASSERT_EQ(e.GetErrorCount(), static_cast<int>(c.messages.size())) << Text(e);
    std::string text = Text(e);
    for (const std::string& m : c.messages) EXPECT_NE(text.find(m), std::string::npos) << text;
    // Run reports a failure through the Error alone; nothing is shown to the user on the way.
    EXPECT_TRUE(user.Events().empty());
  }
}

// A hook can also end without returning. Run then finds the failure in e, formats it into the
// reason of a new ExtensionFailed message and sets that on top, so the cause of a raised error
// shows up twice in the full text.
TEST_F(ClientScriptLuaTest, AHookThatRaisesOrExitsFails) {
  const std::string a = ws_ + "/corp.a.53.lua";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      // Both messages name the located error; the newer one comes first.
      {"error('boom')",
       {"Client Extension (" + a + ") failed:  " + a + ":1: boom\nstack traceback",
        "\nLua runtime error:  " + a + ":1: boom\nstack traceback"}},
      {"os.exit(3)",
       {"Client Extension (" + a + ") failed:  The Lua os.execute() function was called."}},
      {"return Tavro.Core.Client.Action.PASS + nil", {"attempt to perform arithmetic"}},
  };
  for (const auto& [body, texts] : cases) {
    SCOPED_TRACE(body);
    Script("corp.a.53.lua", std::string("function postCommand() ") + body + " end\n");
    Error e;
    std::unique_ptr<ClientScriptLua> scripts = Load(&e);
    ASSERT_EQ(scripts->LoadedCount(), 1);
    // No user is needed, as these bodies do not speak to one. Refusing REPLACE changes nothing
    // here, because the hooks end before any answer is looked at.
    HookResult r = scripts->Run("postCommand", "info", nullptr, true, &e);
    // The failing extension is counted, since Run raises the count before it makes the call.
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.action, ClientScript::kFail);
    EXPECT_TRUE(e.IsFatal());
    for (const std::string& t : texts) EXPECT_NE(Text(e).find(t), std::string::npos) << Text(e);
  }
}

// Four scripts meet the three ways a main chunk can end. The one that leaves through os.exit and
// the plain one are kept; the one that raises is dropped and ends the loading, so the last is not
// tried.
TEST_F(ClientScriptLuaTest, ARaisingMainChunkStopsTheLaterScriptsAndKeepsTheEarlier) {
  Script("corp.a.53.lua", "function preCommand() return Tavro.Core.Client.Action.PASS end\n");
  Script("corp.b.53.lua", "error('bad script')\n");
  // This hook would answer FAIL, so the PASS expected at the end shows that the script was not
  // loaded.
  Script("corp.c.53.lua", "function preCommand() return Tavro.Core.Client.Action.FAIL end\n");
  // Leaving through os.exit keeps what the chunk had defined, quietly.
  Script("corp.0.53.lua",
         "function preCommand() return Tavro.Core.Client.Action.PASS end\nos.exit(1)\n"
         "function preCommand() return 1 end\n");
  Error e;
  std::unique_ptr<ClientScriptLua> scripts = Load(&e);
  // Two remain: corp.0 and corp.a. LoadOne adds an extension to the list only after its main chunk
  // has left no warning or error behind, so corp.b is destroyed when its load fails.
  EXPECT_EQ(scripts->LoadedCount(), 2);
  ASSERT_EQ(e.GetErrorCount(), 1);
  EXPECT_TRUE(e.CheckId(MsgScript::RuntimeError));
  EXPECT_NE(Text(e).find("corp.b.53.lua:1: bad script"), std::string::npos) << Text(e);
  // A fresh Error is needed because e still holds the load failure, and Run would read that as a
  // failure of the first hook.
  Error run;
  HookResult r = scripts->Run("preCommand", "info", nullptr, false, &run);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.action, ClientScript::kPass);
  EXPECT_FALSE(run.Test());
}

// Follows the client table through three stages: the main chunk, where no user is set; a hook run
// for a user; and a second hook called without a function name. The script sends its findings
// through ClientMsg, so the recorded events are the result to compare.
TEST_F(ClientScriptLuaTest, TheClientTableSpeaksToTheHookUser) {
  // These two words come back to the script as argc=2 and as the argv table {//a/...,-n}.
  host_->args = {StrBuf("//a/..."), StrBuf("-n")};
  const std::string a = Script("corp.a.53.lua", R"(
    local C = Tavro.Core.Client
    C.ClientMsg('from the main chunk')
    C.ClientError('from the main chunk')
    loaded_prompt = C.ClientPrompt('from the main chunk')
    local function show(v)
      if type(v) == 'table' then return '{' .. table.concat(v, ',') .. '}' end
      return tostring(v) .. ':' .. type(v)
    end
    function preCommand()
      for _, n in ipairs({'sourcePath', 'SOURCEPATH', 'client', 'cwd', 'port', 'user', 'func',
                          'argc', 'argv', 'ticket', 'zerosync', 'other'}) do
        C.ClientMsg(n .. '=' .. show(C.GetVar(n)))
      end
      C.ClientMsg('prompted ' .. C.ClientPrompt('Pin?') .. ' then ' .. C.ClientPrompt('Again?', true))
      C.ClientMsg('main chunk prompt gave [' .. loaded_prompt .. ']')
      C.ClientError('bad news')
      local ok, err = pcall(function() C.Action.PASS = 7 end)
      C.ClientMsg('write: ' .. tostring(ok) .. ' ' .. err)
      C.ClientMsg('switches: ' .. tostring(Tavro.Core.Z7API.ClientApi.EnableExtensions) .. ' ' ..
                  tostring(Tavro.Core.Z7API.ClientApi.DisableExtensions))
      local ok2, err2 = pcall(C.ClientMsg, 12)
      C.ClientMsg('number: ' .. tostring(ok2) .. ' ' .. err2)
      return C.Action.PASS
    end
    function zeroSync()
      C.ClientMsg('zerosync=' .. show(C.GetVar('zerosync')) .. ' func=' .. C.GetVar('func'))
      return C.Action.PASS
    end
  )");
  Error e;
  // The main chunk runs here, before any user has been set for the extension. Its message and
  // error go nowhere and its prompt answers an empty text, which the hook later reports as [].
  std::unique_ptr<ClientScriptLua> scripts = Load(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  RecordingClientUser user;
  // The answers are used up in the order of the prompts: 1234 for the plain prompt, 5678 for the
  // one asked without echo.
  user.AddAnswer("1234");
  user.AddAnswer("5678");
  HookResult r = scripts->Run("preCommand", "sync", &user, false, &e);
  EXPECT_EQ(r.action, ClientScript::kPass);
  EXPECT_FALSE(e.Test()) << Text(e);
  // Each message carries the path of the script that sent it, so the expected texts are built from
  // the path Script returned.
  const std::string m = "info 0 Client Extension message (" + a + "): ";
  const std::string p = "Client Extension prompt (" + a + "): ";
  // Events in the order the hook causes them. The list starts with the hook's own first message,
  // so anything heard from the main chunk would shift every entry and fail the comparison.
  const std::vector<std::string> expected = {
      m + "sourcePath=" + a + ":string",
      m + "SOURCEPATH=nil:nil",
      m + "client=ws1:string",
      m + "cwd=" + ws_ + ":string",
      m + "port=ssl:server:1666:string",
      m + "user=alice:string",
      m + "func=sync:string",
      m + "argc=2:number",
      m + "argv={//a/...,-n}",
      m + "ticket=TICKET42:string",
      m + "zerosync=nil:nil",
      m + "other=nil:nil",
      "prompt " + p + "Pin?",
      "prompt-noecho " + p + "Again?",
      m + "prompted 1234 then 5678",
      m + "main chunk prompt gave []",
      "error error Client Extension message (" + a + "): bad news",
      m + "write: false sol: cannot modify the elements of an enumeration table",
      m + "switches: nil nil",
  };
  // One more event than the list holds is needed, because the message about the number argument is
  // read at index expected.size() below. Stopping here keeps both the loop and that read inside
  // the vector.
  ASSERT_GE(user.Events().size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(user.Events()[i], expected[i]);
  // A number is not a message text: the argument error, caught by the script.
  EXPECT_NE(user.Events()[expected.size()].find("number: false"), std::string::npos);
  EXPECT_NE(user.Events()[expected.size()].find("string expected, got number"), std::string::npos)
      << user.Events()[expected.size()];

  // The zero-sync hook names no function: "func" stays the command's.
  host_->hasZeroSync = true;
  // Changed after loading, yet the script sees it: the same variable was nil in the first hook and
  // is ws1 now. GetVar asks the host at the time of the call, unlike the settings for script-made
  // clients, which are copied at load.
  host_->zeroSync.Set("ws1");
  RecordingClientUser zs;
  // With a null function Run leaves func alone, and both calls use the same caller data, so the
  // value set by the earlier "sync" run is what the script reads.
  scripts->Run("zeroSync", nullptr, &zs, true, &e);
  // A second recorder keeps the first hook's events out, so the whole list can be compared and
  // must hold exactly one message.
  EXPECT_EQ(zs.Events(), std::vector<std::string>{m + "zerosync=ws1:string func=sync"});
}

// Closing a state runs the script's finalisers, which may still call into the client table: what
// they reach must outlive the extension's own members (the sanitizer build sees a stale read).
TEST_F(ClientScriptLuaTest, FinalisersThatTalkToTheClientRunSafelyAtUnload) {
  // The table is held by a global, so it stays reachable while the state lives and its finaliser
  // runs only when the state is closed.
  Script("corp.a.53.lua", R"(
    local C = Tavro.Core.Client
    keep = setmetatable({}, {__gc = function()
      C.ClientMsg('bye from ' .. C.GetVar('sourcePath') .. ' in ' .. C.GetVar('cwd'))
      C.ClientPrompt('still there?')
    end})
    function preCommand() return C.Action.PASS end
  )");
  Error e;
  std::unique_ptr<ClientScriptLua> scripts = Load(&e);
  ASSERT_EQ(scripts->LoadedCount(), 1);
  RecordingClientUser user;
  // Running a hook first means a current user has been set and cleared again. The finaliser must
  // then find none, rather than a pointer left from this call.
  EXPECT_EQ(scripts->Run("preCommand", "info", &user, false, &e).action, ClientScript::kPass);
  // Destroys the extension and closes its state while the user object is still alive, so a message
  // sent to it by mistake would be recorded and caught below.
  scripts.reset();
  // No hook was running, so nobody was told anything.
  EXPECT_TRUE(user.Events().empty());
}

// Builds extensions directly instead of through LoadScripts, because LoadOne hides the switches
// before a script runs and the state before that could not be seen.
TEST_F(ClientScriptLuaTest, ExtensionSwitchesExistUntilHiddenAndOnlyLuaIsAKind) {
  Error e;
  ExtensionClient ext(1, ClientScriptLua::kApiLevel,
                      new ExtensionCallerDataC(StrPtr("x.53.lua"), host_.get()), &e);
  ASSERT_FALSE(e.Test()) << Text(e);
  // The probe stores its findings in a global and defines get() to return them. RunString itself
  // hands back no Lua value, so the text is fetched with RunCallBack. The pcalls turn a refused
  // call into a false in the text instead of ending the probe.
  const char* probe = R"(
    local api = Tavro.Core.Z7API.ClientApi
    local obj = api.new()
    local okObj, answer = pcall(function() return obj:EnableExtensions() end)
    local ok, err = pcall(api.EnableExtensions, {})
    result = type(api.EnableExtensions) .. ' ' .. type(api.DisableExtensions) .. ' ' ..
             type(obj.EnableExtensions) .. ' ' .. tostring(okObj) .. ':' .. type(answer) .. ' ' ..
             tostring(ok) .. ' ' .. tostring(err)
    function get() return result end
  )";
  ASSERT_TRUE(ext.RunString(probe, &e)) << Text(e);
  // A Lua string comes back as a std::string inside the std::any. The check for a value comes
  // first, since the cast below would throw on an empty one.
  std::any shown = ext.RunCallBack("get", &e);
  ASSERT_TRUE(shown.has_value()) << Text(e);
  // Not a client object: the argument is refused inside the script.
  const std::string text = std::any_cast<std::string>(shown);
  // A Lua ClientApi object reaches them as methods.
  EXPECT_EQ(text.rfind("function function function true:boolean false missing self", 0), 0u)
      << text;
  // Hiding works on a state that has already run code, so the same extension can be probed again.
  // All three lookups then give nil, and the method call on the object fails, which makes the
  // fourth word false.
  ext.HideExtensionSwitches();
  ASSERT_TRUE(ext.RunString(probe, &e)) << Text(e);
  const std::string hidden = std::any_cast<std::string>(ext.RunCallBack("get", &e));
  // rfind with position 0 can match only at the start, so this is a prefix test; the error text
  // after it is left open.
  EXPECT_EQ(hidden.rfind("nil nil nil false", 0), 0u) << hidden;

  // Kind 2 gets its own Error, so the check sees only what this constructor reported. The
  // constructor does not throw for an unknown kind: it leaves a ProgrammingError for the caller to
  // find.
  Error bad;
  ExtensionClient other(2, ClientScriptLua::kApiLevel,
                        new ExtensionCallerDataC(StrPtr("y.53.lua"), host_.get()), &bad);
  EXPECT_TRUE(bad.CheckIds(MsgScript::ProgrammingError)) << Text(bad);
  EXPECT_NE(Text(bad).find("Extension::Extension() bad case!"), std::string::npos);
}

// The set-up a script's clients receive is a function holding copies of seven host settings.
// Applying it to a plain ClientApi shows what such a client would get.
TEST_F(ClientScriptLuaTest, ScriptClientsGetTheHostSettingsAsTheyWereAtLoad) {
  // An empty file is a valid chunk, so it loads and counts although it defines nothing.
  Script("corp.a.53.lua", "");
  Error e;
  std::unique_ptr<ClientScriptLua> scripts = Load(&e);
  ASSERT_EQ(scripts->LoadedCount(), 1);
  // Changed only after the load: if the set-up asked the host when applied, the port below would
  // read changed:1 instead of ssl:server:1666.
  host_->port.Set("changed:1");
  const auto& setUps = scripts->Loaded(0)->ClientSetUps();
  // Loading registers one set-up for each extension. The check must stop the test if there is
  // none, as the first entry is called right after.
  ASSERT_EQ(setUps.size(), 1u);
  ClientApi api;
  setUps[0](api);
  EXPECT_EQ(api.GetPort().ToString(), "ssl:server:1666");
  EXPECT_EQ(api.GetLanguage().ToString(), "en");
  EXPECT_EQ(api.GetHost().ToString(), "box");
  EXPECT_EQ(api.GetUser().ToString(), "alice");
  EXPECT_EQ(api.GetVersion().ToString(), "2024.1");
  EXPECT_EQ(api.GetCharset().ToString(), "utf8");
  EXPECT_EQ(api.GetClient().ToString(), "ws1");
}

// The script's loginSSO receives the word count, the words, the variables and the data, in that
// order. Its first return value decides, and the second becomes the result text only when the
// first is true.
TEST_F(ClientScriptLuaTest, LoginSsoGetsItsArgumentsInOrderAndAnswers) {
  struct Case {
    const char* name;
    const char* body;
    bool accepted;
    const char* result;
    const char* error;  // a text the Error holds, null for none
  };
  // The three failing rows share one prefix: a raised error, a first value that is not a boolean
  // and a missing function all answer false with a runtime error. A plain refusal also answers
  // false but leaves the Error clear, and its 'no' is not passed on.
  const Case cases[] = {
      {"accepted", "return true, seen", true, "n=2 words=w1|w 2 vars=D1,srv:1 data=D1", nullptr},
      {"refused", "return false, 'no'", false, "", nullptr},
      {"raised", "error('sso down')", false, "", "Lua runtime error:  loginSSO: "},
      {"not a boolean", "return 'yes'", false, "", "Lua runtime error:  loginSSO: "},
      {"no function", nullptr, false, "", "Lua runtime error:  loginSSO: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.body) {
      // The script formats math.type(n), not n, and then swaps the word integer for 2. The
      // expected n=2 therefore shows that the count arrived as a Lua integer; a float would leave
      // n=float.
      text = std::string(R"(
        function loginSSO(n, words, vars, data)
          local seen = string.format('n=%s words=%s vars=%s,%s data=%s', math.type(n),
              table.concat(words, '|'), vars.data, vars.Z7PORT, data)
          seen = seen:gsub('integer', '2')
        )") + c.body +
             "\nend\n";
    }
    // Without a body the text is empty, so the script loads but has no loginSSO. The call is still
    // attempted and reports the missing function.
    Script("corp.a.53.lua", text);
    Error e;
    std::unique_ptr<ClientScriptLua> scripts = Load(&e);
    ASSERT_EQ(scripts->LoadedCount(), 1);
    StrArray words;
    words.Add(StrPtr("w1"));
    // The space inside this word shows that words arrive one by one and are not split again:
    // joined with a bar they read w1|w 2.
    words.Add(StrPtr("w 2"));
    PairDict vars;
    vars.Add("data", "D1");
    vars.Add("Z7PORT", "srv:1");
    StrBuf result;
    // The count is passed beside the words and has to agree with them by hand; here both are 2.
    bool ok = scripts->LoginSSO(StrPtr("D1"), &result, 2, words, &vars, &e);
    EXPECT_EQ(ok, c.accepted);
    // Starts out empty and must stay so in every row but the accepted one.
    EXPECT_EQ(result.ToString(), c.result);
    if (c.error) {
      EXPECT_NE(Text(e).find(c.error), std::string::npos) << Text(e);
    } else {
      EXPECT_FALSE(e.Test()) << Text(e);
    }
  }
}

}  // namespace
