// Tests of the ClientApi facade and of translation: ownership, the dictionary that goes to the next
// command through the translating view, the protocol values the server sent, the character-set
// switch and its views, and extensions in a build without script support.
#include "client/api/clientapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "platform/testing/test_paths.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::RecordingUser;
using client::testing::ScriptedServer;

// Starts every test with translation off, whatever character set the surrounding environment
// names.
class ClientApiTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    // The base class isolates the settings first, so that the charset set next lands in the
    // isolated environment.
    IsolatedSettingsTest::SetUp();
    SetEnv("Z7CHARSET", "none");
  }
};

TEST_F(ClientApiTest, ConstructorsAndOwnership) {
  // Declared outside the inner block so that it is still there after both ClientApi objects are
  // gone.
  EnvSettings mine;
  {
    ClientApi api(&mine);
    EXPECT_EQ(api.GetSettingsEnvironment(), &mine);
    api.SetPort("h:1");
    // A wrapper works on the same Client without taking it over.
    ClientApi wrapper(api.GetClientObject());
    // The port was set through api, so reading it through wrapper shows that both use one Client.
    // The wrapper is destroyed first, while api still has to delete that Client.
    EXPECT_EQ(wrapper.GetPort().ToString(), "h:1");
  }
  // The caller's settings outlive the ClientApi that used them.
  mine.Override("Z7PORT", "still:2");
  EXPECT_STREQ(mine.Get("Z7PORT"), "still:2");

  ClientApi own;
  // The default constructor passed a null pointer, yet settings exist.
  EXPECT_NE(own.GetSettingsEnvironment(), nullptr);
  EXPECT_EQ(own.GetConfig().ToString(), "noconfig");
}

// A setter handed back the setting's own text, shortened in place, takes the new length rather
// than keeping the old one; other texts are copied as before.
TEST_F(ClientApiTest, SettersGivenTheirOwnTextMeasureItAgain) {
  struct Row {
    const char* name;
    // The pointer's type selects the const char* overload of each setter, the one that has to
    // measure its text.
    void (ClientApi::*set)(const char*);
    const StrPtr& (ClientApi::*get)();
  };
  // The password row reads through GetPasswordAsGiven, the getter that returns the text as it was
  // set.
  const Row rows[] = {
      {"user", &ClientApi::SetUser, &ClientApi::GetUser},
      {"client", &ClientApi::SetClient, &ClientApi::GetClient},
      {"port", &ClientApi::SetPort, &ClientApi::GetPort},
      {"password", &ClientApi::SetPassword, &ClientApi::GetPasswordAsGiven},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientApi api;
    (api.*row.set)("abcdef");
    // Takes the address of the stored text itself, so the setter below receives a pointer into its
    // own buffer.
    char* own = const_cast<char*>((api.*row.get)().Text());
    // Cuts "abcdef" to "abc" without the setting knowing: its recorded length is still 6.
    own[3] = '\0';
    (api.*row.set)(own);
    // A setter that returned early on seeing its own pointer would keep length 6 and give back six
    // bytes with a null in the middle.
    EXPECT_EQ((api.*row.get)().ToString(), "abc");
    (api.*row.set)("xyz12");
    EXPECT_EQ((api.*row.get)().ToString(), "xyz12");
  }
}

TEST_F(ClientApiTest, ExtensionsAreNotPresentInThisBuild) {
  ClientApi api;
  Error e;
  api.EnableExtensions(&e);
  ASSERT_TRUE(e.Test());
  // Checks the message's id rather than its wording.
  EXPECT_TRUE(e.CheckId(MsgClient::ExtensionsNotPresent));
  EXPECT_EQ(api.ExtensionsEnabled(), 0);
  // Disabling what was never enabled must leave the state at 0.
  api.DisableExtensions();
  EXPECT_EQ(api.ExtensionsEnabled(), 0);
}

