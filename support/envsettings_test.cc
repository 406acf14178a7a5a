// Settings: the order of the seven sources, configuration files found upwards, "$configdir" and
// "$home", tunable lines, storing into the environment file and the registry, and the stored
// password that is never kept in the clear.
#include "support/envsettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/protect.h"
#include "platform/registry.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/messages/msgsettings.h"
#include "support/settings_test_util.h"
#include "support/tunables.h"

// Every umask call of this test binary comes here first and is counted, then goes to the system.
std::atomic<int> g_umask_calls{0};
extern "C" mode_t umask(mode_t mask) noexcept {
  g_umask_calls.fetch_add(1);
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace {

using platform::registry::Hive;
using settings_test::Exists;
using settings_test::ReadText;
using settings_test::RunInChild;
using settings_test::WriteText;

constexpr char kServicePath[] = "SYSTEM\\CurrentControlSet\\Services\\z7svc\\Parameters";

void StoreRaw(Hive hive, const char* keyPath, const std::string& name, const std::string& value) {
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::OpenKey(hive, keyPath, true, &key), 0);
  ASSERT_EQ(key.Set(name, value), 0);
}

std::string KeyFile(const std::string& registryRoot, const char* hiveName) {
  return registryRoot + "/" + hiveName + "/" +
         platform::registry::KeyFileName(EnvSettings::kRegistryPath);
}

// Clears the process-wide service name a test set, whatever the test's outcome.
struct ServiceNameReset {
  ~ServiceNameReset() { EnvSettings().UseService(nullptr, false); }
};

class EnvSettingsTest : public settings_test::IsolatedSettingsTest {
 protected:
  std::string UserKeyFile() const { return KeyFile(Path("registry"), "user"); }
  std::string MachineKeyFile() const { return KeyFile(Path("registry"), "machine"); }
};

// The same name in any combination of the seven sources: the best one present wins, and with a
// service in use no environment file is read at all.
TEST_F(EnvSettingsTest, LookupOrderOverEveryCombinationOfSources) {
  const char* const kValues[] = {"program", "config",  "service",   "environment",
                                 "envfile", "userkey", "machinekey"};
  for (int mask = 0; mask < 128; ++mask) {
    SCOPED_TRACE("sources present: mask " + std::to_string(mask));
    platform::testing::TempDir row;
    ServiceNameReset reset;
    platform::testing::ScopedEnv registry("Z7REGISTRY", row / "registry");
    platform::testing::ScopedEnv config("Z7CONFIG", "z7cfg-order.txt");
    platform::testing::ScopedEnv enviro("Z7ENVIRO", row / "enviro.txt");
    platform::testing::ScopedEnv environment(
        "Z7CLIENT", mask & (1 << 3) ? std::optional<std::string>(kValues[3]) : std::nullopt);
    ASSERT_EQ(mkdir((row / "ws").c_str(), 0755), 0);
    if (mask & (1 << 1)) WriteText(row / "ws/z7cfg-order.txt", "Z7CLIENT=config\n");
    if (mask & (1 << 2)) StoreRaw(Hive::kMachine, kServicePath, "Z7CLIENT", kValues[2]);
    if (mask & (1 << 4)) WriteText(row / "enviro.txt", "Z7CLIENT=envfile\n");
    if (mask & (1 << 5)) StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7CLIENT", kValues[5]);
    if (mask & (1 << 6))
      StoreRaw(Hive::kMachine, EnvSettings::kRegistryPath, "Z7CLIENT", kValues[6]);

    EnvSettings settings;
    if (mask & (1 << 2)) {
      ASSERT_EQ(settings.UseService("z7svc", true), 1);
    }
    settings.LoadConfig(StrPtr((row / "ws").c_str()));
    if (mask & 1) settings.Override("Z7CLIENT", kValues[0]);

    int want = SRC_UNSET;
    for (int s = 0; s < 7; ++s) {
      if (!(mask & (1 << s))) continue;
      if (s == SRC_ENVIRO_FILE && (mask & (1 << SRC_SERVICE))) continue;
      want = s;
      break;
    }
    const EnvSetting* entry = settings.Lookup("Z7CLIENT");
    EXPECT_EQ(entry->source, want);
    EXPECT_EQ(entry->value.ToString(), want == SRC_UNSET ? "" : kValues[want]);
    const char* got = settings.Get("Z7CLIENT");
    EXPECT_EQ(got ? std::string(got) : "(none)", want == SRC_UNSET ? "(none)" : kValues[want]);
    EXPECT_EQ(settings.FromRegistry("Z7CLIENT"),
              want == SRC_SERVICE || want == SRC_USER_REGISTRY || want == SRC_MACHINE_REGISTRY);
    EXPECT_EQ(entry->originFile.ToString(), want == SRC_CONFIG        ? row / "ws/z7cfg-order.txt"
                                            : want == SRC_ENVIRO_FILE ? row / "enviro.txt"
                                                                      : "");
  }
}

TEST_F(EnvSettingsTest, ConfigurationFilesAreFoundFromTheDirectoryUpwards) {
  SetEnv("Z7CONFIG", "z7cfg-up.txt");
  const std::string a = Path("a"), b = a + "/b", c = b + "/c";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
  WriteText(c + "/z7cfg-up.txt", "Z7USER=inner\n# a comment=with an equals sign\nZ7USER=later\n");
  // Neither a directory nor a FIFO of that name counts as a file (and the FIFO must not block).
  ASSERT_EQ(mkdir((b + "/z7cfg-up.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_.path() + "/z7cfg-up.txt").c_str(), 0600), 0);
  SetEnv("Z7HOST", "from-environment");
  WriteText(a + "/z7cfg-up.txt", "Z7USER=outer\nZ7CLIENT=outer-client\r\nZ7HOST=config-host\n");

  EnvSettings settings;
  settings.Override("Z7PORT", "program");
  settings.LoadConfig(StrPtr(c.c_str()));
  EXPECT_STREQ(settings.Get("Z7USER"), "inner");
  EXPECT_EQ(settings.Lookup("Z7USER")->originFile.ToString(), c + "/z7cfg-up.txt");
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "outer-client");
  EXPECT_EQ(settings.Lookup("Z7CLIENT")->originFile.ToString(), a + "/z7cfg-up.txt");
  EXPECT_STREQ(settings.Get("Z7HOST"), "config-host");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  EXPECT_STREQ(settings.ConfigFile(), (a + "/z7cfg-up.txt").c_str());
  ASSERT_EQ(settings.ConfigFiles().Size(), 2);
  EXPECT_EQ(settings.ConfigFiles().At(0)->ToString(), c + "/z7cfg-up.txt");
  EXPECT_EQ(settings.ConfigFiles().At(1)->ToString(), a + "/z7cfg-up.txt");
  EXPECT_EQ(settings.ConfigLoadCount(), 1u);

  // A load from elsewhere forgets what the last one found; program values stay.
  settings.LoadConfig(StrPtr(b.c_str()));
  EXPECT_STREQ(settings.Get("Z7USER"), "outer");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  EXPECT_EQ(settings.ConfigFiles().Size(), 1);
  EXPECT_EQ(settings.ConfigLoadCount(), 2u);
}

TEST_F(EnvSettingsTest, WithoutZ7ConfigLoadingChangesNothing) {
  SetEnv("Z7CONFIG", std::nullopt);
  WriteText(Path("z7config.txt"), "Z7USER=never\n");
  EnvSettings settings;
  settings.LoadConfig(StrPtr(dir_.path().c_str()));
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
  EXPECT_STREQ(settings.ConfigFile(), "noconfig");
  // The marker is kept as the path.
  EXPECT_STREQ(settings.ConfigFile(), "noconfig");
  EXPECT_EQ(settings.ConfigLoadCount(), 1u);
}

TEST_F(EnvSettingsTest, AbsoluteConfigNameIsReadOnce) {
  WriteText(Path("z7config.txt"), "Z7USER=absolute\n");
  EnvSettings settings;
  settings.LoadConfig(StrPtr(Path("home").c_str()));
  EXPECT_STREQ(settings.Get("Z7USER"), "absolute");
  EXPECT_EQ(settings.ConfigFiles().Size(), 1);
}

TEST_F(EnvSettingsTest, ConfigDirIsTheDirectoryOfTheFileBeingRead) {
  SetEnv("Z7CONFIG", "z7cfg-dir.txt");
  const std::string ws = Path("ws");
  ASSERT_EQ(mkdir(ws.c_str(), 0755), 0);
  WriteText(ws + "/z7cfg-dir.txt", "Z7CLIENT=$configdir/ws\nZ7ROOT=$configdir:$configdir\n");
  WriteText(Path("z7enviro.txt"), "Z7HOST=$configdir/env\n");
  EnvSettings settings;
  settings.LoadConfig(StrPtr(ws.c_str()));
  EXPECT_STREQ(settings.Get("Z7CLIENT"), (ws + "/ws").c_str());
  EXPECT_STREQ(settings.Get("Z7ROOT"), (ws + ":" + ws).c_str());
  // The environment file is read before the first configuration file is known...
  EXPECT_STREQ(settings.Get("Z7HOST"), "$configdir/env");
  // ...and on the next load it refers to the file the last load found.
  settings.LoadConfig(StrPtr(ws.c_str()));
  EXPECT_STREQ(settings.Get("Z7HOST"), (ws + "/env").c_str());
}

TEST_F(EnvSettingsTest, HomeIsExpandedExceptInTheHomeSettingsThemselves) {
  struct Row {
    const char* home;
    const char* userprofile;
    const char* value;
    const char* want;
  };
  const Row rows[] = {
      {"/h/ann", nullptr, "$home/ws", "/h/ann/ws"},
      {"/h/ann/", nullptr, "$home/ws", "/h/ann/ws"},
      {"/h/ann", "/p/bob", "$home/ws", "/p/bob/ws"},
      {"/h/ann", nullptr, "$home$home", "/h/ann/h/ann"},
      {"/h/$home", nullptr, "[$home]", "[/h/$home]"},
      {"/", nullptr, "$home", "/"},
      {"/h/ann", nullptr, "no expansion", "no expansion"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.home) + " " + r.value);
    platform::testing::ScopedEnv home("HOME", r.home);
    platform::testing::ScopedEnv profile(
        "USERPROFILE", r.userprofile ? std::optional<std::string>(r.userprofile) : std::nullopt);
    platform::testing::ScopedEnv client("Z7CLIENT", r.value);
    EnvSettings settings;
    EXPECT_STREQ(settings.Get("Z7CLIENT"), r.want);
    EXPECT_STREQ(settings.Get("HOME"), r.home);
  }
  platform::testing::ScopedEnv home("HOME", "/h/$home");
  platform::testing::ScopedEnv profile("USERPROFILE", "/p/$home/");
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("USERPROFILE"), "/p/$home/");
  StrBuf dir;
  EXPECT_TRUE(settings.HomeDir(&dir));
  EXPECT_EQ(dir.ToString(), "/p/$home");
}

TEST_F(EnvSettingsTest, HomeFallsBackToTheAccount) {
  SetEnv("HOME", std::nullopt);
  EnvSettings settings;
  StrBuf dir;
  std::string want = settings_test::AccountHome();
  if (want.size() > 1 && want.back() == '/') want.pop_back();
  EXPECT_EQ(settings.HomeDir(&dir), !want.empty());
  EXPECT_EQ(dir.ToString(), want);
}

// Every assigning line of a settings file goes to the tunables as well. Tunables are process-wide,
// so this runs in a child.
TEST_F(EnvSettingsTest, SettingsFileLinesSetTunables) {
  WriteText(Path("z7config.txt"), "net.maxwait=60\nZ7USER=ann,rpc.delay=3\n5\n");
  EXPECT_EQ(RunInChild([&] {
              const int32_t netLevel = TunableTable::Value(kDebugNet);
              EnvSettings settings;
              settings.LoadConfig(StrPtr(dir_.path().c_str()));
              EXPECT_EQ(TunableTable::Value(kTuneNetMaxwait),
                        TunableStore::ParseValue(kTuneNetMaxwait, StrPtr("60")));
              EXPECT_STREQ(settings.Get("net.maxwait"), "60");
              EXPECT_EQ(TunableTable::Value(kTuneRpcDelay), 3);
              EXPECT_STREQ(settings.Get("Z7USER"), "ann,rpc.delay=3");
              // A line without "=" is neither a setting nor a tunable (a bare number would set
              // every debug level).
              EXPECT_EQ(TunableTable::Value(kDebugNet), netLevel);
            }),
            0);
}

TEST_F(EnvSettingsTest, EnvironmentNamesMatchByCaseModeExactFirst) {
  SetEnv("z7PoRt", "mixed");
  {
    ScopedCaseMode mode(0);
    EnvSettings settings;
    EXPECT_EQ(settings.Get("Z7PORT"), nullptr);
  }
  {
    ScopedCaseMode mode(1);
    EnvSettings settings;
    EXPECT_STREQ(settings.Get("Z7PORT"), "mixed");
    SetEnv("Z7PORT", "exact");
    EnvSettings again;
    EXPECT_STREQ(again.Get("Z7PORT"), "exact");
  }
  // A variable that exists but is empty is found (and hides the registry), yet Get says none.
  SetEnv("Z7USER", "");
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", "registry");
  EnvSettings settings;
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_ENVIRONMENT);
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
}

