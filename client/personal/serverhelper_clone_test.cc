// Cloning a personal server: reading the remote server's settings and remote spec over TCP, the
// depot map from a depot path, and the "origin" spec, fetch and rebuilt spec on the stand-in.
#include <gtest/gtest.h>

#include "client/personal/testing/personal_fixture.h"

namespace client::testing {
namespace {

using support::testing::Exists;

// Runs ServerHelperApi in pairs: Remote gives a helper that holds just a port, and Prepared gives
// one with directory, user and client whose directory test has passed. A preparation call
// questions the first and fills the ServerHelper behind the second with modes, options and map;
// InitLocalServer then creates the server from those values, and CloneFromRemote writes the origin
// spec, fetches and may rewrite the spec. That order matters, since each step reads what the one
// before stored. The last two tests skip preparation and set the fields by hand, or leave them
// empty, to reach the refusals in CloneFromRemote.
class CloneTest : public PersonalTest {
 protected:
  // A helper for a new personal server in dir, user bob and client ws, after its directory test.
  std::unique_ptr<ServerHelperApi> Prepared(const std::string& dir) {
    Error e;
    auto api = std::make_unique<ServerHelperApi>(&e);
    api->SetDirectory(dir.c_str(), &e);
    api->SetUser("bob");
    api->SetClient("ws");
    // A result of 0 means that no personal server was found in dir, which the creating tests need.
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value.
    EXPECT_EQ(api->Exists(&ui_, &e), 0);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    return api;
  }

  // The remote server's object.
  std::unique_ptr<ServerHelperApi> Remote(const std::string& address) {
    Error e;
    auto api = std::make_unique<ServerHelperApi>(&e);
    api->SetPort(address.c_str(), &e);
    return api;
  }

