// Lua extensions end to end: a C++ host installs the extension layer and runs commands against the
// scripted test server with a script in its working directory; the transcript shows what reached
// the server and the recording user what the script said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/connected_api.h"
#include "client/testing/dialogue_script.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "script/clientscriptlua.h"
#include "script/engine/z7script.h"
#include "support/error.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::ConnectedApi;
using client::testing::Funcs;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingClientUser;
using json = nlohmann::json;
using namespace client::testing::script;  // NOLINT: the script vocabulary

// The script every test starts from: each hook answers what the global table `answers` says
// (PASS when it says nothing) and tells the user what it saw.
constexpr char kCorp[] = R"(
local C = Tavro.Core.Client
C.ClientMsg('said while loading')
answers = answers or {}
local function answer(name)
  local a = answers[name]
  if type(a) == 'function' then return a() end
  return C.Action[a or 'PASS']
end
function preCommand()
  C.ClientMsg('pre ' .. C.GetVar('func') .. ' argc=' .. C.GetVar('argc') .. ' argv=' ..
              table.concat(C.GetVar('argv'), ',') .. ' zerosync=' .. tostring(C.GetVar('zerosync')))
  return answer('preCommand')
end
function postCommand() return answer('postCommand') end
function zeroSync()
  C.ClientMsg('zeroSync ' .. tostring(C.GetVar('zerosync')))
  return answer('zeroSync')
end
)";

// Runs each test with an extension script in a private working directory and a real client session
// against the scripted server. A test writes the script, calls Start, runs commands with a
// recording user and compares the events in their exact order. What went over the wire is read
// from the transcript after Finish. transcript_ comes from the base class, and tests with several
// rounds point it to a new file each time.
class ExtensionsEndToEndTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    InstallClientExtensions();
    ws_ = Path("ws");
    mkdir(ws_.c_str(), 0700);
    // The name corp selects corp.53.lua, the file WriteCorp puts into ws_.
    SetEnv("Z7EXTENSIONS", "corp");
    // Both settings are removed so that values in the developer's own environment cannot change a
    // result; tests that need them set them.
    SetEnv("Z7ZEROSYNC", std::nullopt);
    SetEnv("Z7LOGINSSO", std::nullopt);
  }
  void TearDown() override {
    // The maker is a static setting, so it is cleared here, or later tests in the same process
    // would still run with it.
    ClientScript::SetMaker(nullptr);
    ScriptedServerTest::TearDown();
  }

  // corp.53.lua with the answers given as Lua table fields ("preCommand = 'FAIL'").
  void WriteCorp(const std::string& answers) {
    // The answers go in front because the script keeps an existing table through "answers or {}".
    // With "preCommand = 'FAIL'" the hook returns Action.FAIL; with an empty string the table is
    // empty and every hook returns PASS.
    support::testing::WriteText(ws_ + "/corp.53.lua", "answers = {" + answers + "}\n" + kCorp);
  }
  ::testing::AssertionResult Start(ConnectedApi* session, const std::vector<std::string>& options,
                                   bool enable = true) {
    const std::string cwd = ws_;
    return session->Start(transcript_, options, 1, [cwd, enable](ClientApi* api) {
      // The directory is set before extensions are enabled, so that the script is looked for in
      // ws_ and not where the test binary was started.
      api->SetCwd(cwd.c_str());
      if (!enable) return;
      Error e;
      api->EnableExtensions(&e);
      // Reported from inside the callback without stopping it; the test goes on and its own checks
      // show the consequences.
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    });
  }
  // Call this after Finish, as the tests here do, so that the session is over when the transcript
  // is read.
  std::vector<Record> Sent() { return ClientMessages(ReadTranscript(transcript_)); }
  int Count(const std::string& func) {
    std::vector<std::string> funcs = Funcs(Sent());
    return static_cast<int>(std::count(funcs.begin(), funcs.end(), func));
  }
  // The full event as the recording user writes it, with the script's path as the extension's
  // name. Events are compared as whole strings, so a change to the message wording has to be
  // followed here.
  std::string Msg(const std::string& text) {
    return "info 0 Client Extension message (" + ws_ + "/corp.53.lua): " + text;
  }

  std::string ws_;
};