TEST_F(EnvSettingsTest, UnsetStaysUnsetUntilReload) {
  EnvSettings settings;
  EXPECT_EQ(settings.Lookup("Z7CLIENT")->source, SRC_UNSET);
  SetEnv("Z7CLIENT", "later");
  EXPECT_EQ(settings.Get("Z7CLIENT"), nullptr);
  settings.Reload();
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "later");
}

// The environment file is read once, when the cache is made; Reload and SetCharSet drop the cache
// (program values with it), so the next lookup reads the file again.
TEST_F(EnvSettingsTest, TheCacheLivesUntilReloadOrSetCharSet) {
  struct Row {
    const char* label;
    void (*step)(EnvSettings*);
    bool dropped;
  };
  const Row rows[] = {
      {"nothing", [](EnvSettings*) {}, false},
      {"EnsureLoaded again", [](EnvSettings* s) { s->EnsureLoaded(); }, false},
      {"Reload", [](EnvSettings* s) { s->Reload(); }, true},
      {"SetCharSet", [](EnvSettings* s) { s->SetCharSet(CharSetApi::UTF_8); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    WriteText(Path("z7enviro.txt"), "Z7USER=first\n");
    EnvSettings settings;
    settings.EnsureLoaded();
    WriteText(Path("z7enviro.txt"), "Z7USER=second\n");
    settings.Override("Z7PORT", "program");
    r.step(&settings);
    EXPECT_STREQ(settings.Get("Z7USER"), r.dropped ? "second" : "first");
    const char* port = settings.Get("Z7PORT");
    EXPECT_EQ(port ? std::string(port) : "(none)", r.dropped ? "(none)" : "program");
  }
  EnvSettings settings;
  settings.SetCharSet(CharSetApi::UTF_8);
  EXPECT_EQ(settings.CharSet(), CharSetApi::UTF_8);
  EnvSettings copy(settings);
  EXPECT_EQ(copy.CharSet(), CharSetApi::UTF_8);
}

// The reload generation tells builders of derived state (the system ignore list) to rebuild: every
// reload raises it, and so does choosing another environment file, even before anything was read.
TEST_F(EnvSettingsTest, TheReloadGenerationGrowsAtEveryReload) {
  WriteText(Path("z7enviro.txt"), "Z7USER=first\n");
  WriteText(Path("other-enviro.txt"), "Z7USER=other\n");
  struct Row {
    const char* label;
    void (*step)(EnvSettings*, const std::string& dir);
    bool grows;
  };
  const Row rows[] = {
      {"lookups", [](EnvSettings* s, const std::string&) { s->Get("Z7USER"); }, false},
      {"EnsureLoaded", [](EnvSettings* s, const std::string&) { s->EnsureLoaded(); }, false},
      {"Override", [](EnvSettings* s, const std::string&) { s->Override("Z7PORT", "program"); },
       false},
      {"Reload", [](EnvSettings* s, const std::string&) { s->Reload(); }, true},
      {"SetCharSet", [](EnvSettings* s, const std::string&) { s->SetCharSet(CharSetApi::UTF_8); },
       true},
      {"LoadConfig",
       [](EnvSettings* s, const std::string& dir) { s->LoadConfig(StrPtr(dir.c_str())); }, true},
      {"SetEnviroFile another file",
       [](EnvSettings* s, const std::string& dir) {
         s->SetEnviroFile((dir + "/other-enviro.txt").c_str());
       },
       true},
      {"SetEnviroFile the same file",
       [](EnvSettings* s, const std::string& dir) {
         s->SetEnviroFile((dir + "/z7enviro.txt").c_str());
       },
       false},
      {"SetEnviroFile back to Z7ENVIRO",
       [](EnvSettings* s, const std::string&) { s->SetEnviroFile(nullptr); }, true},
  };
  for (bool loaded : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.label) + (loaded ? ", cache made" : ", nothing read yet"));
      EnvSettings settings;
      settings.SetEnviroFile(Path("z7enviro.txt").c_str());
      if (loaded) settings.EnsureLoaded();
      const uint64_t before = settings.ConfigLoadCount();
      r.step(&settings, dir_.path());
      EXPECT_EQ(settings.ConfigLoadCount() > before, r.grows);
      EXPECT_GE(settings.ConfigLoadCount(), before);
    }
  }
  // The generation follows the file: the new file's values are what Get reads.
  EnvSettings settings;
  settings.SetEnviroFile(Path("z7enviro.txt").c_str());
  EXPECT_STREQ(settings.Get("Z7USER"), "first");
  settings.SetEnviroFile(Path("other-enviro.txt").c_str());
  EXPECT_STREQ(settings.Get("Z7USER"), "other");
}

