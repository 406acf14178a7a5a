// Initialising a personal server against the stand-in server program: the files written, the
// command lines run, the commands sent, and what a failed attempt leaves behind.
#include <gtest/gtest.h>

#include "client/personal/testing/personal_fixture.h"

namespace client::testing {
namespace {

using support::testing::Exists;
using support::testing::ReadText;
using support::testing::WriteText;

TEST_F(PersonalTest, InitWritesConfigurationStartsServerAndCreatesSpecAndStream) {
  std::string dir = Path("srv");
  auto api = Local(dir);
  client::testing::RecordingUser ui;
  Error e;
  ASSERT_EQ(api->Exists(&ui, &e), 0) << e.FmtText().ToString();
  ASSERT_EQ(api->InitLocalServer(&ui, &e), 0) << e.FmtText().ToString();
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  // The port line keeps $configdir unexpanded; it is replaced when the file is read, as the serve
  // entries below show with the full path.
  EXPECT_EQ(ReadText(dir + "/z7config.txt"),
            "Z7IGNORE=z7ignore.txt\n"
            "Z7CHARSET=none\n"
            "Z7INITROOT=$configdir\n"
            "Z7USER=bob\n"
            "Z7PORT=rsh:z7d -i -J off -r \"$configdir/.z7root\"\n"
            "Z7CLIENT=bob-ws\n");
  EXPECT_EQ(ReadText(dir + "/.z7root/server.id"), "bob-ws\n");
  std::vector<nlohmann::json> created = LogOf("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["args"],
            nlohmann::json({"-r", dir + "/.z7root", "-xnn", "-u", "bob", "-C0", "-q", "-Joff"}));
  // Without a depot map there are no switch arguments, so CreateServerSpec falls back to a plain
  // switch -i for the first stream.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"server -i", "switch -i"}));
  EXPECT_EQ(InputOf("server"),
            "\nServerID: bob-ws\nType: server\nServices: local\nDescription:\n"
            "\tDVCS local personal repo\n");
  for (const nlohmann::json& serve : LogOf("serve"))
    EXPECT_EQ(serve["args"], nlohmann::json({"-i", "-J", "off", "-r", dir + "/.z7root"}));
  EXPECT_EQ(ReadText(dir + "/z7ignore.txt"),
            "z7config.txt\nz7ignore.txt\n.svn\n.git\n.DS_Store\n.z7root\n*.swp\n");
  // Initialisation must not leave the process in another working directory, or relative paths used
  // by the caller afterwards would point elsewhere.
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), home_);
}

// The configuration lines for user bob, client ws, Unicode off.
std::string ConfigLines(const char* charset = "none", const char* user = "bob") {
  // The order is the one in which WriteConfigFile appends its lines. The server root stays
  // relative to $configdir, so one text fits every test directory.
  return std::string("Z7IGNORE=z7ignore.txt\nZ7CHARSET=") + charset +
         "\nZ7INITROOT=$configdir\nZ7USER=" + user +
         "\nZ7PORT=rsh:z7d -i -J off -r \"$configdir/.z7root\"\nZ7CLIENT=ws\n";
}

// WriteIgnoreFile appends these seven lines as one block or not at all. They include the
// configuration file, the ignore file itself and the server root.
const char kIgnoreLines[] = "z7config.txt\nz7ignore.txt\n.svn\n.git\n.DS_Store\n.z7root\n*.swp\n";

