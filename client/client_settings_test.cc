// Tests of the Client's settings with every source isolated: each getter's sources, default and
// transformation, the password with its ticket lookups and the registry's Z7PASSWD, and the
// system ignore map built from the defaults or the per-server setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "files/map/mappattern.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/testing/settings_test_util.h"

namespace {

// The tests here share one pattern: put variables or files in place, make a fresh Client, then ask
// it. The order matters because a Client looks a setting up when a getter first needs it and then
// keeps the answer, so a source set up after the first call may go unseen. Tables of cases
// therefore build a new Client in each round, and the holders from ScopedEnvs have to outlive the
// calls to the getters. ServerSays stands in for a connection where a result depends on what the
// server reported, such as its level or its security setting.
class ClientSettingsTest : public support::testing::IsolatedSettingsTest {
 protected:
  // Each variable set (or unset) until the holders go.
  static std::vector<std::unique_ptr<platform::testing::ScopedEnv>> ScopedEnvs(
      const std::vector<std::pair<const char*, std::optional<std::string>>>& vars) {
    // Held through pointers so that the holders themselves stay put while the vector grows, and so
    // that the caller decides how long the variables last by keeping the returned vector.
    std::vector<std::unique_ptr<platform::testing::ScopedEnv>> out;
    for (const auto& [name, value] : vars)
      out.push_back(std::make_unique<platform::testing::ScopedEnv>(name, value));
    return out;
  }