TEST_F(EnvSettingsTest, KnownNames) {
  struct Row {
    const char* name;
    int caseMode;
    bool known;
  };
  const Row rows[] = {
      {"Z7PORT", 0, true},
      {"Z7ZEROSYNC", 0, true},
      {"Z7ALIASES", 0, true},
      {"z7port", 0, false},
      {"z7port", 1, true},
      {"Z7PORTS", 0, false},
      {"Z7_host:1666_CHARSET", 0, true},
      {"Z7__CHARSET", 0, true},
      {"z7_host:1666_CHARSET", 1, false},
      {"Z7_host:1666_charset", 1, false},
      {"Z7_CHARSET", 0, false},
      {"Z7", 0, false},
      {"", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " case mode " + std::to_string(r.caseMode));
    ScopedCaseMode mode(r.caseMode);
    EXPECT_EQ(EnvSettings::IsKnownName(r.name), r.known);
  }
}

TEST_F(EnvSettingsTest, CurrentVersionComesFromTheKernel) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::smatch m;
  const std::string release = u.release;
  ASSERT_TRUE(std::regex_search(release, m, std::regex("^([0-9]+\\.[0-9]+)")));
  EnvSettings settings;
  const EnvSetting* version = settings.Lookup("CurrentVersion");
  EXPECT_EQ(version->source, SRC_MACHINE_REGISTRY);
  EXPECT_EQ(version->value.ToString(), m[1].str());
  const EnvSetting* pack = settings.Lookup("CSDVersion");
  EXPECT_EQ(pack->source, SRC_MACHINE_REGISTRY);
  EXPECT_EQ(settings.Get("CSDVersion"), nullptr);
}

