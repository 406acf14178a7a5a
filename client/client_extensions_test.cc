// Tests of the client's side of extensions against the scripted test server, with a ClientScript
// that answers as each test plans: when extensions load, what the command hooks do to a command,
// the zero-sync hook after a saved form, and single sign-on by extension.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/api/clientscript.h"
#include "client/client.h"
#include "client/testing/connected_api.h"
#include "client/testing/dialogue_script.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/fake_client_script.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::ConnectedApi;
using client::testing::FakeScriptInstall;
using client::testing::FakeScriptPlan;
using client::testing::Funcs;
using client::testing::Plan;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingClientUser;
using json = nlohmann::json;
using namespace client::testing::script;  // NOLINT: the script vocabulary

// Drives a real client against the scripted server while a fake ClientScript answers from Plan()
// and logs there what it was asked. Plan() is shared by the rounds of a test, so the loops reset
// or clear the parts they compare. What must affect the load at connect time is planned before the
// session starts; hook answers are planned after it, once the load has been logged. When a session
// is finished, the tests read its transcript to see what the client really sent.
class ClientExtensionsTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    // A search path is needed for the connect-time load: with this variable unset, neither the
    // probe nor the load takes place.
    SetEnv("Z7EXTENSIONS", "corp");
    // Values inherited from the developer's environment would otherwise bring their own commands
    // into the tests.
    SetEnv("Z7ZEROSYNC", std::nullopt);
    SetEnv("Z7LOGINSSO", std::nullopt);
  }

  // Starts the server and a client with extensions switched on.
  ::testing::AssertionResult Start(ConnectedApi* session, const std::vector<std::string>& options) {
    // Scripts load while the session starts, so the flag has to be switched on in this callback;
    // enabling after Start would come too late for that load.
    return session->Start(transcript_, options, 1, [](ClientApi* api) {
      Error e;
      api->EnableExtensions(&e);
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    });
  }
  // Reads the file that transcript_ names at the time of the call, so a loop must set the path for
  // its round first and finish the session before it counts messages.
  std::vector<Record> Sent() { return ClientMessages(ReadTranscript(transcript_)); }
  int Count(const std::string& func) {
    std::vector<std::string> funcs = Funcs(Sent());
    return static_cast<int>(std::count(funcs.begin(), funcs.end(), func));
  }

  // As a member it keeps the fake layer installed for the whole test. The refusal test below uses
  // plain TEST so that it runs without this.
  FakeScriptInstall install_;
};

// No connection is made: the refusal comes from the missing layer alone. EnableExtensions returns
// before it sets the flag, which is why the client must still report extensions as off and hold no
// script.
TEST(ClientExtensionsLayerTest, WithoutAnInstalledLayerEnablingIsRefused) {
  ClientApi api;
  Error e;
  api.EnableExtensions(&e);
  EXPECT_TRUE(e.CheckId(MsgClient::ExtensionsNotPresent));
  EXPECT_EQ(api.ExtensionsEnabled(), 0);
  EXPECT_EQ(api.GetClientObject()->Scripts(), nullptr);
}

TEST_F(ClientExtensionsTest, ScriptsLoadOnlyWhenSwitchedOnAndTheServerAllows) {
  struct Case {
    bool enable;
    const char* extensionsEnabled;  // the server's value, null for none sent
    const char* searchPath;         // Z7EXTENSIONS, null for unset
    bool discover;
    bool loaded;
  };
  // Loading needs the flag, a search path and a server that does not say "0"; a server that sends
  // no value counts as allowing it. With "0" the probe still goes out but nothing is loaded. With
  // the path unset there is no probe either, yet the hooks are still called because the flag is
  // on.
  const Case cases[] = {
      {true, nullptr, "corp", true, true},    {true, "1", "corp", true, true},
      {true, "7", "corp", true, true},        {true, "0", "corp", true, false},
      {false, nullptr, "corp", false, false}, {true, nullptr, nullptr, false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable ? "on" : "off") + " server " +
                 (c.extensionsEnabled ? c.extensionsEnabled : "<none>") + " path " +
                 (c.searchPath ? c.searchPath : "<unset>"));
    // Calls logged in the previous round would otherwise be compared with this round's expected
    // list.
    Plan() = FakeScriptPlan();
    SetEnv("Z7EXTENSIONS", c.searchPath ? std::optional<std::string>(c.searchPath) : std::nullopt);
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    std::vector<std::string> options = {"--scenario", "release", "--server-var", "server2=60"};
    if (c.extensionsEnabled) {
      options.push_back("--server-var");
      options.push_back(std::string("extensionsEnabled=") + c.extensionsEnabled);
    }
    ConnectedApi session;
    ASSERT_TRUE(session.Start(transcript_, options, 1, [&](ClientApi* api) {
      Error e;
      // When the case leaves extensions off, e stays empty and the check below holds as well.
      if (c.enable) api->EnableExtensions(&e);
      EXPECT_FALSE(e.Test());
    }));
    RecordingClientUser user;
    session.Api().Run("info", &user);
    EXPECT_EQ(user.Events(), std::vector<std::string>{"done"});
    EXPECT_EQ(session.Finish(), 0);
    EXPECT_EQ(Count("user-discover"), c.discover ? 1 : 0);
    std::vector<std::string> expected;
    if (c.loaded) expected.push_back("load climb=1");
    // The hooks run whenever the flag is on, loaded or not.
    if (c.enable) {
      expected.push_back("preCommand info allowed");
      expected.push_back("postCommand info refused");
    }
    // Compares the whole list, so a second load, a missing hook or a changed order fails the test.
    EXPECT_EQ(Plan().calls, expected);
  }
}

