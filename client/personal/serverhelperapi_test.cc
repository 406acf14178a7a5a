// The personal-server helper's settings and its directory test: the local/remote exclusion, the
// case flag, the default client name, and what Exists finds, creates and puts back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "client/personal/testing/personal_fixture.h"
#include "support/strbufdict.h"

namespace client::testing {
namespace {

using support::testing::Exists;
using support::testing::WriteText;

// The two scopes check the exclusion in both orders. Each setter tests whether the other side is
// already filled, and on refusal sets the error and returns 0 before it assigns anything. That is
// why the refused value must still read back empty afterwards, while the value set first stays in
// force.
TEST_F(PersonalTest, SettersRefuseMixingLocalAndRemoteAndReadTheCaseFlag) {
  {
    SCOPED_TRACE("port after directory");
    Error e;
    ServerHelperApi api(&e);
    EXPECT_EQ(api.SetDirectory("/x", &e), 1);
    EXPECT_EQ(api.SetPort("srv:1666", &e), 0);
    EXPECT_EQ(e.FmtText().ToString(), "ServerHelperApi already refers to a local Quorvale Server.");
    EXPECT_TRUE(api.GetPort().Empty());
  }
  {
    SCOPED_TRACE("directory after port");
    Error e;
    ServerHelperApi api(&e);
    EXPECT_EQ(api.SetPort("srv:1666", &e), 1);
    EXPECT_EQ(api.SetDirectory("/x", &e), 0);
    EXPECT_EQ(e.FmtText().ToString(),
              "ServerHelperApi already refers to a remote Quorvale Server.");
    EXPECT_TRUE(api.Helper()->Directory().Empty());
  }
  // SetCaseFlag drops a leading "-C" and gives the rest to atoi, accepting 0 to 2. So " 1" becomes
  // 1 because atoi skips blanks, and "" becomes 0 and is stored as "-C0". "-1" has no "-C" to
  // drop, is read as minus one and is refused, as is the 3 in "-C3".
  struct Case {
    const char* flag;
    const char* expected;  // null: refused
  } cases[] = {{"-C2", "-C2"}, {"2", "-C2"},     {"0", "-C0"},   {"-C1", "-C1"}, {" 1", "-C1"},
               {"", "-C0"},    {"-C3", nullptr}, {"5", nullptr}, {"-1", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Error e;
    ServerHelperApi api(&e);
    api.SetCaseFlag(c.flag, &e);
    if (c.expected) {
      EXPECT_FALSE(e.Test());
      EXPECT_EQ(api.Helper()->CaseFlag().ToString(), c.expected);
    } else {
      EXPECT_EQ(e.FmtText().ToString(), "CaseFlag must be set to -C0 or -C1");
      // A refusal returns before the flag is written, so on a new helper it is still empty.
      EXPECT_TRUE(api.Helper()->CaseFlag().Empty());
    }
  }
}

// The rows show that blanks around a name are trimmed before it is judged empty. A blank user
// falls back to Z7USER, which is set here so that the result does not depend on the account
// running the test. A blank client is built from the user already chosen, so " bob " gives
// "bob-dvcs-" and not a name with blanks in it.
TEST_F(PersonalTest, BlankNamesFallBackToTheDefaultUserAndATimedClient) {
  SetEnv("Z7USER", "carol");
  struct Case {
    const char* user;
    const char* client;
    const char* expectUser;
    const char* expectClientPrefix;  // followed by the time when it ends in "-dvcs-"
  } cases[] = {{"bob", "", "bob", "bob-dvcs-"},
               {" bob ", "   ", "bob", "bob-dvcs-"},
               {"", "ws", "carol", "ws"},
               {"  ", " ws ", "carol", "ws"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "|" + c.client);
    Error e;
    ServerHelperApi api(&e);
    api.SetUser(c.user);
    api.SetClient(c.client);
    // The clock is read on both sides of the call, so the stamp is accepted even when the second
    // changes in between.
    time_t before = time(nullptr);
    api.Helper()->ChooseUserAndClient();
    time_t after = time(nullptr);
    EXPECT_EQ(api.Helper()->User().ToString(), c.expectUser);
    std::string client = api.Helper()->ClientName().ToString();
    std::string prefix = c.expectClientPrefix;
    // The size test must come first: for "ws" the subtraction 2 - 6 would wrap to a huge position
    // and compare would throw. "bob-dvcs-" has 9 characters, so its last 6 are compared from
    // position 3.
    if (prefix.size() > 6 && prefix.compare(prefix.size() - 6, 6, "-dvcs-") == 0) {
      // This has to be an ASSERT, because substr below throws if the name is shorter than the
      // prefix.
      ASSERT_EQ(client.compare(0, prefix.size(), prefix), 0) << client;
      long stamp = std::stol(client.substr(prefix.size()));
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    } else {
      EXPECT_EQ(client, prefix);
    }
  }
}

TEST_F(PersonalTest, ConstructionStoresTheConfigurationNameWhenUnset) {
  // The fixture sets Z7CONFIG for every test; it is removed here so that the constructor has to
  // supply the name itself.
  SetEnv("Z7CONFIG", std::nullopt);
  Error e;
  ServerHelperApi api(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_EQ(api.Helper()->ConfigName().ToString(), "z7config.txt");
  EXPECT_NE(support::testing::ReadText(Path("z7enviro.txt")).find("Z7CONFIG=z7config.txt"),
            std::string::npos);
  // By now the settings file holds the name stored by the first helper, so this also shows that a
  // value in the environment wins over the stored one.
  SetEnv("Z7CONFIG", "my.cfg");
  ServerHelperApi named(&e);
  EXPECT_EQ(named.Helper()->ConfigName().ToString(), "my.cfg");
}

// Exists returns 0 when the place is free for a new server, creating the directory if necessary,
// and 1 when a server root is already there or configured. Neither result is an error, and with 1
// the user gets a message unless the helper is silent.
TEST_F(PersonalTest, ExistsLooksAtTheDirectoryAndPutsTheWorkingDirectoryBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    int expected;
    int unicode;                // the unicode field afterwards (-1: not set)
    const char* ignoreSetting;  // afterwards
    const char* ignoreName;
    bool silent;
    const char* note;  // the message the user gets, "" for none
  } cases[] = {
      {"a new directory", nullptr, 0, -1, "z7ignore.txt", "z7ignore.txt", false, ""},
      {"charset auto",
       [](const std::string& d) { WriteText(d + "/z7config.txt", "Z7CHARSET=auto\n"); }, 0, 1,
       "z7ignore.txt", "z7ignore.txt", false, ""},
      {"charset NONE",
       [](const std::string& d) { WriteText(d + "/z7config.txt", "Z7CHARSET=NONE\n"); }, 0, 0,
       "z7ignore.txt", "z7ignore.txt", false, ""},
      {"ignore with a plain name",
       [](const std::string& d) {
         // The setting keeps the whole list, while the name is the entry without a path, here
         // ".myignore". When the list has paths alone, as in the next row, the default name is
         // appended to the setting and used.
         WriteText(d + "/z7config.txt", "Z7IGNORE=/etc/ign.txt;.myignore\n");
       },
       0, -1, "/etc/ign.txt;.myignore", ".myignore", false, ""},
      {"ignore with paths only",
       [](const std::string& d) { WriteText(d + "/z7config.txt", "Z7IGNORE=/etc/ign.txt\n"); }, 0,
       -1, "/etc/ign.txt;z7ignore.txt", "z7ignore.txt", false, ""},
      {"a server root", [](const std::string& d) { mkdir((d + "/.z7root").c_str(), 0700); }, 1, -1,
       "z7ignore.txt", "z7ignore.txt", false, "existing dvcs tree at <dir>/.z7root"},
      {"a server root, silent", [](const std::string& d) { mkdir((d + "/.z7root").c_str(), 0700); },
       1, -1, "z7ignore.txt", "z7ignore.txt", true, ""},
      {"Z7INITROOT set",
       [](const std::string& d) { WriteText(d + "/z7config.txt", "Z7INITROOT=/elsewhere\n"); }, 1,
       -1, "z7ignore.txt", "z7ignore.txt", false, "existing dvcs tree at /elsewhere"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two levels are used so that the row without a prepare step makes Exists create a missing
    // parent as well. The other rows need two mkdir calls below, since mkdir makes one level at a
    // time.
    std::string dir = Path("d" + std::to_string(n++)) + "/deeper";
    if (c.prepare) {
      ASSERT_EQ(mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700), 0);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      c.prepare(dir);
    }
    Error e;
    ServerHelperApi api(&e);
    api.SetDirectory(dir.c_str(), &e);
    if (c.silent) api.Helper()->SetSilent();
    client::testing::RecordingUser ui;
    EXPECT_EQ(api.Exists(&ui, &e), c.expected);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    EXPECT_TRUE(Exists(dir));
    EXPECT_FALSE(Exists(dir + "/db.check"));
    EXPECT_EQ(api.Helper()->Directory().ToString(), dir);
    EXPECT_EQ(api.Helper()->Unicode(), c.unicode);
    EXPECT_EQ(api.Helper()->IgnoreSetting().ToString(), c.ignoreSetting);
    EXPECT_EQ(api.Helper()->IgnoreName().ToString(), c.ignoreName);
    std::string note = c.note;
    // The directory differs from row to row, so the table carries a five-character placeholder.
    // The Z7INITROOT row has none and is compared as written.
    if (size_t at = note.find("<dir>"); at != std::string::npos) note.replace(at, 5, dir);
    if (note.empty()) {
      // The streamed text is evaluated only when the check fails, so lines[0] is not read from an
      // empty vector.
      EXPECT_TRUE(ui.lines.empty()) << ui.lines[0];
    } else {
      ASSERT_EQ(ui.lines.size(), 1u);
      EXPECT_EQ(ui.lines[0], "message: Nothing to do - " + note);
    }
    char buf[4096];
    // Both views of the working directory must be back at home_: the one the process has and the
    // PWD the helper's settings report. The rows share one process, so a directory left changed
    // would carry over into the next row.
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), home_);
    EXPECT_EQ(std::string(api.Helper()->Enviro()->Get("PWD")), home_);
  }
}

TEST_F(PersonalTest, ExistsWithoutADirectoryTakesTheWorkingDirectory) {
  Error e;
  ServerHelperApi api(&e);
  client::testing::RecordingUser ui;
  EXPECT_EQ(api.Exists(&ui, &e), 0);
  EXPECT_EQ(api.Helper()->Directory().ToString(), home_);
  // A relative directory is taken from the working directory of construction.
  ServerHelperApi relative(&e);
  // Neither "sub" nor "sub/dir" exists yet, so this covers creating both levels as well as making
  // the stored path absolute.
  relative.SetDirectory("sub/dir", &e);
  EXPECT_EQ(relative.Exists(&ui, &e), 0);
  EXPECT_EQ(relative.Helper()->Directory().ToString(), home_ + "/sub/dir");
  EXPECT_TRUE(Exists(home_ + "/sub/dir"));
}

TEST_F(PersonalTest, TheLockingCheckPassesAndCleansUp) {
  Error e;
  ServerHelperApi api(&e);
  // The directory is set on the helper itself and CheckFileLocking is called alone, without the
  // rest of Exists. A result of 0 means that locking works.
  api.Helper()->Directory().Set(home_.c_str());
  EXPECT_EQ(api.Helper()->CheckFileLocking(&e), 0);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_FALSE(Exists(home_ + "/db.check"));
}

}  // namespace
}  // namespace client::testing

