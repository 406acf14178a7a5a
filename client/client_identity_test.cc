// Tests of the server identity check before the first command over TLS: an untrusted key stops
// every command (nothing is sent) until the trust file holds the key, and the message names the
// command that establishes trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/engine_test_util.h"
#include "net/rpc/testing/testserverprocess.h"
#include "net/tls/netssltransport.h"
#include "net/tls/testing/tlstestutil.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/messages/msgssl.h"
#include "support/testing/scoped_tunable.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::Funcs;
using client::testing::ReadTranscript;
using client::testing::RecordingUser;

class ClientIdentityTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    SetEnv("Z7CHARSET", "none");
    NetSslTransport::ResetContextsForTest();
  }
  void TearDown() override {
    NetSslTransport::ResetContextsForTest();
    IsolatedSettingsTest::TearDown();
  }
  support::testing::ScopedTunable maxWait_{"net.maxwait", 20};
};

TEST_F(ClientIdentityTest, UntrustedKeyStopsEveryCommandUntilTrusted) {
  const std::string transcript = Path("t.jsonl");
  net::testing::TestServerProcess server;
  ASSERT_TRUE(server.Start(transcript, {"--scenario", "engine", "--sessions", "1", "--timeout",
                                        "20", "--max-seconds", "60", "--tls-make", "self-signed",
                                        "--tls-dir", dir_.path(), "--tls-name", "srv"}));
  const std::string fp = net::testing::CommandLineFingerprint(Path("srv.pem"));
  ASSERT_FALSE(fp.empty());
  const std::string trust = Path("z7trust.txt");
  {
    ClientApi api;
    api.SetPort(("ssl:127.0.0.1:" + server.Port()).c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();

    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      RecordingUser user;
      api.Store("tag", "must not travel");
      api.Run("mirror", &user);
      ASSERT_EQ(user.lines.size(), 1u);
      EXPECT_EQ(user.lines[0].rfind("message: The authenticity of '127.0.0.1:", 0), 0u)
          << user.lines[0];
      EXPECT_NE(user.lines[0].find("To allow connection use the 'z7 trust' command."),
                std::string::npos)
          << user.lines[0];
      EXPECT_EQ(api.GetErrors(), attempt);
    }

    // Once the key is recorded the next command is checked again, passes and is sent alone,
    // without what was stored for the refused ones.
    support::testing::WriteText(trust, "127.0.0.1:" + server.Port() + "=**++**:" + fp + "\n");
    RecordingUser user;
    api.Run("say", &user);
    EXPECT_EQ(user.lines, std::vector<std::string>{"done"});
    EXPECT_EQ(api.GetErrors(), 2);
    Error fe;
    api.Final(&fe);
  }
  server.Wait();
  std::vector<client::testing::Record> sent = ClientMessages(ReadTranscript(transcript));
  std::vector<std::string> funcs = Funcs(sent);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), std::string("user-mirror")), 0);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), std::string("user-say")), 1);
  for (const client::testing::Record& r : sent) EXPECT_EQ(r.Get("tag"), "<absent>") << r.func;
}

}  // namespace