TEST_F(PersonalTest, CreationWritesItsFilesFreshOrAppendedAndStartsTheServerOnce) {
  struct Case {
    const char* name;
    const char* user;
    // 0 gives charset none and the flag -xnn. 1 gives auto and -xn, or -xne when escaping changes
    // the user name: bob.s is passed as bob%2Es, while the configuration file keeps bob.s.
    int unicode;
    // An empty string is not the same as null: the file then exists with size 0 and is filled
    // instead of made.
    const char* oldConfig;               // null: none
    const char* oldIgnore;               // null: none
    std::vector<std::string> startArgs;  // after "-r" and the root
    std::string config;
    // A file that already has a .z7root line is expected back unchanged, since WriteIgnoreFile
    // returns as soon as it finds that line.
    std::string ignore;
  } cases[] = {
      {"fresh, Unicode off",
       "bob",
       0,
       nullptr,
       nullptr,
       {"-xnn", "-u", "bob", "-C0", "-q", "-Joff"},
       ConfigLines(),
       kIgnoreLines},
      {"appended to",
       "bob",
       0,
       "Z7EDITOR=vi\n",
       "*.o\n",
       {"-xnn", "-u", "bob", "-C0", "-q", "-Joff"},
       "Z7EDITOR=vi\n" + ConfigLines(),
       std::string("*.o\n") + kIgnoreLines},
      {"an empty configuration file is filled",
       "bob",
       0,
       "",
       nullptr,
       {"-xnn", "-u", "bob", "-C0", "-q", "-Joff"},
       ConfigLines(),
       kIgnoreLines},
      {"ignore file already lists the root",
       "bob",
       0,
       nullptr,
       "*.o\n.z7root\n",
       {"-xnn", "-u", "bob", "-C0", "-q", "-Joff"},
       ConfigLines(),
       "*.o\n.z7root\n"},
      {"Unicode on",
       "bob",
       1,
       nullptr,
       nullptr,
       {"-xn", "-u", "bob", "-C0", "-q", "-Joff"},
       ConfigLines("auto"),
       kIgnoreLines},
      {"Unicode on, a name that escapes",
       "bob.s",
       1,
       nullptr,
       nullptr,
       {"-xne", "-u", "bob%2Es", "-C0", "-q", "-Joff"},
       ConfigLines("auto", "bob.s"),
       kIgnoreLines},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Path("srv" + std::to_string(n++));
    // Made here because the old files have to be in place before the helper looks at the
    // directory.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (c.oldConfig) WriteText(dir + "/z7config.txt", c.oldConfig);
    if (c.oldIgnore) WriteText(dir + "/z7ignore.txt", c.oldIgnore);
    // The log would otherwise still hold the earlier cases, and the check for exactly one create
    // entry would fail from the second case on.
    std::remove(Path("z7d.log").c_str());
    auto api = Local(dir, c.user, "ws");
    api->SetUnicode(c.unicode);
    client::testing::RecordingUser ui;
    Error e;
    ASSERT_EQ(api->Exists(&ui, &e), 0);
    EXPECT_EQ(api->InitLocalServer(&ui, &e), 0) << e.FmtText().ToString();
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    EXPECT_EQ(ReadText(dir + "/z7config.txt"), c.config);
    EXPECT_EQ(ReadText(dir + "/z7ignore.txt"), c.ignore);
    EXPECT_EQ(ReadText(dir + "/.z7root/server.id"), "ws\n");
    std::vector<nlohmann::json> created = LogOf("create");
    ASSERT_EQ(created.size(), 1u);
    // The root differs for each case, so the first two arguments are added here and the table
    // holds only the rest.
    std::vector<std::string> args = {"-r", dir + "/.z7root"};
    args.insert(args.end(), c.startArgs.begin(), c.startArgs.end());
    EXPECT_EQ(created[0]["args"], nlohmann::json(args));
    // The server program is started in the caller's working directory, not in the new server's; it
    // learns the root from -r alone.
    EXPECT_EQ(created[0]["cwd"], home_);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"server -i", "switch -i"}));
    EXPECT_EQ(InputOf("server"),
              "\nServerID: ws\nType: server\nServices: local\nDescription:\n"
              "\tDVCS local personal repo\n");
    // Once per helper.
    EXPECT_EQ(api->InitLocalServer(&ui, &e), 0);
    // The second call found kInitDone and returned 0 at once, so no other server was created.
    EXPECT_EQ(LogOf("create").size(), 1u);
  }
}

TEST_F(PersonalTest, ServerOutputIsPassedOnAsAMessage) {
  // StartServer trims blanks and line ends on both sides before it passes the output on, and sends
  // no message when nothing remains.
  SetEnv("Z7D_PRINT", "  Server created in the root.  ");
  auto api = Local(Path("srv"));
  client::testing::RecordingUser ui;
  Error e;
  ASSERT_EQ(api->Exists(&ui, &e), 0);
  ASSERT_EQ(api->InitLocalServer(&ui, &e), 0) << e.FmtText().ToString();
  EXPECT_EQ(ui.lines, (std::vector<std::string>{"message: Server created in the root."}));
}