TEST_F(ClientApiTest, TranslationViewsAndStoresInUtf8) {
  ClientApi api;
  Client* client = api.GetClientObject();
  struct Case {
    const char* name;
    int output, content, fnames, dialog;
    int unicode;
    // Whether TranslatedDict is an object other than the Client, which serves as its own view when
    // nothing is translated.
    bool outputTranslated;
    // Whether output and file names share one view, as they do when off or when fnames is -2.
    bool sameViews;
  };
  // The rows run in order on one ClientApi, so "off again" checks that the views made by the rows
  // before it are no longer used.
  const Case cases[] = {
      {"off", 0, 0, 0, 0, 0, false, true},
      {"one set for all", CharSetApi::ISO8859_1, -2, -2, -2, 1, true, true},
      {"own file-name set", CharSetApi::ISO8859_1, -2, CharSetApi::WIN_CP_1251, -2, 1, true, false},
      {"off again", 0, 0, 0, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.SetTrans(c.output, c.content, c.fnames, c.dialog);
    EXPECT_EQ(api.IsUnicode(), c.unicode);
    EXPECT_EQ(api.GetTrans(), c.output);
    EXPECT_EQ(client->TranslatedDict() != client, c.outputTranslated);
    EXPECT_EQ(client->TranslatedDict() == client->TranslatedFileNames(), c.sameViews);
  }

  // Through the facade a Latin-1 value goes out as UTF-8, and reads back as Latin-1.
  api.SetTrans(CharSetApi::ISO8859_1);
  api.Store("name", "caf\xe9");
  Error e;
  // Makes the stored variables readable through Find without a server.
  client->LoopbackVars(&e);
  ASSERT_FALSE(e.Test());
  ASSERT_NE(client->Find("name"), nullptr);
  // Asking the Client directly bypasses the view and shows the stored bytes: the single byte e9
  // has become the pair c3 a9.
  EXPECT_EQ(client->Find("name")->ToString(), "caf\xc3\xa9");
  client->ResetTranslatedDicts();
  ASSERT_NE(api.Find("name"), nullptr);
  EXPECT_EQ(api.Find("name")->ToString(), "caf\xe9");
  EXPECT_EQ(api.EntryCount(), 1);
  api.SetTrans(0, 0, 0, 0);
}

TEST_F(ClientApiTest, CharsetByName) {
  Client client;
  Error e;
  client.SetCharsetByName("bogus", &e);
  ASSERT_TRUE(e.Test());
  EXPECT_EQ(e.FmtText().ToString(), "Unknown Z7CHARSET bogus.");
  // An unknown name reports an error and leaves translation off.
  EXPECT_EQ(client.IsUnicode(), 0);

  // A separate Error, because e still holds the failure provoked above.
  Error ok;
  client.SetCharsetByName("iso8859-1", &ok);
  EXPECT_FALSE(ok.Test()) << ok.FmtText().ToString();
  EXPECT_EQ(client.GetTrans(), CharSetApi::ISO8859_1);
  client.SetCharsetByName("none", &ok);
  EXPECT_EQ(client.IsUnicode(), 0);
}

TEST_F(ClientApiTest, ProtocolValuesAndArguments) {
  // PYTHONPATH is Python's module search path. It is set before the server starts because a
  // process receives its environment at launch.
  SetEnv("PYTHONPATH", platform::testing::SourceDir());
  std::string transcript = Path("t.jsonl");
  ScriptedServer server;
  ASSERT_TRUE(
      server.StartTcp(transcript, {"--scenario", "release", "--server-var", "server2=33",
                                   "--server-var", "xfiles=5", "--server-var", "security=2"}));
  ClientApi api;
  api.SetPort(server.Address().c_str());
  Error e;
  api.Init(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  const char* args[] = {"one", "two"};
  api.SetArguments(2, args);
  EXPECT_EQ(api.GetClientObject()->GetArgc(), 2);
  // Arguments count from 0, so index 1 is the second one.
  EXPECT_EQ(api.GetClientObject()->GetArgv(1)->ToString(), "two");
  RecordingUser user;
  // The values asked for below come from the server, so a command runs first.
  api.Run("info", &user);
  EXPECT_EQ(user.lines, std::vector<std::string>{"done"});

  struct Case {
    const char* name;
    const char* expected;  // null for no answer
  };
  // One sent value, server2=33, answers to both "server2" and "server". "xfiles" gives null
  // although the server sent 5; that number shows up in FileTypeLevel instead.
  const Case cases[] = {
      {"server2", "33"}, {"server", "33"},           {"security", "2"},   {"nocase", nullptr},
      {"unicode", "0"},  {"extensionsEnabled", "1"}, {"xfiles", nullptr}, {"something", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StrPtr* v = api.GetProtocol(c.name);
    if (!c.expected) {
      EXPECT_EQ(v, nullptr);
    } else {
      // ASSERT leaves the test here on null, before the next line would dereference it.
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->ToString(), c.expected);
    }
  }
  EXPECT_EQ(api.GetClientObject()->FileTypeLevel(), 5);
  Error fe;
  EXPECT_EQ(api.Final(&fe), 0);
  // Waits only after Final, when the client has finished with the connection.
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