// Whether or not the character set was still to be chosen (and the probe's answer cleared), a
// script that fails to load fails the connection with its message.
TEST_F(ClientExtensionsTest, AFailingLoadFailsTheConnection) {
  // The unset value leaves the set to be chosen by the probe. Both rounds expect exactly one
  // probe, so choosing the set and asking about extensions must share it.
  const std::optional<std::string> charsets[] = {"none", std::nullopt};
  int round = 0;
  for (const std::optional<std::string>& charset : charsets) {
    SCOPED_TRACE(charset.value_or("<unset>"));
    SetEnv("Z7CHARSET", charset);
    Plan() = FakeScriptPlan();
    // Has to be planned before Start, because the load it spoils happens while connecting.
    Plan().loadFails = true;
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ::testing::AssertionResult started =
        Start(&session, {"--scenario", "release", "--server-var", "server2=60"});
    ASSERT_FALSE(started);
    EXPECT_NE(std::string(started.message()).find("main chunk failed"), std::string::npos)
        << started.message();
    session.Finish();
    // The probe was answered before the load failed, so the connection is still closed with
    // "release2", and no command appears.
    EXPECT_EQ(Funcs(Sent()), (std::vector<std::string>{"protocol", "user-discover", "release2"}));
  }
}

// Covers the three ways a command can go: sent, refused with an error, or replaced without one. A
// command that is held back gets no postCommand call, and the connection must stay usable for the
// next command.
TEST_F(ClientExtensionsTest, PreCommandAnswersDecideWhetherTheCommandIsSent) {
  struct Case {
    const char* name;
    HookResult pre;
    bool preRejects;
    HookResult post;
    bool postRejects;
    bool sent;
    int errors;
    std::vector<std::string> events;
  };
  const std::string rejected =
      "error error Command rejected in 'preCommand' by client Extension (fake).";
  const std::string postRejected =
      "error error Command rejected in 'postCommand' by client Extension (fake).";
  // In "error with pass" the action alone would let the command go, but the error set beside it
  // refuses it: one error, nothing sent. "abort" answers 0, which is neither kFail nor kReplace,
  // so the command goes out. "replace" stays silent and counts no error. In "post fail" the
  // command has already run, so "done" comes before the rejection and the error count is still 1.
  const Case cases[] = {
      {"pass", {1, ClientScript::kPass}, false, {1, ClientScript::kPass}, false, true, 0, {"done"}},
      {"abort", {1, 0}, false, {1, ClientScript::kPass}, false, true, 0, {"done"}},
      {"fail",
       {1, ClientScript::kFail},
       true,
       {1, ClientScript::kPass},
       false,
       false,
       1,
       {rejected}},
      {"error with pass",
       {1, ClientScript::kPass},
       true,
       {1, ClientScript::kPass},
       false,
       false,
       1,
       {rejected}},
      {"replace",
       {1, ClientScript::kReplace},
       false,
       {1, ClientScript::kPass},
       false,
       false,
       0,
       {}},
      {"post fail",
       {1, ClientScript::kPass},
       false,
       {1, ClientScript::kFail},
       true,
       true,
       1,
       {"done", postRejected}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, {"--scenario", "release", "--server-var", "server2=60"}));
    Plan().answers["preCommand"] = {c.pre, c.preRejects};
    Plan().answers["postCommand"] = {c.post, c.postRejects};
    // Drops the load logged during Start, so that the list holds the hooks of this command alone.
    Plan().calls.clear();
    RecordingClientUser user;
    // Gives the command a variable and arguments of its own, so that anything left behind would
    // show up in the "after" command.
    session.Api().Store("stopped", "yes");
    const char* argv[] = {"//a/...", "b"};
    session.Api().SetArguments(2, argv);
    session.Api().Run("info", &user);
    EXPECT_EQ(user.Events(), c.events);
    EXPECT_EQ(session.Api().GetErrors(), c.errors);
    std::vector<std::string> calls = {"preCommand info allowed"};
    if (c.sent) calls.push_back("postCommand info refused");
    EXPECT_EQ(Plan().calls, calls);
    // The hook saw the command's arguments.
    EXPECT_EQ(Plan().views.front(), "argc=2 argv=//a/...,b zerosync=none");

    // The next command carries nothing of the one before.
    Plan().answers.clear();
    RecordingClientUser next;
    // With no answers planned the hooks let this command through, even after a round whose first
    // command was refused or replaced.
    session.Api().Run("after", &next);
    EXPECT_EQ(next.Events(), std::vector<std::string>{"done"});
    EXPECT_EQ(session.Finish(), 0);

    std::vector<Record> sent = Sent();
    EXPECT_EQ(Count("user-info"), c.sent ? 1 : 0);
    client::testing::ExpectSentClean(sent, "user-after");
  }
}