  // Makes the settings the server's "protocol" reply would: name=value pairs.
  static void ServerSays(Client* client,
                         const std::vector<std::pair<const char*, const char*>>& v) {
    // The values have to be stored before LoopbackVars runs, and ReadProtocolReply comes last
    // because it turns them into the client's fields. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    for (const auto& [n, value] : v) client->Store(n, value);
    Error e;
    client->LoopbackVars(&e);
    ASSERT_FALSE(e.Test());
    client->ReadProtocolReply();
  }
};

// Each case names its sources in env, may change the client through set, and compares what get
// returns. A null set means the client is used as constructed.
TEST_F(ClientSettingsTest, GettersTakeTheirSourcesDefaultsAndTransformations) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    std::function<void(Client*)> set;
    std::function<std::string(Client*)> get;
    std::string expected;
  };
  const std::string home = Path("home");
  const std::vector<Case> cases = {
      {"client from the host's first label",
       {{"Z7HOST", "alpha.beta.example"}},
       nullptr,
       [](Client* c) { return c->GetClient().ToString(); },
       "alpha"},
      {"client from Z7CLIENT",
       {{"Z7HOST", "alpha.beta"}, {"Z7CLIENT", "ws9"}},
       nullptr,
       [](Client* c) { return c->GetClient().ToString(); },
       "ws9"},
      {"set client wins",
       {{"Z7CLIENT", "ws9"}},
       [](Client* c) { c->SetClient(StrPtr("mine")); },
       [](Client* c) { return c->GetClient().ToString(); },
       "mine"},
      {"default port",
       {},
       nullptr,
       [](Client* c) { return c->GetPort().ToString(); },
       "z7server:1666"},
      {"port from Z7PORT",
       {{"Z7PORT", "ssl:h:1"}},
       nullptr,
       [](Client* c) { return c->GetPort().ToString(); },
       "ssl:h:1"},
      {"user with a blank",
       {{"Z7USER", "first last"}},
       nullptr,
       [](Client* c) { return c->GetUser().ToString(); },
       "first_last"},
      {"set user with a blank",
       {},
       [](Client* c) { c->SetUser(StrPtr("a b c")); },
       [](Client* c) { return c->GetUser().ToString(); },
       "a_b_c"},
      {"per-server charset name writes '=' as '@'",
       {{"Z7PORT", "rsh:srv -p=1"}, {"Z7_rsh:srv -p@1_CHARSET", "utf8"}},
       nullptr,
       [](Client* c) {
         // GetCharset builds the per-server name as a side effect, so it runs in a statement of
         // its own before CharsetVarName is read. Within a single expression the order of the two
         // calls would not be fixed. The port "rsh:srv -p=1" gives "Z7_rsh:srv -p@1_CHARSET".
         std::string value = c->GetCharset().ToString();
         return value + " " + c->CharsetVarName().ToString();
       },
       "utf8 Z7_rsh:srv -p@1_CHARSET"},
      {"Z7CHARSET before the per-server one",
       {{"Z7CHARSET", "none"}, {"Z7_z7server:1666_CHARSET", "utf8"}},
       nullptr,
       [](Client* c) { return c->GetCharset().ToString(); },
       "none"},
      {"ignore files default under home",
       {},
       nullptr,
       [](Client* c) { return c->GetIgnoreFile().ToString(); },
       ".z7ignore;z7ignore.txt;" + home + "/.z7ignore;" + home + "/z7ignore.txt"},
      {"os", {}, nullptr, [](Client* c) { return c->GetOs().ToString(); }, "UNIX"},
      {"sso unset", {}, nullptr, [](Client* c) { return c->GetLoginSso().ToString(); }, "unset"},
      {"zero sync from setting",
       {{"Z7ZEROSYNC", "zs"}},
       nullptr,
       [](Client* c) { return c->GetZeroSync().ToString(); },
       "zs"},
      {"temp dir from TEMP",
       {{"TEMP", "/t1"}, {"TMP", "/t2"}},
       nullptr,
       [](Client* c) { return c->GetTempDir().ToString(); },
       "/t1"},
      {"temp dir from TMP",
       {{"TMP", "/t2"}},
       nullptr,
       [](Client* c) { return c->GetTempDir().ToString(); },
       "/t2"},
      {"temp dir default",
       {{"TMPDIR", std::nullopt}},
       nullptr,
       [](Client* c) { return c->GetTempDir().ToString(); },
       "/tmp"},
      {"ticket file from Z7TICKETS",
       {{"Z7TICKETS", "/x/t.txt"}},
       nullptr,
       [](Client* c) { return c->GetTicketFile().ToString(); },
       "/x/t.txt"},
      {"trust file default in home",
       {{"Z7TRUST", std::nullopt}},
       nullptr,
       [](Client* c) { return c->GetTrustFile().ToString(); },
       home + "/z7trust.txt"},
      {"client path from the init root above level 38",
       {{"Z7INITROOT", "/root1"}},
       [](Client* c) {
         // The init root is read when the level is greater than 38, so 39 is the lowest level at
         // which it serves as the client path.
         ServerSays(c, {{"server2", "39"}});
       },
       [](Client* c) { return c->GetClientPath().ToString(); },
       "/root1"},
      {"no client path at level 38",
       {{"Z7INITROOT", "/root1"}},
       [](Client* c) {
         // 38 > 38 is false, so Z7INITROOT is not consulted although it is set, and the path stays
         // empty.
         ServerSays(c, {{"server2", "38"}});
       },
       [](Client* c) { return c->GetClientPath().ToString(); },
       ""},
      {"version as set",
       {},
       [](Client* c) { c->SetVersion(StrPtr("9.1")); },
       [](Client* c) { return c->GetVersion().ToString(); },
       "9.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so the variables are in place for lookups during construction as
    // well as in the getter, and are put back only after the client is gone.
    const auto env = ScopedEnvs(c.env);
    Client client;
    if (c.set) c.set(&client);
    EXPECT_EQ(c.get(&client), c.expected);
  }
}

