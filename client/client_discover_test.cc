// Tests of connecting when the character set must still be chosen: the "discover" probe against
// servers that answer it, do not know it, refuse it or send an identity message, with and without
// "unicode"; the choice is read back from the environment file it is saved in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::Funcs;
using client::testing::ReadTranscript;
using client::testing::RecordingUser;
using client::testing::ScriptedServer;

class ClientDiscoverTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    SetEnv("Z7CHARSET", std::nullopt);
    // "auto" is the console's set: make it one the table knows.
    SetEnv("LC_ALL", "C.UTF-8");
    SetEnv("PYTHONPATH", platform::testing::SourceDir());
  }
};

TEST_F(ClientDiscoverTest, JudgesTheAnswerAndSavesTheChoice) {
  struct Case {
    const char* scenario;
    bool rsh;
    bool initSucceeds;
    const char* saved;  // the value saved for the server, null for nothing saved
    int unicode;
  };
  const Case cases[] = {
      {"discover-release", false, true, "none", 0},
      {"discover-release-unicode", false, true, "auto", 1},
      {"discover-unknown", false, true, "none", 0},
      {"discover-unknown-unicode", false, true, "auto", 1},
      {"discover-unknown-unicode", true, true, "auto", 1},
      {"discover-identity", false, true, nullptr, 0},
      {"discover-identity-unicode", false, true, nullptr, 0},
      {"discover-failed", false, false, nullptr, 0},
      {"discover-failed-unicode", false, false, nullptr, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.rsh ? " over rsh" : " over tcp"));
    const std::string transcript = Path("t" + std::to_string(++round) + ".jsonl");
    const std::string enviro = Path("enviro" + std::to_string(round) + ".txt");
    SetEnv("Z7ENVIRO", enviro);
    ScriptedServer server;
    if (c.rsh) {
      // "=" in the address: the setting's name writes it as "@".
      server.UseRsh(transcript, {std::string("--scenario=") + c.scenario});
    } else {
      ASSERT_TRUE(server.StartTcp(transcript, {"--scenario", c.scenario}));
    }
    {
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      EXPECT_EQ(!e.Test(), c.initSucceeds) << e.FmtText().ToString();
      // An excused answer leaves no error counted; a refusal is counted.
      EXPECT_EQ(api.GetErrors(), c.initSucceeds ? 0 : 1);
      EXPECT_EQ(api.IsUnicode(), c.unicode);

      RecordingUser user;
      api.Run("info", &user);
      if (c.initSucceeds) {
        EXPECT_EQ(user.lines, std::vector<std::string>{"done"});
      } else {
        // The failed probe ends the connection for good.
        ASSERT_EQ(user.lines.size(), 1u);
        EXPECT_EQ(user.lines[0], "error: Programming error:  Run() after Final()");
      }
      Error fe;
      api.Final(&fe);
    }
    server.Wait();

    std::string name = "Z7_" + server.Address() + "_CHARSET";
    for (char& ch : name)
      if (ch == '=') ch = '@';
    const std::string saved = support::testing::ReadText(enviro);
    if (c.saved) {
      EXPECT_NE(saved.find(name + "=" + c.saved), std::string::npos) << saved;
    } else {
      EXPECT_EQ(saved.find("_CHARSET"), std::string::npos) << saved;
    }

    std::vector<std::string> funcs = Funcs(ClientMessages(ReadTranscript(transcript)));
    ASSERT_GE(funcs.size(), 2u);
    EXPECT_EQ(funcs[1], "user-discover");
    EXPECT_EQ(funcs.back(), "release2");
    // A failed probe closes at once: the next command is never sent.
    EXPECT_EQ(std::count(funcs.begin(), funcs.end(), std::string("user-info")),
              c.initSucceeds ? 1 : 0);
  }
}

// With the character set named, nothing goes out until the first command.
TEST_F(ClientDiscoverTest, NoProbeWhenTheCharsetIsKnown) {
  SetEnv("Z7CHARSET", "none");
  const std::string transcript = Path("t.jsonl");
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript, {"--scenario", "discover-release"}));
  {
    ClientApi api;
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(ClientMessages(ReadTranscript(transcript)).empty());
    Error fe;
    api.Final(&fe);
  }
  server.Wait();
  EXPECT_EQ(Funcs(ClientMessages(ReadTranscript(transcript))),
            (std::vector<std::string>{"protocol", "release2"}));
}

}  // namespace