  // Shared by the directory test, the preparation and the clone, and it keeps what it recorded. A
  // test that compares its lines has to clear them first.
  client::testing::RecordingUser ui_;
};

TEST_F(CloneTest, InfoRunsOnceAndSetsTheNewServersModes) {
  std::string address = StartRemote();
  auto remote = Remote(address);
  auto api = Prepared(Path("srv"));
  Error e;
  // The settings read here are kept: the preparation below needs them too, yet the command list
  // shows a single info.
  EXPECT_EQ(api->CopyConfiguration(remote.get(), &ui_, &e), 1);
  EXPECT_EQ(api->PrepareToCloneRemote(remote.get(), "good", &ui_, &e), 1) << e.FmtText().ToString();
  EXPECT_EQ(RemoteCommands(),
            (std::vector<std::string>{"info", "remotes -E good", "remote -o good"}));
  ServerHelper* h = api->Helper();
  // Prepared sets neither Unicode nor a case flag, so the values found here came from the remote.
  // InitLocalServer refuses to start without both.
  EXPECT_EQ(h->Unicode(), 1);
  EXPECT_EQ(h->Security(), 1);
  EXPECT_EQ(h->CaseFlag().ToString(), "-C1");
  EXPECT_EQ(h->AllowFetch(), 1);
  EXPECT_EQ(h->RemotePort().ToString(), address);
  EXPECT_EQ(h->RemoteName().ToString(), "good");
  EXPECT_EQ(h->Options().ToString(), "unlocked nocompress");
  EXPECT_EQ(h->Description().ToString(), "Made by bob.\nFor the team.\n");
  EXPECT_EQ(h->DepotMap().size(), 3u);
  EXPECT_EQ(h->ArchiveLimits(),
            (ServerHelper::Entries{{"ArchiveLimits0", "//depot/main/*.bin 2"}}));
  // State holds several flags in one number, so the bit is masked out before it is compared.
  EXPECT_EQ(h->State() & ServerHelper::kRemoteReady, ServerHelper::kRemoteReady);
  // Once a remote is cached, neither preparation runs again.
  EXPECT_EQ(api->PrepareToCloneFilepath(remote.get(), "//depot/main/...", &ui_, &e), 0);
  EXPECT_EQ(e.FmtText().ToString(), "Remote 'good' is already cached");
  // Still the three commands from the first preparation, so the refusal was decided before
  // anything was sent.
  EXPECT_EQ(RemoteCommands().size(), 3u);
}

// The two line break cases show why a remote value is checked before it is stored: Options
// "unlocked\nAddress: elsewhere:1666" would become an Address field of its own once copied into
// the origin form. The value is refused as a whole, not cut at the break.
TEST_F(CloneTest, ARemoteSpecIsReadOrRefused) {
  std::string address = StartRemote();
  const std::string login = "'bob' is not currently logged in to '" + address +
                            "'\nrun 'z7 -u bob -p " + address + " login' to authenticate";
  struct Case {
    const char* name;
    // A std::string because several texts contain the remote's address, which is known only after
    // StartRemote has returned.
    std::string error;
  } cases[] = {
      {"missing-spec",
       "Remote server '" + address + "' does not have a remote spec 'missing-spec'"},
      {"expired", login},
      {"twodepots",
       "Remote spec references multiple depots on the left hand side of map : \n"
       "//depot/main/... //a/main/...\n//other/main/... //b/main/..."},
      {"nostream",
       "Remote map entry '//depot/...' cannot be allocated a stream name:\nClone requires at "
       "least //<depotname>/<streamname>/ on the left hand side of the map\n"},
      {"dots", "Remote clone spec invalid!"},
      {"linebreak",
       "The remote spec's Options value 'unlocked\nAddress: elsewhere:1666' holds a line break or "
       "NUL character; it cannot be copied into a form."},
      {"maplinebreak",
       "The remote spec's DepotMap0 value '//depot/main/... //depot/main/...\nOwner: mallory' "
       "holds a line break or NUL character; it cannot be copied into a form."},
  };
  auto remote = Remote(address);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new helper and its own directory, srv0 to srv6, so nothing stored by one
    // refusal can reach the next. The remote object can be shared.
    auto api = Prepared(Path("srv" + std::to_string(n++)));
    Error e;
    // Preparation reports failure as 0 and success as 1, the reverse of InitLocalServer, where 0
    // is success.
    EXPECT_EQ(api->PrepareToCloneRemote(remote.get(), c.name, &ui_, &e), 0);
    EXPECT_EQ(e.FmtText().ToString(), c.error);
    EXPECT_EQ(api->Helper()->State() & ServerHelper::kRemoteReady, 0);
  }
}

TEST_F(CloneTest, ARemoteThatDoesNotAllowFetchingIsRefused) {
  std::string address = StartRemote("personal-remote-nofetch");
  auto remote = Remote(address);
  auto api = Prepared(Path("srv"));
  Error e;
  // The answer to info is enough to refuse: the command list at the end has neither remotes nor
  // remote in it.
  EXPECT_EQ(api->PrepareToCloneRemote(remote.get(), "good", &ui_, &e), 0);
  EXPECT_EQ(e.FmtText().ToString(),
            "Remote server '" + address + "' not configured to clone (server.allowfetch).");
  // Known from now on, without asking again.
  Error again;
  // A second Error object receives this refusal, so the comparison below cannot be met by text
  // left over from the first one.
  EXPECT_EQ(api->PrepareToCloneFilepath(remote.get(), "//depot/main/...", &ui_, &again), 0);
  EXPECT_EQ(again.FmtText().ToString(), e.FmtText().ToString());
  EXPECT_EQ(RemoteCommands(), (std::vector<std::string>{"info"}));
}

TEST_F(CloneTest, ADepotPathNeedsALoginAndBecomesTheMap) {
  {
    SCOPED_TRACE("logged in");
    std::string address = StartRemote();
    auto remote = Remote(address);
    auto api = Prepared(Path("srv"));
    Error e;
    EXPECT_EQ(api->PrepareToCloneFilepath(remote.get(), "//depot/main/...", &ui_, &e), 1)
        << e.FmtText().ToString();
    // The depot name on the left side becomes "stream" while the rest of the path is kept:
    // //depot/main/... is mapped from //stream/main/....
    EXPECT_EQ(api->Helper()->DepotMap(),
              (ServerHelper::Entries{{"depotMap", "//stream/main/... //depot/main/..."}}));
    // A depot path names no remote spec, so the remote name and the description are fixed texts.
    EXPECT_EQ(api->Helper()->RemoteName().ToString(), "origin");
    EXPECT_EQ(api->Helper()->Description().ToString(), "auto-generated from clone command");
    EXPECT_EQ(RemoteCommands(), (std::vector<std::string>{"info", "login -s"}));
    // A path refused before any login.
    auto other = Prepared(Path("srv2"));
    EXPECT_EQ(other->PrepareToCloneFilepath(remote.get(), "//depot/...", &ui_, &e), 0);
    EXPECT_EQ(e.FmtText().ToString(), "Filepath '//depot/...' is too wide open");
    // The list grew by an info alone. The width of the path is therefore checked after the
    // settings are read but before login -s is sent.
    EXPECT_EQ(RemoteCommands(), (std::vector<std::string>{"info", "login -s", "info"}));
    // Ends this remote before the next block starts one with another scenario.
    remote_.Stop();
  }
  {
    SCOPED_TRACE("session expired");
    std::string address = StartRemote("personal-remote-expired");
    auto remote = Remote(address);
    auto api = Prepared(Path("srv3"));
    Error e;
    EXPECT_EQ(api->PrepareToCloneFilepath(remote.get(), "//depot/main/...", &ui_, &e), 0);
    EXPECT_EQ(e.FmtText().ToString(), "'bob' is not currently logged in to '" + address +
                                          "'\nrun 'z7 -u bob -p " + address +
                                          " login' to authenticate");
    // Lets a caller tell an expired session from other refusals without comparing message text.
    // The map stays empty, as the path is not turned into one before the login is confirmed.
    EXPECT_EQ(api->Helper()->LoginNeeded(), 1);
    EXPECT_TRUE(api->Helper()->DepotMap().empty());
  }
}

TEST_F(CloneTest, CloningWritesOriginFetchesAndRebuildsAfterNewChanges) {
  std::string address = StartRemote();
  auto remote = Remote(address);
  // The form given to the first remote -i. Further description lines are continued with a tab, and
  // a map line whose paths contain a space has both sides quoted, as with "//depot/rel 1/...".
  const std::string origin =
      "RemoteID: origin\nAddress: " + address +
      "\nOwner: bob\nOptions: unlocked nocompress\nDescription: Made by bob.\n\tFor the team.\n"
      "DepotMap:\n\t//depot/main/... //depot/main/...\n"
      "\t-//depot/main/tmp/... //depot/main/tmp/...\n"
      "\t\"//depot/rel 1/...\" \"//depot/rel 1/...\"\n"
      "ArchiveLimits:\n\t//depot/main/*.bin 2\n";
  // The form given to the second remote -i. It is rebuilt from what remote -o origin returns, so
  // its address is remote:1666 and not the address cloned from.
  const std::string rebuilt =
      "RemoteID:\n\torigin\nAddress:\n\tremote:1666\nOwner:\n\tbob\nOptions:\n\tunlocked\n"
      "Description: Cloned.\n\tTwice.\nLastPush:\n\t7\n"
      "DepotMap:\n\t//stream/main/... //depot/main/...\n"
      "ArchiveLimits:\n\t//stream/main/*.bin 2\nUpdate:\n\t2026/01/01 00:00:00\n";
  // The numbers and verbose become fetch flags: 3, 1 and "yes" give "-v -m 3 -A", while 0, 0 and
  // null give a bare fetch. A result of 0 is no failure by itself; it also stands for a clone that
  // had nothing to rebuild, so the Error has to be looked at as well.
  struct Case {
    const char* name;
    const char* scenario;
    int depth;
    int noArchive;
    const char* verbose;
    int result;
    std::string fetch;
    std::vector<std::string> remoteInputs;
  } cases[] = {
      {"counter at 0", "personal", 0, 0, nullptr, 0, "fetch", {origin}},
      {"new changes", "personal-fetched", 3, 1, "yes", 1, "fetch -v -m 3 -A", {origin, rebuilt}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("Z7D_SCENARIO", c.scenario);
    // The log is appended to across runs. Without the removal, the second case would also see the
    // first one's commands.
    std::remove(Path("z7d.log").c_str());
    auto api = Prepared(Path("srv" + std::to_string(n++)));
    ui_.lines.clear();
    Error e;
    // Success is 1 here and 0 on the next line. Both are ASSERTs, since a clone without a cached
    // remote or a created server would only add misleading failures.
    ASSERT_EQ(api->PrepareToCloneRemote(remote.get(), "good", &ui_, &e), 1);
    ASSERT_EQ(api->InitLocalServer(&ui_, &e), 0) << e.FmtText().ToString();
    EXPECT_EQ(api->CloneFromRemote(c.depth, c.noArchive, c.verbose, &ui_, &e), c.result);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    // Three map lines give two switch commands: the two below //depot/main share the first, and
    // //depot/rel 1 gets the second.
    std::vector<std::string> expected = {"server -i",
                                         "switch -i -s ... -s tmp/... //depot/main",
                                         "switch -m -c -s ... //depot/rel 1",
                                         "remote -i",
                                         c.fetch,
                                         "counter maxCommitChange"};
    if (c.result) {
      expected.push_back("remote -o origin");
      expected.push_back("remote -i");
    }
    EXPECT_EQ(Commands(), expected);
    // Holds one entry for each remote -i; remote -o sends no input and so adds none.
    EXPECT_EQ(InputsOf("remote"), c.remoteInputs);
    EXPECT_EQ(ui_.lines, (std::vector<std::string>{
                             "message: Cloning from '" + address + "'...",
                             "message: 3 change(s) containing a total of 12 file revision(s) "
                             "were successfully fetched."}));
    // The ignore file is written for a clone too, unless one is there already.
    EXPECT_TRUE(Exists(api->Helper()->Directory().ToString() + "/z7ignore.txt"));
  }
}

// Each case starts from values that would pass and spoils one of them through set, so the refusal
// can only come from that value.
TEST_F(CloneTest, AValueWithALineBreakIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    void (*set)(ServerHelper*);
  } cases[] = {
      {"options", [](ServerHelper* h) { h->Options().Set("a\nAddress: x:1"); }},
      {"user", [](ServerHelper* h) { h->User().Set("bob\rOptions: x"); }},
      {"address", [](ServerHelper* h) { h->RemotePort().Set("a:1\nOwner: x"); }},
      {"map line",
       [](ServerHelper* h) {
         // A valid entry is already in the map, so this bad second one is found only if the check
         // goes through the whole list.
         h->DepotMap().push_back({"DepotMap1", "//a/b/...\n"});
       }},
      {"archive limit",
       [](ServerHelper* h) {
         h->ArchiveLimits().push_back({"ArchiveLimits0", "x\ny"});
       }},
      // A NUL ends the form where the server reads it: what follows would be lost.
      {"nul in options", [](ServerHelper* h) { h->Options().Set(StrPtr("a\0b", 3)); }},
      {"nul in a map line",
       [](ServerHelper* h) {
         // The length is given because a plain C string would end at the NUL: 19 characters of
         // paths, the NUL and the x make 21.
         h->DepotMap().push_back({"DepotMap1", std::string("//a/b/... //a/b/...\0x", 21)});
       }},
      {"nul in the description",
       [](ServerHelper* h) { h->Description().Set(StrPtr("one\0DepotMap:", 14)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    ServerHelperApi api(&e);
    ServerHelper* h = api.Helper();
    h->Directory().Set(Path("srv").c_str());
    h->RemoteName().Set("origin");
    h->RemotePort().Set("remote:1666");
    h->User().Set("bob");
    h->DepotMap().push_back({"depotMap", "//stream/main/... //depot/main/..."});
    // Line breaks are allowed in this field alone, as the form can continue it over several lines.
    // A NUL is refused here too.
    h->Description().Set("Several\nlines are fine.\n");
    c.set(h);
    EXPECT_EQ(api.CloneFromRemote(0, 0, nullptr, &ui_, &e), 0);
    // Searches for the common ending, because the message starts with the field and value of the
    // case.
    EXPECT_NE(e.FmtText().ToString().find(
                  "holds a line break or NUL character; it cannot be copied into a form."),
              std::string::npos)
        << e.FmtText().ToString();
  }
  // Checked once after the loop: not one of the cases started the server program.
  EXPECT_TRUE(Log().empty());
  // The description keeps its lines, continued by tabs.
  Error e;
  ServerHelperApi api(&e);
  ServerHelper* h = api.Helper();
  h->RemotePort().Set("remote:1666");
  h->User().Set("bob");
  h->Description().Set("Several\nlines are fine.\n");
  h->BuildOriginSpec(&e);
  EXPECT_FALSE(e.Test());
  // Empty options and an empty map still get their field names, while ArchiveLimits is left out
  // when there are none. The ID is origin although no remote name was set.
  EXPECT_EQ(h->SpecText().ToString(),
            "RemoteID: origin\nAddress: remote:1666\nOwner: bob\nOptions: \n"
            "Description: Several\n\tlines are fine.\nDepotMap:\n");
}

// Nothing is cached in a new helper, so the call stops before it needs a directory or a server.
TEST_F(CloneTest, CloningWithoutARemoteSaysSo) {
  Error e;
  ServerHelperApi api(&e);
  EXPECT_EQ(api.CloneFromRemote(0, 0, nullptr, &ui_, &e), 0);
  EXPECT_EQ(e.FmtText().ToString(), "No remote in cache");
}

}  // namespace
}  // namespace client::testing