// The form-saved message with "zerosync": an extension's hook does the work instead of the
// setting's command, and its failure is an error of the request.
TEST_F(ClientExtensionsTest, ZeroSyncHookReplacesTheCommandOrFailsTheRequest) {
  // The setting's command leaves a file behind, which shows from outside the client whether it
  // ran.
  const std::string marker = Path("zerosync-ran");
  SetEnv("Z7ZEROSYNC", "touch " + marker);
  json script = Script({ZeroSyncSavedStep()});
  struct Case {
    const char* name;
    bool defined;
    HookResult answer;
    bool rejects;
    bool commandRuns;
    int errors;
  };
  // The command is the fallback for a missing hook only. A hook that fails does not bring it back:
  // the command stays unrun and the request counts one error.
  const Case cases[] = {
      {"hook ran", true, {1, ClientScript::kPass}, false, false, 0},
      {"no hook", false, {0, ClientScript::kPass}, false, true, 0},
      {"hook failed", true, {1, ClientScript::kFail}, true, false, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "no hook" round creates the marker; left in place, it would make the next round look as
    // if the command had run.
    unlink(marker.c_str());
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, {"--scenario", "dialogue"}));
    Plan().answers.clear();
    if (c.defined) Plan().answers["zeroSync"] = {c.answer, c.rejects};
    Plan().calls.clear();
    Plan().views.clear();
    RecordingClientUser user;
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    // The saved message is shown before the hook's rejection, and "done" still follows: a failed
    // hook adds an error but does not cut the request short.
    std::vector<std::string> events = {"info 0 client ws saved."};
    if (c.rejects)
      events.push_back("error error Command rejected in 'zeroSync' by client Extension (fake).");
    events.push_back("done");
    EXPECT_EQ(user.Events(), events);
    EXPECT_EQ(session.Api().GetErrors(), c.errors);
    EXPECT_EQ(session.Finish(), 0) << Dump();
    struct stat st;
    EXPECT_EQ(stat(marker.c_str(), &st) == 0, c.commandRuns);
    // Stops the round before the indexed reads below. The three calls are preCommand, zeroSync and
    // postCommand, in that order.
    ASSERT_EQ(Plan().calls.size(), 3u);
    EXPECT_EQ(Plan().calls[1], "zeroSync <none> refused");
    // The first view is taken before the server's message arrives, so there is no value yet. By
    // the second the message has set the variable to "zs1", and the hook reads it through the
    // host.
    EXPECT_EQ(Plan().views[0], "argc=0 argv= zerosync=none");
    EXPECT_EQ(Plan().views[1], "argc=0 argv= zerosync=zs1");
  }
}