// Without a client path to be had the empty answer is remembered; every change of what it was made
// of (the two settings, the server level, the case mode names are found under) is seen at once.
TEST_F(ClientSettingsTest, AnEmptyClientPathFollowsEveryChangeOfItsSources) {
  const std::string dir = Path("ws");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // This file has no effect until a client loads the directory with SetCwd while Z7CONFIG names
  // z7config.txt. One case does both; the others must still see an empty path.
  support::testing::WriteText(dir + "/z7config.txt", "Z7CLIENTPATH=/fromconfig\n");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    // The level reported before the first answer. At "39" the remembered answer depends on both
    // settings, at "38" on Z7CLIENTPATH alone.
    const char* level;
    // Before the first answer, and between it and the second.
    std::function<void(Client*)> before, change;
    // The case mode put in force just before the last answer; a negative value leaves the current
    // mode alone.
    int caseMode;
    std::string expected;
  };
  // A callable that does nothing, needed because the loop calls before and change without testing
  // them for null.
  const auto none = [](Client*) {};
  // The cases break different conditions of EmptyClientPathStands. An override fills a remembered
  // entry without raising the load count, SetInitRoot fills the client's own field, a level going
  // from 38 to 39 changes whether the init root is read, SetCwd loads a configuration and so
  // raises the count, and the last argument changes the case mode. Dropping one of those
  // conditions would leave the stale empty answer in place for its case.
  const std::vector<Case> cases = {
      {"nothing changes", {}, "39", none, none, -1, ""},
      {"a value of the program's own",
       {},
       "39",
       none,
       [](Client* c) { c->GetEnviro()->Override("Z7CLIENTPATH", "/own"); },
       -1,
       "/own"},
      {"an init root set",
       {},
       "39",
       none,
       [](Client* c) { c->SetInitRoot(StrPtr("/set")); },
       -1,
       "/set"},
      {"an init root among the settings",
       {},
       "39",
       none,
       [](Client* c) { c->GetEnviro()->Override("Z7INITROOT", "/initroot"); },
       -1,
       "/initroot"},
      {"an init root counts from level 39",
       {{"Z7INITROOT", "/root1"}},
       "38",
       none,
       [](Client* c) {
         ServerSays(c, {{"server2", "39"}});
       },
       -1,
       "/root1"},
      {"a configuration file read",
       {{"Z7CONFIG", "z7config.txt"}},
       "39",
       none,
       [dir](Client* c) { c->SetCwd(StrPtr(dir.c_str())); },
       -1,
       "/fromconfig"},
      {"a setting found under another case mode",
       {},
       "39",
       [](Client* c) { c->GetEnviro()->Override("z7clientpath", "/folded"); },
       none,
       1,
       "/folded"},
      // Last: the stored value stays for the cases after it.
      {"a value stored",
       {},
       "39",
       none,
       [](Client* c) {
         Error e;
         c->GetEnviro()->Set("Z7CLIENTPATH", "/stored", &e);
         EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
       },
       -1,
       "/stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = ScopedEnvs(c.env);
    Client client;
    ServerSays(&client, {{"server2", c.level}});
    c.before(&client);
    // The first call searches the settings and records that nothing was found; the second is
    // answered from that record. Both are needed, since the change below has to overturn a
    // remembered answer, not a first lookup.
    EXPECT_EQ(client.GetClientPath().ToString(), "");
    EXPECT_EQ(client.GetClientPath().ToString(), "");
    c.change(&client);
    // Engaged only now, so that the two answers above were given under the mode in force before.
    // The lowercase "z7clientpath" is not found as Z7CLIENTPATH then, but is once letters are
    // folded.
    std::optional<ScopedCaseMode> mode;
    if (c.caseMode >= 0) mode.emplace(c.caseMode);
    EXPECT_EQ(client.GetClientPath().ToString(), c.expected);
  }
}