// The cases cover the ways UndoInit restores the configuration file. A file that was missing is
// deleted, an empty one is cut to 0, and "Z7EDITOR=vi\nZ7HOST=h\n" is cut back to its 21 bytes,
// which removes just the appended lines.
TEST_F(PersonalTest, AFailedInitialisationLeavesTheDirectoryAsItWas) {
  const std::string kFailed =
      "\nz7d server failed to initialize.  A 2015.1 or later z7d server\nmust be in your path "
      "and runable.";
  struct Case {
    const char* name;
    // The last case exits with 0, so creation succeeds and the failure comes later, from switch,
    // when the root and its server.id already exist.
    const char* exitCode;
    const char* scenario;
    const char* oldConfig;  // null: none
    std::string error;
  } cases[] = {
      {"the server cannot be created", "3", "personal", nullptr, kFailed},
      {"the server cannot be created, configuration appended to", "3", "personal",
       "Z7EDITOR=vi\nZ7HOST=h\n", kFailed},
      {"the server cannot be created, empty configuration", "1", "personal", "", kFailed},
      {"the first stream cannot be made", "0", "personal-switch-fails", "Z7EDITOR=vi\n",
       "Stream cannot be made."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for each case, as a value left from the one before would change where
    // this one fails.
    SetEnv("Z7D_EXIT", c.exitCode);
    SetEnv("Z7D_SCENARIO", c.scenario);
    std::string dir = Path("srv" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (c.oldConfig) WriteText(dir + "/z7config.txt", c.oldConfig);
    auto api = Local(dir, "bob", "ws");
    client::testing::RecordingUser ui;
    Error e;
    ASSERT_EQ(api->Exists(&ui, &e), 0);
    // Only non-zero is promised: a failed creation returns the program's own exit code, such as 3,
    // and a failed stream returns 1.
    EXPECT_NE(api->InitLocalServer(&ui, &e), 0);
    EXPECT_EQ(e.FmtText().ToString(), c.error);
    EXPECT_FALSE(Exists(dir + "/.z7root"));
    // The ignore file is written last, after the spec and the stream, so a failure in either
    // leaves none to undo.
    EXPECT_FALSE(Exists(dir + "/z7ignore.txt"));
    if (c.oldConfig) {
      EXPECT_EQ(ReadText(dir + "/z7config.txt"), c.oldConfig);
    } else {
      EXPECT_FALSE(Exists(dir + "/z7config.txt"));
    }
    // Not tried again by the same helper.
    EXPECT_EQ(api->Helper()->State() & ServerHelper::kInitFailed, ServerHelper::kInitFailed);
  }
}

TEST_F(PersonalTest, AFailureNeverRemovesAServerRootThatWasThere) {
  // Without the directory test first, an existing server is not seen; its files must survive.
  SetEnv("Z7D_EXIT", "2");
  std::string dir = Path("srv");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/.z7root").c_str(), 0700), 0);
  WriteText(dir + "/.z7root/db.data", "precious");
  auto api = Local(dir);
  // Exists is skipped, so the directory is filled in by hand; the paths of the configuration file
  // and the root are built from it.
  api->Helper()->Directory().Set(dir.c_str());
  client::testing::RecordingUser ui;
  Error e;
  EXPECT_NE(api->InitLocalServer(&ui, &e), 0);
  // StartServer looks for the root before making any directories and notes that it did not make
  // this one, so UndoInit leaves the tree alone.
  EXPECT_EQ(ReadText(dir + "/.z7root/db.data"), "precious");
  // The configuration file is undone separately from the root: this call made it, so it goes even
  // though the root stays.
  EXPECT_FALSE(Exists(dir + "/z7config.txt"));
}

// WriteConfigFile checks the user, the client and the directory before it opens a file. Otherwise
// "bob\nZ7PORT=evil:1" would put a second Z7PORT line into the configuration.
TEST_F(PersonalTest, ValuesThatWouldAddConfigurationLinesAreRefusedBeforeWriting) {
  struct Case {
    const char* name;
    std::string dir;
    const char* user;
    const char* client;
    // Empty for the directory case, whose text contains the full path and is put together in the
    // loop.
    std::string error;
  } cases[] = {
      {"user with a line feed", "u", "bob\nZ7PORT=evil:1", "ws",
       "The user name 'bob\nZ7PORT=evil:1' holds a line break or NUL character; it cannot go "
       "into a configuration file."},
      {"client with a carriage return", "c", "bob", "ws\rZ7PORT=evil:1",
       "The client name 'ws\rZ7PORT=evil:1' holds a line break or NUL character; it cannot go "
       "into a configuration file."},
      {"directory with a double quote", "q\"x", "bob", "ws", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Path(c.dir);
    auto api = Local(dir, c.user, c.client);
    client::testing::RecordingUser ui;
    Error e;
    // The directory test accepts all three values; the refusal belongs to initialisation.
    ASSERT_EQ(api->Exists(&ui, &e), 0);
    EXPECT_NE(api->InitLocalServer(&ui, &e), 0);
    std::string error = c.error.empty() ? "The directory '" + dir +
                                              "' holds a double quote, which the server address "
                                              "in the configuration file cannot carry."
                                        : c.error;
    EXPECT_EQ(e.FmtText().ToString(), error);
    EXPECT_FALSE(Exists(dir + "/z7config.txt"));
    EXPECT_FALSE(Exists(dir + "/.z7root"));
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(PersonalTest, CaseFlagAndUnicodeMustBeSetBeforeCreation) {
  // With 0 neither value is set, and the case flag is reported because it is checked first. With 1
  // the case flag is given, so the check goes on to Unicode.
  for (int unset : {0, 1}) {
    SCOPED_TRACE(unset);
    std::string dir = Path("srv" + std::to_string(unset));
    Error e;
    // Built directly, because helpers from Local can initialise without a test setting either
    // value.
    ServerHelperApi api(&e);
    api.SetDirectory(dir.c_str(), &e);
    api.SetUser("bob");
    if (unset == 1) api.SetCaseFlag("1", &e);
    client::testing::RecordingUser ui;
    ASSERT_EQ(api.Exists(&ui, &e), 0);
    EXPECT_NE(api.InitLocalServer(&ui, &e), 0);
    EXPECT_EQ(e.FmtText().ToString(),
              unset == 0 ? "CaseFlag must be set to -C0 or -C1" : "Unicode must be set to 0 or 1");
    // Both checks come before WriteConfigFile, so there is nothing to undo.
    EXPECT_FALSE(Exists(dir + "/z7config.txt"));
  }
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace client::testing