TEST_F(ClientExtensionsTest, SingleSignOnByTheFirstExtension) {
  // Differs from the names used in the settings below, so the two parts of the joined search path
  // can be told apart.
  SetEnv("Z7EXTENSIONS", "site");
  // Builds the server's side of the dialogue: it sends the sign-on request with data "D1" and then
  // performs the steps given, which say what reply to wait for.
  auto sso = [](const std::vector<json>& after) {
    std::vector<json> steps = {Send("client-SSO", {{"confirm", "dm-SSO"}, {"data", "D1"}})};
    steps.insert(steps.end(), after.begin(), after.end());
    json out = json::array();
    for (const json& s : steps) out.push_back(s);
    return out;
  };
  auto expect = [](const std::string& status, const std::string& text) {
    return Step("expect", {{"func", "dm-SSO"}, {"vars", {{"status", status}, {"sso", text}}}});
  };
  struct Case {
    const char* name;
    const char* setting;
    bool answer;
    bool error;
    int loads;
    bool loadFails;
    json script;
    std::vector<std::string> calls;
    int errors;
  };
  const std::string longText(140000, 'x');
  // In "pass" the setting splits into three words: "corp" names the extension and is counted in
  // argc, while the quotes keep "two words" together. A plain refusal still sends the script's
  // text with status "fail" and counts no error; a raised error sends an empty text and counts
  // one. Blanks alone are answered with a message before anything is loaded.
  const Case cases[] = {
      {"pass",
       "corp arg1 'two words'",
       true,
       false,
       1,
       false,
       sso({expect("pass", "sso-token")}),
       {"load climb=0", "sso data=D1 argc=3 words=arg1,two words port=set"},
       0},
      {"refused",
       "corp",
       false,
       false,
       1,
       false,
       sso({expect("fail", "sso-token")}),
       {"load climb=0", "sso data=D1 argc=1 words= port=set"},
       0},
      {"raised",
       "corp",
       true,
       true,
       1,
       false,
       sso({expect("fail", "")}),
       {"load climb=0", "sso data=D1 argc=1 words= port=set"},
       1},
      {"no words",
       "   ",
       true,
       false,
       1,
       false,
       sso({expect("fail", "Bad Z7EXTENSION:  no words")}),
       {},
       0},
      // Nothing loaded: the setting runs as a command, which cannot be started here.
      {"none loaded",
       "no-such-sso-program",
       true,
       false,
       0,
       false,
       sso({Step("expect", {{"func", "dm-SSO"}, {"vars", {{"status", "fail"}}}})}),
       {"load climb=0"},
       1},
      // A load failure answers nothing and ends the connection.
      {"load failed",
       "corp",
       true,
       false,
       1,
       true,
       sso({Step("expect_close", {{"timeout", 5}})}),
       {"load climb=0"},
       1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("Z7LOGINSSO", c.setting);
    transcript_ = Path("t" + std::to_string(++round) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(Start(&session, {"--scenario", "dialogue"}));
    // Start has already loaded the extensions of the "site" path; that load must not be mistaken
    // for the one made by sign-on.
    Plan().calls.clear();
    Plan().loadedPaths.clear();
    Plan().ssoAnswer = c.answer;
    Plan().ssoError = c.error;
    Plan().loads = c.loads;
    // Set after Start, as a failing load would otherwise stop the connection itself. The loop does
    // not reset the plan between rounds, so the case that sets this stands last in the table.
    Plan().loadFails = c.loadFails;
    RecordingClientUser user;
    session.Api().Store("script", c.script.dump().c_str());
    session.Api().Run("script", &user);
    // The sign-on request arrives while the command runs, so its calls fall between the two
    // command hooks. Both hooks are expected even when the load fails and the connection ends.
    std::vector<std::string> calls = {"preCommand script allowed"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    calls.push_back("postCommand script refused");
    EXPECT_EQ(Plan().calls, calls);
    if (!c.calls.empty()) {
      // The setting's first word joins the extensions' own search path.
      const std::string setting = c.setting;
      // For "corp arg1 'two words'" the cut at the first space gives "site|corp". For plain "corp"
      // find returns npos, and substr then takes the whole setting.
      EXPECT_EQ(Plan().loadedPaths,
                std::vector<std::string>{"site|" + setting.substr(0, setting.find(' '))});
    }
    EXPECT_EQ(session.Api().GetErrors(), c.errors);
    EXPECT_EQ(session.Finish(), 0) << Dump();
  }
}

}  // namespace