TEST_F(EnvSettingsTest, TestRegistryPathReplacesTheKeyPath) {
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", "default-path");
  StoreRaw(Hive::kUser, "software\\test\\t4", "Z7USER", "test-path");
  StoreRaw(Hive::kMachine, "software\\test\\t4", "Z7CLIENT", "machine-test-path");
  SetEnv(EnvSettings::kTestRegistryVar, "software\\test\\t4");
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("Z7USER"), "test-path");
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "machine-test-path");
}

TEST_F(EnvSettingsTest, RegistryRootIsFixedWhenTheObjectIsMade) {
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", "first-root");
  EnvSettings settings;
  platform::testing::TempDir other;
  platform::testing::ScopedEnv moved("Z7REGISTRY", other.path());
  EXPECT_STREQ(settings.Get("Z7USER"), "first-root");
  EnvSettings fresh;
  EXPECT_EQ(fresh.Get("Z7USER"), nullptr);
}

TEST_F(EnvSettingsTest, NoRegistryLookupPassesOverRegistryValuesWithoutLosingThem) {
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7_h_SYSTEMIGNORE", "registry");
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("Z7_h_SYSTEMIGNORE"), "registry");
  EXPECT_EQ(settings.GetNoRegistry("Z7_h_SYSTEMIGNORE"), nullptr);
  EXPECT_STREQ(settings.Get("Z7_h_SYSTEMIGNORE"), "registry");

  WriteText(Path("z7enviro.txt"), "Z7_f_SYSTEMIGNORE=file\n");
  SetEnv("Z7_e_SYSTEMIGNORE", "environment");
  EnvSettings other;
  EXPECT_STREQ(other.GetNoRegistry("Z7_f_SYSTEMIGNORE"), "file");
  EXPECT_STREQ(other.GetNoRegistry("Z7_e_SYSTEMIGNORE"), "environment");
  EXPECT_EQ(other.GetNoRegistry("Z7_x_SYSTEMIGNORE"), nullptr);
  EXPECT_EQ(other.Lookup("Z7_x_SYSTEMIGNORE")->source, SRC_UNSET);
  // The program's own value stands too, even where the environment has one.
  other.Override("Z7_e_SYSTEMIGNORE", "program");
  EXPECT_STREQ(other.GetNoRegistry("Z7_e_SYSTEMIGNORE"), "program");
  EXPECT_EQ(other.Lookup("Z7_e_SYSTEMIGNORE")->source, SRC_PROGRAM);
}