namespace client::testing {
namespace {

// The record is handed to OutputStat directly, so no server has to run. For unicode the presence
// of the field counts, as its value is empty in the row that expects 1. allowFetch stays -1 when
// absent, becomes 0 for "1" and 1 for "2" or "3".
TEST_F(PersonalTest, TheInfoRecordSetsTheModesAndTheCaseFlag) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> record;
    int unicode, security, allowFetch;
    const char* caseFlag;
  } cases[] = {
      {"nothing", {}, 0, 0, -1, "-C0"},
      {"sensitive", {{"caseHandling", "sensitive"}, {"allowFetch", "2"}}, 0, 0, 1, "-C0"},
      {"insensitive, unicode", {{"caseHandling", "insensitive"}, {"unicode", ""}}, 1, 0, -1, "-C1"},
      {"hybrid, security", {{"caseHandling", "hybrid"}, {"security", "3"}}, 0, 1, -1, "-C2"},
      {"another handling leaves the flag",
       {{"caseHandling", "odd"}, {"allowFetch", "1"}},
       0,
       0,
       0,
       "-C9"},
      {"allowFetch 3", {{"allowFetch", "3"}}, 0, 0, 1, "-C0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    ServerHelperApi api(&e);
    ServerHelper* h = api.Helper();
    // "-C9" is a marker that no row's handling produces, which separates a flag left alone ("odd")
    // from one reset to "-C0" (no caseHandling at all). It is set on the helper because
    // SetCaseFlag would refuse 9.
    h->CaseFlag().Set("-C9");
    StrBufDict record;
    for (const auto& [n, v] : c.record) record.Store(StrPtr(n), v);
    h->SetCurrentCommand("info");
    h->OutputStat(&record);
    EXPECT_EQ(h->Unicode(), c.unicode);
    EXPECT_EQ(h->Security(), c.security);
    EXPECT_EQ(h->AllowFetch(), c.allowFetch);
    EXPECT_EQ(h->CaseFlag().ToString(), c.caseFlag);
  }
}

// Both the running command and the text decide. The expired-session text counts under "login-s"
// but not under "fetch", and an unrelated text under "login-s" does not count either. Each row
// builds a new helper, so counts do not add up across rows.
TEST_F(PersonalTest, LoginTextsAreCountedOnlyWhileAskingTheRemote) {
  struct Case {
    const char* command;
    const char* text;
    int counted;
  } cases[] = {
      {"remotes", "Quorvale password (Z7PASSWD) invalid or unset.", 1},
      {"login-s", "Your session has expired, please login again.", 1},
      {"login-s", "Something else failed.", 0},
      {"fetch", "Your session has expired, please login again.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.text);
    Error e;
    ServerHelperApi api(&e);
    ServerHelper* h = api.Helper();
    h->SetCurrentCommand(c.command);
    h->OutputError(c.text);
    EXPECT_EQ(h->LoginNeeded(), c.counted);
  }
}

TEST_F(PersonalTest, ProgressIsAConsoleLineUnlessAUserIsWrapped) {
  ClientUserProgress console;
  EXPECT_EQ(console.ProgressIndicator(), 1);
  // The caller owns what CreateProgress returns, and the line stays taken for as long as that
  // object lives.
  std::unique_ptr<ClientProgress> first(console.CreateProgress(0));
  ASSERT_NE(first, nullptr);
  // One line at a time.
  EXPECT_EQ(std::unique_ptr<ClientProgress>(console.CreateProgress(0)), nullptr);
  // The console's line is released before the helper asks for one, so the last check does not
  // depend on whether the limit is shared between objects.
  first.reset();
  Error e;
  ServerHelperApi api(&e);
  EXPECT_EQ(api.Helper()->ProgressIndicator(), 1);
  std::unique_ptr<ClientProgress> line(api.Helper()->CreateProgress(0));
  EXPECT_NE(line, nullptr);
}

}  // namespace
}  // namespace client::testing