TEST_F(ExtensionsEndToEndTest, ScriptsRunOnlyWhenSwitchedOnAndTheServerAllows) {
  // FAIL makes loading visible: a loaded script stops the command, while one that was not loaded
  // lets it through to the server.
  WriteCorp("preCommand = 'FAIL'");
  struct Case {
    bool enable;
    const char* extensionsEnabled;  // null: the server does not send it
    bool loaded;
  };
  // The host must switch extensions on, and the server can only forbid them: sending nothing
  // counts like "1", and "0" wins over the host. When the host leaves them off, "1" from the
  // server does not turn them on.
  const Case cases[] = {{true, nullptr, true},
                        {true, "1", true},
                        {true, "0", false},
                        {false, nullptr, false},
                        {false, "1", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable ? "on" : "off") + " server " +
                 (c.extensionsEnabled ? c.extensionsEnabled : "<none>"));
    // A new transcript for each round, so Count does not see messages from the round before.
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    std::vector<std::string> options = {"--scenario", "release", "--server-var", "server2=60"};
    if (c.extensionsEnabled) {
      options.push_back("--server-var");
      options.push_back(std::string("extensionsEnabled=") + c.extensionsEnabled);
    }
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, options, c.enable));
    RecordingClientUser user;
    session.Api().Run("info", &user);
    if (c.loaded) {
      // Stopped: nothing of it reached the server, one error, the reason to the user (what the
      // main chunk said while loading had no user to go to).
      EXPECT_EQ(user.Events(),
                (std::vector<std::string>{
                    Msg("pre info argc=0 argv= zerosync=nil"),
                    "error error Command rejected in 'preCommand' by client Extension (" + ws_ +
                        "/corp.53.lua)."}));
      EXPECT_EQ(session.Api().GetErrors(), 1);
    } else {
      EXPECT_EQ(user.Events(), std::vector<std::string>{"done"});
      EXPECT_EQ(session.Api().GetErrors(), 0);
    }
    EXPECT_EQ(session.Finish(), 0) << Dump();
    // The server-side proof: a rejected info command must not have been sent at all, and without
    // the script it is sent exactly once.
    EXPECT_EQ(Count("user-info"), c.loaded ? 0 : 1);
  }
}

// A host linked from the archives without the build's link option has no library set-up from
// static initialisation; its one documented call must give the scripts their libraries all the
// same.
TEST_F(ExtensionsEndToEndTest, InstallingTheExtensionsGivesTheScriptsTheirLibraries) {
  // Saves the present set-up when it is constructed, so it has to come before the reset below. The
  // destructor puts it back even when an ASSERT leaves the test early, and other tests keep their
  // libraries.
  struct Restore {
    z7script::LibrarySetUp saved = z7script::InstalledLibrarySetUp();
    ~Restore() { z7script::SetLibrarySetUp(saved); }
  } restore;
  z7script::SetLibrarySetUp(nullptr);
  // SetUp has already made this call, but before the reset; it is repeated because the call itself
  // must bring the libraries back.
  InstallClientExtensions();
  // Needs both libraries to produce its message: SQLite stores 41 and selects n + 1, and cjson
  // encodes the result as {"n":42}. If either is missing, the hook fails and the expected events
  // do not appear.
  WriteCorp(
      "preCommand = function() local db = require('lsqlite3').open_memory() "
      "db:exec('CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (41)') local n "
      "for row in db:nrows('SELECT n + 1 AS n FROM t') do n = row.n end db:close() "
      "Tavro.Core.Client.ClientMsg(require('cjson').encode({n = n})) "
      "return Tavro.Core.Client.Action.PASS end");
  ConnectedApi session;
  ASSERT_TRUE(Start(&session, {"--scenario", "release"})) << Dump();
  RecordingClientUser user;
  session.Api().Run("info", &user);
  // The common script reports first, then calls the answer function, whose message comes second.
  // PASS lets the command run, hence the final "done".
  EXPECT_EQ(user.Events(), (std::vector<std::string>{Msg("pre info argc=0 argv= zerosync=nil"),
                                                     Msg("{\"n\":42}"), "done"}));
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

TEST_F(ExtensionsEndToEndTest, ReplaceSendsNothingAndTheNextCommandCarriesNoneOfIt) {
  // Only info is replaced. Other commands get the bare number 2, which shows that a script may
  // return the value of PASS without going through the Action table.
  WriteCorp(
      "preCommand = function() if Tavro.Core.Client.GetVar('func') == 'info' "
      "then return Tavro.Core.Client.Action.REPLACE end return 2 end");
  ConnectedApi session;
  ASSERT_TRUE(Start(&session, {"--scenario", "release"}));
  RecordingClientUser user;
  // This variable and the two arguments below belong to info. As info is never sent, they would be
  // carried over to the next command if replacing it did not clear them.
  session.Api().Store("stopped", "yes");
  const char* argv[] = {"//a/...", "b c"};
  session.Api().SetArguments(2, argv);
  session.Api().Run("info", &user);
  // There is no "done", since the server never saw the command, and the check below shows that
  // replacing does not count as an error.
  EXPECT_EQ(user.Events(),
            std::vector<std::string>{Msg("pre info argc=2 argv=//a/...,b c zerosync=nil")});
  EXPECT_EQ(session.Api().GetErrors(), 0);

  RecordingClientUser next;
  session.Api().Run("after", &next);
  // argc=0 and the empty argv show that the two arguments went away with the replaced command.
  EXPECT_EQ(next.Events(),
            (std::vector<std::string>{Msg("pre after argc=0 argv= zerosync=nil"), "done"}));
  EXPECT_EQ(session.Finish(), 0) << Dump();
  std::vector<Record> sent = Sent();
  EXPECT_EQ(Count("user-info"), 0);
  client::testing::ExpectSentClean(sent, "user-after");
}

TEST_F(ExtensionsEndToEndTest, ZeroSyncHookDoesTheWorkOrFailsTheRequest) {
  const std::string marker = Path("zerosync-ran");
  // The setting's command would create the marker file, so the file's absence later shows that the
  // hook took its place.
  SetEnv("Z7ZEROSYNC", "touch " + marker);
  json script = Script({ZeroSyncSavedStep()});
  struct Case {
    const char* answers;
    std::vector<std::string> after;  // events after the saved message
    int errors;
  };
  const std::string rejected =
      "error error Command rejected in 'zeroSync' by client Extension (" + ws_ + "/corp.53.lua).";
  // An empty answer means PASS and succeeds. FAIL rejects the request, and REPLACE is not allowed
  // for this hook, so each adds one error. The command itself still reaches "done" in all three.
  const Case cases[] = {
      {"", {Msg("zeroSync zs1"), "done"}, 0},
      {"zeroSync = 'FAIL'", {Msg("zeroSync zs1"), rejected, "done"}, 1},
      {"zeroSync = 'REPLACE'", {Msg("zeroSync zs1"), "__coding__", "done"}, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    // Removes a marker left by an earlier round, so the check at the end speaks for this round
    // alone.
    unlink(marker.c_str());
    WriteCorp(c.answers);
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, {"--scenario", "dialogue"}));
    RecordingClientUser user;
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    std::vector<std::string> events = user.Events();
    // Two events come first in every case, the preCommand message and the saved message, so the
    // empty answer gives 2 + 2 = 4. This is an ASSERT because the indexing below relies on the
    // size.
    ASSERT_EQ(events.size(), c.after.size() + 2) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], Msg("pre script argc=0 argv= zerosync=nil"));
    EXPECT_EQ(events[1], "info 0 client ws saved.");
    for (size_t i = 0; i < c.after.size(); ++i) {
      // A placeholder for an event of which only one part is compared, not the whole text.
      if (c.after[i] == "__coding__") {
        EXPECT_NE(events[i + 2].find("Client Extension can't return REPLACE for the zeroSync hook"),
                  std::string::npos)
            << events[i + 2];
      } else {
        EXPECT_EQ(events[i + 2], c.after[i]);
      }
    }
    EXPECT_EQ(session.Api().GetErrors(), c.errors);
    EXPECT_EQ(session.Finish(), 0) << Dump();
    // A hook that ran did the work: the setting's command never started.
    struct stat st;
    // stat returns non-zero when the file does not exist, which is the wanted outcome.
    EXPECT_NE(stat(marker.c_str(), &st), 0);
  }
}

