// Tests of the extension search path and of script discovery on a temporary tree: which names count
// as scripts, the order entries and climbing give, absolute entries, and the files that are never
// loaded because someone else could have written them.
#include "client/api/clientscript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api/extensionhost.h"
#include "client/testing/fake_client_script.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messagelog.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::FakeClientScript;

// The host view discovery reads: a working directory and fresh settings.
class TreeHost : public ExtensionHost {
 public:
  explicit TreeHost(std::string cwd) : cwd_(cwd.c_str()) {}
  const StrPtr& GetPort() override { return empty_; }
  const StrPtr& GetLanguage() override { return empty_; }
  const StrPtr& GetHost() override { return empty_; }
  const StrPtr& GetUser() override { return empty_; }
  const StrPtr& GetVersion() override { return empty_; }
  const StrPtr& GetCharset() override { return empty_; }
  const StrPtr& GetClient() override { return empty_; }
  const StrPtr& GetCwd() override { return cwd_; }
  EnvSettings* GetEnviro() override { return &enviro_; }
  int GetArgc() override { return 0; }
  const StrPtr* GetArgv(int) override { return nullptr; }
  const StrPtr& GetPassword() override { return empty_; }
  const StrPtr* ReceivedZeroSync() override { return nullptr; }

 private:
  StrBuf cwd_, empty_;
  EnvSettings enviro_;
};

std::vector<std::string> Entries(const ClientScript& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.SearchPath().Size(); ++i) out.push_back(s.SearchPath().At(i)->ToString());
  return out;
}

class ClientScriptTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    SetEnv("Z7EXTENSIONS", std::nullopt);
    log_ = Path("error.log");
    MessageLog::SetLogFile(log_.c_str(), false);
  }
  void TearDown() override {
    MessageLog::Reset();
    IsolatedSettingsTest::TearDown();
  }

  // A directory below the test's own (mode 0700) and files in it.
  std::string Dir(const std::string& relative) {
    std::string path = Path(relative);
    std::string partial;
    for (size_t i = 0; i <= relative.size(); ++i) {
      if (i == relative.size() || relative[i] == '/') mkdir(Path(partial).c_str(), 0700);
      if (i < relative.size()) partial += relative[i];
    }
    return path;
  }
  std::string File(const std::string& relative, mode_t mode = 0600) {
    std::string path = Path(relative);
    support::testing::WriteText(path, "-- script\n");
    chmod(path.c_str(), mode);
    return path;
  }
  std::vector<std::string> Find(const std::string& cwd, const std::string& searchPath, bool climb) {
    TreeHost host(cwd);
    FakeClientScript scripts(&host);
    scripts.ParseSearchPath(StrPtr(searchPath.c_str()));
    Error e;
    e.Set(MsgScript::InternalError).AddTextArg("left over");
    std::vector<ScriptEntry> found = scripts.FindScripts(host.GetCwd(), climb, &e);
    EXPECT_FALSE(e.Test()) << "discovery reports nothing";
    std::vector<std::string> out;
    for (const ScriptEntry& s : found) {
      EXPECT_EQ(s.kind, ClientScript::kLua53);
      out.push_back(s.path.ToString().substr(Path("").size()));
    }
    return out;
  }
  std::string Log() { return support::testing::ReadText(log_); }

  std::string log_;
};

TEST_F(ClientScriptTest, ParseSearchPathTrimsPiecesButKeepsTheLastOne) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"a,,b", {"a", "b"}},
      {" a , b ", {"a", "b "}},
      {"corp, ", {"corp", ""}},
      {"corp,", {"corp"}},
      {" lone ", {" lone "}},
      {",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TreeHost host(Path(""));
    FakeClientScript scripts(&host);
    scripts.ParseSearchPath(StrPtr(c.text));
    EXPECT_EQ(Entries(scripts), c.entries);
    EXPECT_EQ(scripts.HasSearchPaths(), !c.entries.empty());
  }
}

TEST_F(ClientScriptTest, SearchPathComesFromTheSettingAndAnEmptyOneGivesNone) {
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"corp,site", {"corp", "site"}},
  };
  for (const auto& [value, entries] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    SetEnv("Z7EXTENSIONS", value);
    TreeHost host(Path(""));
    FakeClientScript scripts(&host);
    EXPECT_EQ(Entries(scripts), entries);
  }
}

TEST_F(ClientScriptTest, ScriptTypeWantsTheLastTwoPartsExactly) {
  const std::pair<const char*, int> cases[] = {
      {"corp.53.lua", 1},   {"/x/y.z/corp.site.53.lua", 1},
      {"corp.lua", 0},      {"corp.54.lua", 0},
      {"corp.53.LUA", 0},   {"corp.5 3.lua", 0},
      {"corp.53.lua ", 0},  {"corp.53.lua.bak", 0},
      {"corp.53.lua\n", 0}, {"lua", 0},
      {"/dir.53.lua/x", 0}, {"corp.053.lua", 0},
  };
  for (const auto& [path, kind] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ClientScript::ScriptType(StrPtr(path)), kind);
  }
}