TEST_F(EnvSettingsTest, CopiesHaveTheirOwnCache) {
  SetEnv("Z7CONFIG", "z7cfg-copy.txt");
  WriteText(Path("z7cfg-copy.txt"), "Z7USER=config\n");
  EnvSettings settings;
  settings.LoadConfig(StrPtr(dir_.path().c_str()));
  settings.Override("Z7PORT", "program");
  EnvSettings copy(settings);
  EXPECT_STREQ(copy.Get("Z7USER"), "config");
  EXPECT_STREQ(copy.Get("Z7PORT"), "program");
  EXPECT_EQ(copy.ConfigFiles().Size(), 1);
  EXPECT_EQ(copy.ConfigLoadCount(), 1u);
  EXPECT_STREQ(copy.ConfigFile(), "noconfig");
  copy.Override("Z7PORT", "copy");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  EXPECT_STREQ(settings.ConfigFile(), Path("z7cfg-copy.txt").c_str());
}

TEST_F(EnvSettingsTest, ChoosingAnotherEnvironmentFileReadsIt) {
  WriteText(Path("a.txt"), "Z7USER=from-a\nZ7CLIENT=only-a\n");
  WriteText(Path("b.txt"), "Z7USER=from-b\n");
  WriteText(Path("z7enviro.txt"), "Z7USER=from-z7enviro\n");
  EnvSettings settings;
  settings.Override("Z7PORT", "program");
  EXPECT_STREQ(settings.Get("Z7USER"), "from-z7enviro");
  settings.SetEnviroFile(Path("a.txt").c_str());
  EXPECT_STREQ(settings.EnviroFile(), Path("a.txt").c_str());
  EXPECT_STREQ(settings.Get("Z7USER"), "from-a");
  settings.SetEnviroFile(Path("b.txt").c_str());
  EXPECT_STREQ(settings.Get("Z7USER"), "from-b");
  EXPECT_EQ(settings.Get("Z7CLIENT"), nullptr);
  settings.SetEnviroFile(nullptr);
  EXPECT_STREQ(settings.Get("Z7USER"), "from-z7enviro");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
}

// --- Storing