TEST_F(ExtensionsEndToEndTest, SingleSignOnByScript) {
  // Leaves the sign-on script as the only extension, so no corp hook adds events or errors.
  SetEnv("Z7EXTENSIONS", std::nullopt);
  // The first word names the script, sso.53.lua, and the rest are its arguments. The inner quotes
  // keep "two words" together as one argument.
  SetEnv("Z7LOGINSSO", "sso first 'two words'");
  // Packs everything the function receives into its second result. math.type shows that the count
  // arrives as an integer and not a float; the data is printed twice, once from the variables and
  // once from the last parameter.
  const std::string loginSSO = R"(
    function loginSSO(n, words, vars, data)
      return ANSWER, string.format('%s %d [%s] %s %s', math.type(n), n, table.concat(words, '|'),
                                   vars.data, data)
    end
  )";
  // Builds the server's step that waits for the client's reply and compares its status and text,
  // so the sign-on result is checked on the server's side.
  auto expect = [](const std::string& status, const std::string& text) {
    return Step("expect", {{"func", "dm-SSO"}, {"vars", {{"status", status}, {"sso", text}}}});
  };
  struct Case {
    const char* name;
    std::string script;
    json last;
    int errors;
  };
  // The count is 3 because it includes the script name, while the word list holds only the two
  // arguments. A refusal is a valid answer and adds no error, and its second result is not sent. A
  // raised error or a missing function is also answered with "fail", but adds one error.
  const Case cases[] = {
      {"accepted", "ANSWER = true\n" + loginSSO,
       expect("pass", "integer 3 [first|two words] D1 D1"), 0},
      {"refused", "ANSWER = false\n" + loginSSO, expect("fail", ""), 0},
      {"raised", "function loginSSO() error('sso down') end", expect("fail", ""), 1},
      {"no function", "x = 1", expect("fail", ""), 1},
      // A script that fails to load answers nothing; the connection goes.
      {"load error", "error('cannot load')", Step("expect_close", {{"timeout", 5}}), 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::testing::WriteText(ws_ + "/sso.53.lua", c.script);
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, {"--scenario", "dialogue"}));
    // The server opens the exchange with the data D1 and names dm-SSO as the reply it wants; the
    // case's own last step then judges what comes back.
    json script =
        json::array({Send("client-SSO", {{"confirm", "dm-SSO"}, {"data", "D1"}}), c.last});
    RecordingClientUser user;
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    EXPECT_EQ(session.Api().GetErrors(), c.errors) << ::testing::PrintToString(user.Events());
    EXPECT_EQ(session.Finish(), 0) << Dump();
  }
}

}  // namespace