TEST_F(ClientScriptTest, DiscoveryOrderClimbingAndAbsoluteEntries) {
  Dir("root/ws/sub");
  File("root/ws/sub/corp.b.53.lua");
  File("root/ws/sub/corp.a.53.lua");
  File("root/ws/sub/corp.lua");      // not a script name
  File("root/ws/sub/other.53.lua");  // another prefix
  File("root/ws/corp.up.53.lua");
  File("root/corp.top.53.lua");
  File("root/site.53.lua");
  Dir("root/ws/sub/corp.dir.53.lua");  // a directory cannot be opened as a file
  const std::string cwd = Path("root/ws/sub");
  struct Case {
    std::string searchPath;
    bool climb;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      // The working directory's files first, sorted, then each parent's.
      {"corp",
       true,
       {"root/ws/sub/corp.a.53.lua", "root/ws/sub/corp.b.53.lua", "root/ws/corp.up.53.lua",
        "root/corp.top.53.lua"}},
      {"corp", false, {"root/ws/sub/corp.a.53.lua", "root/ws/sub/corp.b.53.lua"}},
      // Entries in order; an empty entry matches every script name.
      {"other,corp",
       false,
       {"root/ws/sub/other.53.lua", "root/ws/sub/corp.a.53.lua", "root/ws/sub/corp.b.53.lua"}},
      {"corp, ",
       false,
       {"root/ws/sub/corp.a.53.lua", "root/ws/sub/corp.b.53.lua", "root/ws/sub/corp.a.53.lua",
        "root/ws/sub/corp.b.53.lua", "root/ws/sub/other.53.lua"}},
      // A relative entry with a separator matches no listed name.
      {"sub/corp", true, {}},
      // Absolute: the parent is searched for names beginning with the last component, never
      // climbing; with a trailing separator nothing.
      {Path("root/site"), true, {"root/site.53.lua"}},
      {Path("root/ws/corp"), true, {"root/ws/corp.up.53.lua"}},
      {Path("root/ws/corp/"), true, {}},
      {Path("root/ws") + "/", true, {}},
      // A directory that cannot be listed ends the entry's scan (no climbing past it).
      {Path("root/missing/corp"), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searchPath + (c.climb ? " climbing" : ""));
    EXPECT_EQ(Find(cwd, c.searchPath, c.climb), c.found);
  }
  // A missing working directory ends the scan at once, parents and all.
  EXPECT_EQ(Find(Path("root/ws/gone"), "corp", true), std::vector<std::string>{});
  EXPECT_EQ(Log(), "") << "nothing here was skipped for safety";
}

TEST_F(ClientScriptTest, ScriptsOthersCouldHaveWrittenAreSkippedAndLogged) {
  Dir("ws/open");
  File("ws/corp.a.53.lua");
  File("ws/corp.b.53.lua", 0620);  // group-writable
  File("ws/corp.c.53.lua", 0602);  // world-writable
  File("ws/corp.d.53.lua", 0644);  // readable by all: fine
  File("ws/open/corp.e.53.lua");
  chmod(Path("ws/open").c_str(), 0777);
  File("ws/open/corp.lua", 0600);
  std::vector<std::string> expected = {"ws/corp.a.53.lua", "ws/corp.d.53.lua"};
  if (geteuid() == 0) {
    File("ws/corp.f.53.lua");
    ASSERT_EQ(chown(Path("ws/corp.f.53.lua").c_str(), 4242, 4242), 0);
  }
  EXPECT_EQ(Find(Path("ws"), "corp", false), expected);
  EXPECT_EQ(Find(Path("ws/open"), "corp", false), std::vector<std::string>{});
  const std::string log = Log();
  for (const char* skipped : {"ws/corp.b.53.lua", "ws/corp.c.53.lua", "ws/open/corp.e.53.lua"})
    EXPECT_NE(log.find(Path(skipped) + "'"), std::string::npos) << skipped << "\n" << log;
  if (geteuid() == 0) {
    EXPECT_NE(log.find(Path("ws/corp.f.53.lua") + "'"), std::string::npos) << log;
  }
  // Only script names are judged: the plain file in the open directory is not mentioned.
  EXPECT_EQ(log.find("open/corp.lua"), std::string::npos) << log;
}

TEST_F(ClientScriptTest, AnUnreadableScriptDoesNotStopTheOthers) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Dir("ws");
  File("ws/corp.a.53.lua");
  File("ws/corp.b.53.lua", 0200);
  File("ws/corp.c.53.lua");
  EXPECT_EQ(Find(Path("ws"), "corp", false),
            (std::vector<std::string>{"ws/corp.a.53.lua", "ws/corp.c.53.lua"}));
}

}  // namespace