TEST_F(EnvSettingsTest, StoringIntoTheEnvironmentFile) {
  struct Row {
    const char* label;
    const char* before;  // null: no file
    int caseMode;
    const char* name;
    const char* value;
    const char* after;  // null: no file
    bool inRegistry;    // the setting went on to the user key
  };
  const Row rows[] = {
      {"new file", nullptr, 0, "Z7USER", "bob", "Z7USER=bob\n", false},
      {"appended", "# settings\nZ7PORT=1666\n", 0, "Z7USER", "bob",
       "# settings\nZ7PORT=1666\nZ7USER=bob\n", false},
      {"replaced, blanks trimmed", "#Z7USER=comment\nZ7USER=old  \nZ7PORT=1\n", 0, "Z7USER", "new",
       "#Z7USER=comment\nZ7USER=new\nZ7PORT=1\n", false},
      {"first line removed", "# c\nZ7USER=old\nZ7PORT=1\nZ7USER=second\n", 0, "Z7USER", "",
       "# c\nZ7PORT=1\nZ7USER=second\n", false},
      {"null value removes", "Z7USER=old\n", 0, "Z7USER", nullptr, "", false},
      {"removing what the file lacks", "Z7PORT=1\n", 0, "Z7USER", nullptr, "Z7PORT=1\n", false},
      {"removing with no file", nullptr, 0, "Z7USER", "", nullptr, false},
      {"case mode 0 keeps other spellings", "z7user=old\n", 0, "Z7USER", "new",
       "z7user=old\nZ7USER=new\n", false},
      {"case mode 1 replaces them", "z7user=old\n", 1, "Z7USER", "new", "Z7USER=new\n", false},
      {"CR LF lines", "Z7PORT=1\r\nZ7USER=a\r\n", 0, "Z7USER", "b", "Z7PORT=1\nZ7USER=b\n", false},
      {"a line break cannot add lines", "Z7PORT=1\n", 0, "Z7USER", "x\nZ7EDITOR=evil", "Z7PORT=1\n",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    platform::testing::TempDir row;
    platform::testing::ScopedEnv registry("Z7REGISTRY", row / "registry");
    platform::testing::ScopedEnv enviro("Z7ENVIRO", row / "enviro.txt");
    ScopedCaseMode mode(r.caseMode);
    if (r.before) WriteText(row / "enviro.txt", r.before);
    EnvSettings settings;
    Error e;
    settings.Set(r.name, r.value, &e);
    const bool badValue = r.value && std::string(r.value).find('\n') != std::string::npos;
    EXPECT_EQ(e.Test(), badValue) << e.FmtText().Text();
    if (r.after)
      EXPECT_EQ(ReadText(row / "enviro.txt"), r.after);
    else
      EXPECT_FALSE(Exists(row / "enviro.txt"));
    EXPECT_EQ(Exists(KeyFile(row / "registry", "user")), r.inRegistry);
    // Nothing is left beside the file: no lock, no temporary file.
    EXPECT_FALSE(Exists(row / "enviro.txt.lck"));
    std::vector<std::string> names;
    for (const auto& ent : std::filesystem::directory_iterator(row.path()))
      names.push_back(ent.path().filename().string());
    for (const std::string& n : names) EXPECT_TRUE(n == "enviro.txt" || n == "registry") << n;
    if (!r.inRegistry && r.value && *r.value) {
      const EnvSetting* entry = settings.Lookup(r.name);
      EXPECT_EQ(entry->source, SRC_ENVIRO_FILE);
      EXPECT_EQ(entry->value.ToString(), r.value);
      EnvSettings fresh;
      EXPECT_STREQ(fresh.Get(r.name), r.value);
    }
  }
}

TEST_F(EnvSettingsTest, RewritingKeepsTheFileModeAndLink) {
  const std::string real = Path("real-enviro.txt");
  WriteText(real, "Z7PORT=1\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), Path("z7enviro.txt").c_str()), 0);
  EnvSettings settings;
  Error e;
  settings.Set("Z7USER", "ann", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  struct stat st;
  ASSERT_EQ(lstat(Path("z7enviro.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(real), "Z7PORT=1\nZ7USER=ann\n");
}

TEST_F(EnvSettingsTest, StoringIntoTheRegistry) {
  SetEnv("Z7ENVIRO", std::nullopt);
  EnvSettings settings;
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_UNSET);
  Error e;
  settings.Set("Z7USER", "ann", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_NE(ReadText(UserKeyFile()).find("Z7USER=ann"), std::string::npos);
  // The unset entry is searched again.
  EXPECT_STREQ(settings.Get("Z7USER"), "ann");
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_USER_REGISTRY);
  EXPECT_TRUE(settings.FromRegistry("Z7USER"));

  settings.Set("Z7USER", "", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadText(UserKeyFile()).find("Z7USER"), std::string::npos);
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
  // Removing what is not there is no error.
  settings.Set("Z7USER", nullptr, &e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();

  // System-wide storing goes to the machine key.
  EXPECT_EQ(settings.UseService(nullptr, false), 1);
  settings.Set("Z7CLIENT", "ws", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_NE(ReadText(MachineKeyFile()).find("Z7CLIENT=ws"), std::string::npos);
  EnvSettings fresh;
  EXPECT_EQ(fresh.Lookup("Z7CLIENT")->source, SRC_MACHINE_REGISTRY);
}

TEST_F(EnvSettingsTest, AServiceKeyIsSearchedFirstAndWrittenTo) {
  ServiceNameReset reset;
  SetEnv("Z7USER", "environment");
  WriteText(Path("z7enviro.txt"), "Z7CLIENT=envfile\n");
  StoreRaw(Hive::kMachine, kServicePath, "Z7USER", "service");
  EnvSettings settings;
  EXPECT_EQ(settings.UseService("z7svc", true), 1);
  EXPECT_STREQ(EnvSettings::ServiceName(), "z7svc");
  EXPECT_EQ(settings.EnviroFile(), nullptr);
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_SERVICE);
  EXPECT_EQ(settings.Get("Z7CLIENT"), nullptr);
  Error e;
  settings.Set("Z7CLIENT", "stored", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::OpenKey(Hive::kMachine, kServicePath, false, &key), 0);
  std::string value;
  EXPECT_EQ(key.Query("Z7CLIENT", &value), 0);
  EXPECT_EQ(value, "stored");
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7CLIENT=envfile\n");
}

TEST_F(EnvSettingsTest, AServiceKeyThatCannotBeMadeFailsOnlyAVerifiedSwitch) {
  ServiceNameReset reset;
  ASSERT_EQ(mkdir(Path("registry").c_str(), 0700), 0);
  WriteText(Path("registry/machine"), "a file where the hive should be");
  EnvSettings unverified;
  EXPECT_EQ(unverified.UseService("z7svc", false), 1);
  EnvSettings verified;
  EXPECT_EQ(verified.UseService("z7svc", true), 0);
  // Storing then reports the key that cannot be made.
  Error e;
  verified.Set("Z7CLIENT", "ws", &e);
  EXPECT_NE(std::string(e.FmtText().Text()).find("registry: create key: "), std::string::npos)
      << e.FmtText().Text();
}

TEST_F(EnvSettingsTest, RegistryFailuresAreReported) {
  SetEnv("Z7ENVIRO", std::nullopt);
  ASSERT_EQ(mkdir(Path("registry").c_str(), 0700), 0);
  WriteText(Path("registry/user"), "a file where the hive should be");
  EnvSettings settings;
  Error e;
  settings.Set("Z7USER", "ann", &e);
  ASSERT_TRUE(e.IsError());
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_NE(std::string(e.FmtText().Text()).find("registry: create key: "), std::string::npos)
      << e.FmtText().Text();
}

TEST_F(EnvSettingsTest, StoringWarnings) {
  SetEnv("Z7ENVIRO", std::nullopt);
  SetEnv("Z7USER", "environment");
  EnvSettings settings;
  Error e;
  settings.Set("Z7USER", "registry", &e);
  EXPECT_TRUE(e.IsWarning());
  EXPECT_TRUE(e.CheckId(MsgSettings::EnvHidesRegistry));
  EXPECT_EQ(std::string(e.FmtText().Text()),
            "Warning: environment variable hides registry definition of Z7USER.");
  EXPECT_STREQ(settings.Get("Z7USER"), "environment");
  EXPECT_NE(ReadText(UserKeyFile()).find("Z7USER=registry"), std::string::npos);

  // The same through the environment file.
  SetEnv("Z7ENVIRO", Path("z7enviro.txt"));
  EnvSettings withFile;
  Error fe;
  withFile.Set("Z7USER", "file", &fe);
  EXPECT_TRUE(fe.CheckId(MsgSettings::EnvHidesRegistry));
  EXPECT_EQ(fe.GetErrorCount(), 1);
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7USER=file\n");
  SetEnv("Z7ENVIRO", std::nullopt);

  struct Row {
    const char* name;
    int caseMode;
    bool warned;
  };
  const Row rows[] = {
      {"Z7FOO", 0, true},
      {"z7foo", 0, false},
      {"z7foo", 1, true},
      {"Z7PORT", 0, false},
      {"Z7_host:1666_CHARSET", 0, false},
      {"Z7_CHARSET", 0, true},
      {"ZZTOP", 0, false},
      {"Z", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedCaseMode mode(r.caseMode);
    EnvSettings s;
    Error w;
    s.Set(r.name, "v", &w);
    EXPECT_EQ(w.CheckId(MsgSettings::UnrecognizedVariable), r.warned) << w.FmtText().Text();
    EXPECT_FALSE(w.IsError());
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::OpenKey(Hive::kUser, EnvSettings::kRegistryPath, false, &key), 0);
    std::string stored;
    EXPECT_EQ(key.Query(r.name, &stored), 0);
  }
}

// Two processes storing different names into one environment file at once keep both.
TEST_F(EnvSettingsTest, ConcurrentStoresIntoTheEnvironmentFileLoseNothing) {
  WriteText(Path("z7enviro.txt"), "# shared\n");
  constexpr int kRounds = 100;
  settings_test::RaceChildren(kRounds, {"A", "B"}, [](int i, const std::string& who) {
    EnvSettings settings;
    Error e;
    settings.Set(("Z7X_" + who + std::to_string(i)).c_str(), "v", &e);
    return !e.IsError();
  });
  const std::string text = ReadText(Path("z7enviro.txt"));
  EXPECT_EQ(text.rfind("# shared\n", 0), 0u);
  for (int i = 0; i < kRounds; ++i)
    for (const char* who : {"A", "B"})
      EXPECT_NE(text.find(std::string("Z7X_") + who + std::to_string(i) + "=v\n"),
                std::string::npos)
          << who << i;
}

// A store that finds the environment file locked by another holder stores nothing anywhere: not
// into the file, not into the registry, not into the cache; the caller learns why. A lock file
// that cannot be made at all (no such directory) still falls through to the registry.
TEST_F(EnvSettingsTest, StoringWhileAnotherHolderKeepsTheLockStoresNothing) {
  WriteText(Path("z7enviro.txt"), "Z7USER=old\n");
  WriteText(Path("z7enviro.txt.lck"), "");
  EXPECT_EQ(RunInChild([&] {
              // One try: no waiting at all.
              TunableTable::SetList(StrPtr("filesys.locktry=1"));
              for (const char* value : {"new", ""}) {
                SCOPED_TRACE(value);
                EnvSettings settings;
                Error e;
                settings.Set("Z7USER", value, &e);
                EXPECT_TRUE(e.CheckId(MsgFiles::LockTooManyTries)) << e.FmtText().Text();
                EXPECT_FALSE(Exists(UserKeyFile()));
                EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7USER=old\n");
                EXPECT_STREQ(settings.Get("Z7USER"), "old");
              }
            }),
            0);
  unlink(Path("z7enviro.txt.lck").c_str());

  SetEnv("Z7ENVIRO", Path("missing/z7enviro.txt"));
  EnvSettings settings;
  Error e;
  settings.Set("Z7USER", "reg", &e);
  EXPECT_TRUE(e.CheckId(MsgFiles::LockUnrecoverable)) << e.FmtText().Text();
  EXPECT_NE(ReadText(UserKeyFile()).find("Z7USER=reg"), std::string::npos);
}

// A new environment file gets the mode of any new file under the process umask, and storing never
// changes the umask, not even for a moment (another thread creating files meanwhile would get
// them world-writable): every umask call of this test binary is counted.

TEST_F(EnvSettingsTest, CreatingTheEnvironmentFileLeavesTheUmaskAlone) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    unlink(Path("z7enviro.txt").c_str());
    const mode_t saved = umask(mask);
    const int calls = g_umask_calls.load();
    EnvSettings settings;
    Error e;
    settings.Set("Z7USER", "ann", &e);
    const int during = g_umask_calls.load() - calls;
    umask(saved);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(during, 0);
    struct stat st;
    ASSERT_EQ(stat(Path("z7enviro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7USER=ann\n");
  }
}

// Loading settings files reads each registry key once per load, not once per line: a
// configuration file found in a shared parent directory must not stall every start. Registry
// values are still found during the load, and a change to the registry after it is seen.
TEST_F(EnvSettingsTest, ALoadReadsEachRegistryKeyOnce) {
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7HOST", "user-host");
  StoreRaw(Hive::kMachine, EnvSettings::kRegistryPath, "Z7PORT", "machine-port");
  WriteText(Path("z7enviro.txt"), "Z7CHARSET=utf8\n");
  std::string config = "Z7USER=$home/me\n";
  for (int i = 0; i < 2000; ++i)
    config += "Z7X_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  WriteText(Path("z7config.txt"), config);

  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, UserKeyFile().c_str(), IN_OPEN), 0);
  ASSERT_GE(inotify_add_watch(watch, MachineKeyFile().c_str(), IN_OPEN), 0);
  auto opens = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t k; (k = read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + k;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++n;
    return n;
  };

  EnvSettings settings;
  settings.EnsureLoaded();
  opens();
  settings.LoadConfig(StrPtr(Path("home").c_str()));
  EXPECT_LE(opens(), 2) << "one read of each key";
  EXPECT_STREQ(settings.Get("Z7X_1999"), "v1999");
  EXPECT_STREQ(settings.Get("Z7USER"), (Path("home") + "/me").c_str());
  EXPECT_STREQ(settings.Get("Z7CHARSET"), "utf8");
  EXPECT_STREQ(settings.Get("Z7HOST"), "user-host");
  EXPECT_STREQ(settings.Get("Z7PORT"), "machine-port");
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7CLIENT", "stored-after");
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "stored-after");
  close(watch);
}

// The cache answers the first entry in cache order that matches under the case mode in force at
// the lookup, whatever the mode was when the entries were made.
TEST_F(EnvSettingsTest, CacheLookupsFollowTheCaseModeOfTheMoment) {
  EnvSettings settings;
  {
    ScopedCaseMode mode(0);
    settings.Override("z7port", "lower");
    settings.Override("Z7PORT", "upper");
    EXPECT_STREQ(settings.Get("Z7PORT"), "upper");
    EXPECT_STREQ(settings.Get("z7port"), "lower");
  }
  struct Row {
    int mode;
    const char* name;
    const char* want;
  } rows[] = {
      {0, "Z7PORT", "upper"}, {0, "z7port", "lower"}, {0, "Z7Port", nullptr},
      {1, "Z7PORT", "lower"}, {1, "Z7Port", "lower"}, {2, "Z7PORT", "upper"},
      {2, "z7port", "lower"}, {2, "Z7Port", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + " " + r.name);
    ScopedCaseMode mode(r.mode);
    EnvSettings copy(settings);
    for (EnvSettings* s : {&settings, &copy}) {
      const EnvSetting* entry = s->Lookup(r.name);
      if (r.want) {
        EXPECT_EQ(entry->value.ToString(), r.want);
      } else {
        EXPECT_EQ(entry->source, SRC_UNSET);
      }
    }
  }
}

// --- The stored password
TEST_F(EnvSettingsTest, PasswordIsStoredOnlyProtected) {
  WriteText(Path("z7enviro.txt"), "Z7PORT=1666\n");
  const std::string clear = "s3cret-Pa55word";
  {
    EnvSettings settings;
    Error e;
    settings.Set("Z7PASSWD", clear.c_str(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  }
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7PORT=1666\n");
  const std::string stored = ReadText(UserKeyFile());
  EXPECT_EQ(stored.find(clear), std::string::npos);
  EXPECT_NE(stored.find(std::string("Z7PASSWD=") + platform::kProtectedPrefix), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((Path("registry/user/") + platform::kProtectKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  EnvSettings fresh;
  EXPECT_STREQ(fresh.Get("Z7PASSWD"), clear.c_str());
  EXPECT_EQ(fresh.Lookup("Z7PASSWD")->source, SRC_USER_REGISTRY);

  // Machine-wide storing protects it too.
  EnvSettings machine;
  machine.UseService(nullptr, false);
  Error e;
  machine.Set("z7passwd", "machine-secret", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadText(MachineKeyFile()).find("machine-secret"), std::string::npos);
  Error r;
  EnvSettings().Set("Z7PASSWD", nullptr, &r);
  ASSERT_FALSE(r.Test()) << r.FmtText().Text();
  EnvSettings afterRemoval;
  EXPECT_STREQ(afterRemoval.Get("Z7PASSWD"), "machine-secret");
}

TEST_F(EnvSettingsTest, StoredPasswordsThatAreNotProtectedOrDoNotOpen) {
  // A valid blob to damage.
  std::string blob;
  ASSERT_EQ(platform::ProtectValue("Z7PASSWD", "right", &blob), 0);
  std::string otherName;
  ASSERT_EQ(platform::ProtectValue("Z7USER", "right", &otherName), 0);
  std::string flipped = blob;
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  struct Row {
    const char* label;
    std::string stored;
    const char* want;  // null: counts as unset
  };
  const Row rows[] = {
      {"plain value written earlier", "plain-old", "plain-old"},
      {"intact blob", blob, "right"},
      {"flipped byte", flipped, nullptr},
      {"truncated", blob.substr(0, blob.size() - 8), nullptr},
      {"prefix alone", platform::kProtectedPrefix, nullptr},
      {"not base64", std::string(platform::kProtectedPrefix) + "!!!!", nullptr},
      {"made for another name", otherName, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7PASSWD", r.stored);
    EnvSettings settings;
    const char* got = settings.Get("Z7PASSWD");
    EXPECT_EQ(got ? std::string(got) : "(unset)", r.want ? r.want : "(unset)");
    EXPECT_EQ(settings.Lookup("Z7PASSWD")->source, r.want ? SRC_USER_REGISTRY : SRC_UNSET);
  }
  // Only the password is ever decrypted: another name's value is taken as it stands.
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", otherName);
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("Z7USER"), otherName.c_str());
}

}  // namespace