TEST_F(ClientSettingsTest, PasswordFromTicketsAndZ7PASSWD) {
  // Each line reads address=user:ticket. Bob has a ticket at both addresses with different values,
  // so the result shows which address was looked up.
  support::testing::WriteText(Path("z7tickets.txt"),
                              "127.0.0.1:1666=bob:TICKETBOB\nother:2=bob:TICKETOTHER\n");
  {
    SCOPED_TRACE("ticket for the address and user");
    Client client;
    client.SetPort(StrPtr("127.0.0.1:1666"));
    client.SetUser(StrPtr("bob"));
    // No ticket address was set here, so the lookup goes by the port.
    EXPECT_EQ(client.GetPassword().ToString(), "TICKETBOB");
    // A ticket is never the password as given.
    EXPECT_EQ(client.GetPasswordAsGiven().ToString(), "");
  }
  {
    SCOPED_TRACE("the server's ticket address first");
    Client client;
    client.SetPort(StrPtr("127.0.0.1:1666"));
    client.SetUser(StrPtr("bob"));
    client.SetTicketLookupPort(StrPtr("other:2"));
    // The port alone would give TICKETBOB. The ticket address is tried first, and once it has
    // supplied a password the lookup by port is skipped.
    EXPECT_EQ(client.GetPassword().ToString(), "TICKETOTHER");
  }
  {
    SCOPED_TRACE("no ticket for another user");
    Client client;
    client.SetPort(StrPtr("127.0.0.1:1666"));
    client.SetUser(StrPtr("carol"));
    // This case has to run before Z7PASSWD is stored below, because a stored password would fill
    // in for the missing ticket.
    EXPECT_EQ(client.GetPassword().ToString(), "");
  }

  // Z7PASSWD kept in the registry: offered below security level 2 only.
  {
    // The value outlives this object, so the clients made further down find it through their own
    // settings.
    EnvSettings store;
    Error e;
    store.Set("Z7PASSWD", "fromregistry", &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  }
  struct Case {
    const char* security;
    const char* expected;
  };
  // The limit is security_ < 2: level 1 still takes the stored password, level 2 refuses it. Dave
  // has no ticket, so nothing else can supply one.
  for (const Case& c :
       {Case{"0", "fromregistry"}, Case{"1", "fromregistry"}, Case{"2", ""}, Case{"3", ""}}) {
    SCOPED_TRACE(c.security);
    Client client;
    client.SetUser(StrPtr("dave"));
    ServerSays(&client, {{"security", c.security}});
    EXPECT_EQ(client.GetPassword().ToString(), c.expected);
  }
  {
    SCOPED_TRACE("from the environment at level 2");
    // The refusal depends on where the value came from, not on the level alone: one from the
    // environment is still used at level 2, and it fills the password as given too.
    SetEnv("Z7PASSWD", "fromenv");
    Client client;
    client.SetUser(StrPtr("dave"));
    ServerSays(&client, {{"security", "2"}});
    EXPECT_EQ(client.GetPassword().ToString(), "fromenv");
    EXPECT_EQ(client.GetPasswordAsGiven().ToString(), "fromenv");
  }
  {
    SCOPED_TRACE("a set password stays and is the one given");
    Client client;
    // SetPassword fills both fields, and GetPassword copies Z7PASSWD only into an empty one, so
    // the stored value replaces neither.
    client.SetPassword(StrPtr("given"));
    EXPECT_EQ(client.GetPassword().ToString(), "given");
    EXPECT_EQ(client.GetPasswordAsGiven().ToString(), "given");
  }
}

TEST_F(ClientSettingsTest, SystemIgnoreMap) {
  const std::string home = Path("home");
  const std::string trust = Path("z7trust.txt");
  const std::string enviro = Path("z7enviro.txt");
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // the per-server setting; none for the defaults
    std::optional<std::string> tickets;  // Z7TICKETS; none keeps the fixture's absolute file
    // Each path is paired with whether it should be ignored.
    std::vector<std::pair<std::string, bool>> paths;
  };
  const std::vector<Case> cases = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       {{"/w/.z7enviro", true},
        {"/w/sub/z7enviro.txt", true},
        {"/w/.z7config", true},
        {"/w/z7config.txt", true},
        {enviro, true},
        {trust, true},
        {Path("z7tickets.txt"), true},
        {"/w/z7tickets.txt", false},
        {"/w/file.c", false}}},
      {"a relative ticket file is ignored in every directory",
       std::nullopt,
       "tix.txt",
       {{"/w/tix.txt", true}, {"/a/b/tix.txt", true}, {"/w/tix.txt.bak", false}}},
      {"$defaults and an excluded name",
       "$defaults;!*/secret.txt;*/notes.txt",
       std::nullopt,
       {{"/w/.z7enviro", true},
        {"/w/secret.txt", false},
        {"/w/deep/notes.txt", true},
        {trust, true}}},
      {"$none drops what came before",
       "*/a.txt;$none;*/b.txt",
       std::nullopt,
       {{"/w/a.txt", false}, {"/w/b.txt", true}, {"/w/.z7enviro", false}, {trust, true}}},
      {"backslashes read as slashes, a pattern ending in a wildcard",
       "$defaults;*/build*;!*/build.keep",
       std::nullopt,
       {{"\\w\\sub\\.z7config", true},
        {"/w/buildx", true},
        {"\\w\\buildy", true},
        {"/w/build.keep", false},
        {"/w/x.c", false},
        {"/w/.z7enviro.c", false}}},
      {"a later exclusion wins",
       "*/x.txt;;!/w/x.txt",
       std::nullopt,
       {{"/w/x.txt", false}, {"/v/x.txt", true}}},
      {"$home, ~, $Z7ENVIRO and unknown words",
       "$home/h.txt;~/t.txt;$Z7ENVIRO;$nosuch/z.txt",
       std::nullopt,
       {{home + "/h.txt", true},
        {home + "/t.txt", true},
        {enviro, true},
        {"/z.txt", false},
        {"/w/.z7enviro", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env;
    // An environment variable's name cannot contain '=', so the port "srv=1:1666" is looked up as
    // "Z7_srv@1:1666_SYSTEMIGNORE". An absent setting leaves that variable unset, which selects
    // the defaults.
    env.push_back(std::make_unique<platform::testing::ScopedEnv>("Z7PORT", "srv=1:1666"));
    env.push_back(
        std::make_unique<platform::testing::ScopedEnv>("Z7_srv@1:1666_SYSTEMIGNORE", c.setting));
    // Added only when the case gives a value: an empty optional would unset Z7TICKETS instead of
    // keeping the fixture's file.
    if (c.tickets)
      env.push_back(std::make_unique<platform::testing::ScopedEnv>("Z7TICKETS", c.tickets));
    // The map is built at the first path and reused for the rest of the case, so each case needs
    // its own client.
    Client client;
    for (const auto& [path, ignored] : c.paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(client.IsSystemIgnored(StrPtr(path.c_str())), ignored);
    }
  }
}

// The names are compared as the map compares them: letters folded only where the case mode says.
TEST_F(ClientSettingsTest, SystemIgnoreMapFollowsTheCaseMode) {
  SetEnv("Z7PORT", "srv:1");
  Client client;
  const StrPtr upper("/w/sub/.Z7Enviro");
  {
    // The same client, and so the same map, serves both modes. The quick check lowers letters on
    // both sides and lets this path through in either mode; the map's own match then decides by
    // the mode in force.
    ScopedMapCaseMode exact(0);
    EXPECT_FALSE(client.IsSystemIgnored(upper));
    EXPECT_TRUE(client.IsSystemIgnored(StrPtr("/w/sub/.z7enviro")));
  }
  {
    ScopedMapCaseMode folded(1);
    EXPECT_TRUE(client.IsSystemIgnored(upper));
    // Here the separators are turned and the letters folded for one path, so both steps must work
    // together.
    EXPECT_TRUE(client.IsSystemIgnored(StrPtr("\\W\\Z7CONFIG.TXT")));
    EXPECT_FALSE(client.IsSystemIgnored(StrPtr("/w/Z7CONFIG.TXT.bak")));
  }
}

// The first query builds the map from the defaults. Override leaves the load count as it was, so
// the map is kept; LoadConfig raises the count, and the next query rebuilds the map with
// ".../new.txt" in it.
TEST_F(ClientSettingsTest, SystemIgnoreMapFollowsASettingsReload) {
  SetEnv("Z7PORT", "srv:1");
  Client client;
  EXPECT_FALSE(client.IsSystemIgnored(StrPtr("/w/new.txt")));
  client.GetEnviro()->Override("Z7_srv:1_SYSTEMIGNORE", "*/new.txt");
  // Without a reload the map built for the earlier settings stays.
  EXPECT_FALSE(client.IsSystemIgnored(StrPtr("/w/new.txt")));
  client.GetEnviro()->LoadConfig(client.GetCwd());
  EXPECT_TRUE(client.IsSystemIgnored(StrPtr("/w/new.txt")));
}

TEST_F(ClientSettingsTest, ConfigurationOfAGivenDirectorySurvivesACharacterSetChange) {
  // Turning translation on drops every cached setting; the configuration file of the directory
  // given with SetCwd must be read again, or its Z7PORT is lost for the connection.
  SetEnv("Z7CONFIG", "z7config.txt");
  const std::string dir = Path("ws");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  support::testing::WriteText(dir + "/z7config.txt", "Z7PORT=rsh:server -i\n");
  Client client;
  client.SetCwd(StrPtr(dir.c_str()));
  // The test does not ask for the port before this point. An earlier GetPort would have kept its
  // answer in the client, and the check below would pass even if the configuration had been lost.
  client.SetTrans(CharSetApi::UTF_8);
  EXPECT_EQ(client.GetPort().ToString(), "rsh:server -i");
}

}  // namespace
