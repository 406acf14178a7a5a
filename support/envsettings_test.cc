// Settings lookup: the order of the seven sources, configuration files found upwards,
// "$configdir" and "$home", tunable lines, the cache and its reload generation, and the registry
// roots.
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
#include "support/testing/envsettings_fixture.h"
#include "support/testing/settings_test_util.h"
#include "support/tunables.h"

namespace {

using platform::registry::Hive;
using support::testing::EnvSettingsTest;
using support::testing::Exists;
using support::testing::KeyFile;
using support::testing::kServicePath;
using support::testing::ReadText;
using support::testing::RunInChild;
using support::testing::ServiceNameReset;
using support::testing::StoreRaw;
using support::testing::WriteText;

// service in use no environment file is read at all.
TEST_F(EnvSettingsTest, LookupOrderOverEveryCombinationOfSources) {
  // The index is the source number, lowest first in precedence: kValues[s] is what source s
  // supplies, and bit s of mask says whether that source is present.
  const char* const kValues[] = {"program", "config",  "service",   "environment",
                                 "envfile", "userkey", "machinekey"};
  // Seven sources give 2^7 = 128 combinations, from mask 0, where nothing is set and the lookup
  // must end in SRC_UNSET, to mask 127, where the program's value hides the rest.
  for (int mask = 0; mask < 128; ++mask) {
    SCOPED_TRACE("sources present: mask " + std::to_string(mask));
    // A new directory for this row holds its registry and files, so nothing written for an earlier
    // mask can be found by this one.
    platform::testing::TempDir row;
    ServiceNameReset reset;
    platform::testing::ScopedEnv registry("Z7REGISTRY", row / "registry");
    platform::testing::ScopedEnv config("Z7CONFIG", "z7cfg-order.txt");
    platform::testing::ScopedEnv enviro("Z7ENVIRO", row / "enviro.txt");
    // With bit 3 clear the variable gets nullopt, not an empty string: a variable that exists but
    // is empty still counts as found and would hide the sources below it.
    platform::testing::ScopedEnv environment(
        "Z7CLIENT", mask & (1 << 3) ? std::optional<std::string>(kValues[3]) : std::nullopt);
    ASSERT_EQ(mkdir((row / "ws").c_str(), 0755), 0);
    if (mask & (1 << 1)) WriteText(row / "ws/z7cfg-order.txt", "Z7CLIENT=config\n");
    if (mask & (1 << 2)) StoreRaw(Hive::kMachine, kServicePath, "Z7CLIENT", kValues[2]);
    if (mask & (1 << 4)) WriteText(row / "enviro.txt", "Z7CLIENT=envfile\n");
    if (mask & (1 << 5)) StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7CLIENT", kValues[5]);
    if (mask & (1 << 6))
      StoreRaw(Hive::kMachine, EnvSettings::kRegistryPath, "Z7CLIENT", kValues[6]);

    // Made after Z7REGISTRY points into the row, because the registry root is fixed at
    // construction.
    EnvSettings settings;
    if (mask & (1 << 2)) {
      ASSERT_EQ(settings.UseService("z7svc", true), 1);
    }
    settings.LoadConfig(StrPtr((row / "ws").c_str()));
    if (mask & 1) settings.Override("Z7CLIENT", kValues[0]);

    // The expected source is the lowest set bit. For mask 88 (bits 3, 4 and 6) the loop stops at
    // 3, so the environment wins over the environment file and the machine registry.
    int want = SRC_UNSET;
    for (int s = 0; s < 7; ++s) {
      if (!(mask & (1 << s))) continue;
      if (s == SRC_ENVIRO_FILE && (mask & (1 << SRC_SERVICE))) continue;
      want = s;
      break;
    }
    // Lookup hands back an entry even when nothing was found, with source SRC_UNSET and an empty
    // value; Get turns that same case into a null pointer.
    const EnvSetting* entry = settings.Lookup("Z7CLIENT");
    EXPECT_EQ(entry->source, want);
    EXPECT_EQ(entry->value.ToString(), want == SRC_UNSET ? "" : kValues[want]);
    // A null result is mapped to "(none)", which is none of the values, so a missing setting and a
    // wrong one both show up as readable text.
    const char* got = settings.Get("Z7CLIENT");
    EXPECT_EQ(got ? std::string(got) : "(none)", want == SRC_UNSET ? "(none)" : kValues[want]);
    EXPECT_EQ(settings.FromRegistry("Z7CLIENT"),
              want == SRC_SERVICE || want == SRC_USER_REGISTRY || want == SRC_MACHINE_REGISTRY);
    // Only the two file sources name an origin file; for the other sources and for an unset name
    // it must stay empty.
    EXPECT_EQ(entry->originFile.ToString(), want == SRC_CONFIG        ? row / "ws/z7cfg-order.txt"
                                            : want == SRC_ENVIRO_FILE ? row / "enviro.txt"
                                                                      : "");
  }
}

// The load starts in c and goes up through b and a. The nearest file that sets a name wins, and
// names which only an outer file sets still come through.
TEST_F(EnvSettingsTest, ConfigurationFilesAreFoundFromTheDirectoryUpwards) {
  SetEnv("Z7CONFIG", "z7cfg-up.txt");
  const std::string a = Path("a"), b = a + "/b", c = b + "/c";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
  // The first line for a name stands within a file, so "inner" is expected and not "later". The
  // comment line between them has an equals sign of its own.
  WriteText(c + "/z7cfg-up.txt", "Z7USER=inner\n# a comment=with an equals sign\nZ7USER=later\n");
  // Neither a directory nor a FIFO of that name counts as a file (and the FIFO must not block).
  ASSERT_EQ(mkdir((b + "/z7cfg-up.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_.path() + "/z7cfg-up.txt").c_str(), 0600), 0);
  SetEnv("Z7HOST", "from-environment");
  // Z7USER loses to the inner file, Z7CLIENT ends in CR LF to check that the CR is not kept in the
  // value, and Z7HOST must beat the environment variable set just above.
  WriteText(a + "/z7cfg-up.txt", "Z7USER=outer\nZ7CLIENT=outer-client\r\nZ7HOST=config-host\n");

  EnvSettings settings;
  // Set before the load on purpose: LoadConfig counts as a reload but has to keep the program's
  // values.
  settings.Override("Z7PORT", "program");
  settings.LoadConfig(StrPtr(c.c_str()));
  EXPECT_STREQ(settings.Get("Z7USER"), "inner");
  EXPECT_EQ(settings.Lookup("Z7USER")->originFile.ToString(), c + "/z7cfg-up.txt");
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "outer-client");
  EXPECT_EQ(settings.Lookup("Z7CLIENT")->originFile.ToString(), a + "/z7cfg-up.txt");
  EXPECT_STREQ(settings.Get("Z7HOST"), "config-host");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  // ConfigFile names the file read last, which is the outermost one, while ConfigFiles lists them
  // in the order found, nearest first.
  EXPECT_STREQ(settings.ConfigFile(), (a + "/z7cfg-up.txt").c_str());
  ASSERT_EQ(settings.ConfigFiles().Size(), 2);
  EXPECT_EQ(settings.ConfigFiles().At(0)->ToString(), c + "/z7cfg-up.txt");
  EXPECT_EQ(settings.ConfigFiles().At(1)->ToString(), a + "/z7cfg-up.txt");
  // The count goes up once per LoadConfig, not once per file: two files were read here.
  EXPECT_EQ(settings.ConfigLoadCount(), 1u);

  // A load from elsewhere forgets what the last one found; program values stay.
  settings.LoadConfig(StrPtr(b.c_str()));
  // Starting from b, the file in c is out of reach and b's own entry is a directory, so a's file
  // is the only one left and its "outer" replaces the cached "inner".
  EXPECT_STREQ(settings.Get("Z7USER"), "outer");
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  EXPECT_EQ(settings.ConfigFiles().Size(), 1);
  EXPECT_EQ(settings.ConfigLoadCount(), 2u);
}

// With Z7CONFIG unset there is no name to search for. A file stands in the starting directory to
// show that no default name is tried.
TEST_F(EnvSettingsTest, WithoutZ7ConfigLoadingChangesNothing) {
  SetEnv("Z7CONFIG", std::nullopt);
  WriteText(Path("z7config.txt"), "Z7USER=never\n");
  EnvSettings settings;
  settings.LoadConfig(StrPtr(dir_.path().c_str()));
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
  EXPECT_STREQ(settings.ConfigFile(), "noconfig");
  // The marker is kept as the path.
  EXPECT_STREQ(settings.ConfigFile(), "noconfig");
  // The load counts as a reload even though it read no configuration file.
  EXPECT_EQ(settings.ConfigLoadCount(), 1u);
}

// Z7CONFIG is left as the fixture has it, an absolute path. Such a name leads to the same file
// from whichever directory the search has reached, so it must be read and listed once rather than
// again at each level.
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
  // Z7ROOT uses the variable twice, so stopping after the first replacement would leave a literal
  // "$configdir" after the colon.
  WriteText(ws + "/z7cfg-dir.txt", "Z7CLIENT=$configdir/ws\nZ7ROOT=$configdir:$configdir\n");
  // This file lies one directory above ws. The value expected at the end is under ws, which shows
  // that "$configdir" means the configuration file's directory even in the environment file.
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
  // USERPROFILE wins over HOME when both are set. A trailing slash is dropped, so "/h/ann/" gives
  // "/h/ann/ws" and not "/h/ann//ws", but a lone "/" stays. Inserted text is not searched again:
  // "[$home]" with HOME "/h/$home" becomes "[/h/$home]" and expansion ends there.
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
    // Rows without a USERPROFILE pass nullopt, since one inherited from the machine running the
    // tests would win over HOME.
    platform::testing::ScopedEnv profile(
        "USERPROFILE", r.userprofile ? std::optional<std::string>(r.userprofile) : std::nullopt);
    platform::testing::ScopedEnv client("Z7CLIENT", r.value);
    EnvSettings settings;
    EXPECT_STREQ(settings.Get("Z7CLIENT"), r.want);
    // Read by name, HOME comes back as it was set, with its trailing slash or its own "$home"
    // untouched.
    EXPECT_STREQ(settings.Get("HOME"), r.home);
  }
  platform::testing::ScopedEnv home("HOME", "/h/$home");
  platform::testing::ScopedEnv profile("USERPROFILE", "/p/$home/");
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("USERPROFILE"), "/p/$home/");
  StrBuf dir;
  // HomeDir gives the form that "$home" is replaced with, so the slash is gone here although Get
  // has just returned it.
  EXPECT_TRUE(settings.HomeDir(&dir));
  EXPECT_EQ(dir.ToString(), "/p/$home");
}

TEST_F(EnvSettingsTest, HomeFallsBackToTheAccount) {
  SetEnv("HOME", std::nullopt);
  EnvSettings settings;
  StrBuf dir;
  std::string want = support::testing::AccountHome();
  // The expected text gets the same trimming as HomeDir's answer. The size test keeps an account
  // whose home is "/" from ending up with an empty string.
  if (want.size() > 1 && want.back() == '/') want.pop_back();
  // An account without a home directory makes HomeDir return false and leaves the buffer empty.
  EXPECT_EQ(settings.HomeDir(&dir), !want.empty());
  EXPECT_EQ(dir.ToString(), want);
}

// Every assigning line of a settings file goes to the tunables as well. Tunables are process-wide,
// so this runs in a child.
TEST_F(EnvSettingsTest, SettingsFileLinesSetTunables) {
  // The second line is read in two ways. As a setting it splits at the first "=", so Z7USER is
  // "ann,rpc.delay=3"; as tunables it splits at the comma, so rpc.delay becomes 3.
  WriteText(Path("z7config.txt"), "net.maxwait=60\nZ7USER=ann,rpc.delay=3\n5\n");
  EXPECT_EQ(RunInChild([&] {
              // Taken before the load, because the last check compares against whatever level the
              // process started with.
              const int32_t netLevel = TunableTable::Value(kDebugNet);
              EnvSettings settings;
              settings.LoadConfig(StrPtr(dir_.path().c_str()));
              // The expected number goes through ParseValue instead of being written as 60, so the
              // check follows whatever conversion this tunable applies to its text.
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
    // In mode 0 only the exact spelling counts, so "z7PoRt" does not answer for "Z7PORT".
    ScopedCaseMode mode(0);
    EnvSettings settings;
    EXPECT_EQ(settings.Get("Z7PORT"), nullptr);
  }
  {
    ScopedCaseMode mode(1);
    EnvSettings settings;
    EXPECT_STREQ(settings.Get("Z7PORT"), "mixed");
    SetEnv("Z7PORT", "exact");
    // Both spellings now exist and the exact one must win. A second object is needed, since the
    // first has already cached "mixed".
    EnvSettings again;
    EXPECT_STREQ(again.Get("Z7PORT"), "exact");
  }
  // A variable that exists but is empty is found (and hides the registry), yet Get says none.
  SetEnv("Z7USER", "");
  // This value would turn up if the empty variable were passed over, so it proves that the search
  // stops at the environment.
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", "registry");
  EnvSettings settings;
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_ENVIRONMENT);
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
}

// A miss is cached like a hit: after the first lookup the variable is not noticed, even though it
// now exists, until Reload drops the entry.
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
    // The file must be read before it is rewritten below; otherwise the first Get would see
    // "second" in the rows where the cache is kept, too.
    settings.EnsureLoaded();
    WriteText(Path("z7enviro.txt"), "Z7USER=second\n");
    // A program value lives in the cache alone, so its loss shows that the cache itself was
    // dropped and not just the file read again.
    settings.Override("Z7PORT", "program");
    r.step(&settings);
    EXPECT_STREQ(settings.Get("Z7USER"), r.dropped ? "second" : "first");
    const char* port = settings.Get("Z7PORT");
    EXPECT_EQ(port ? std::string(port) : "(none)", r.dropped ? "(none)" : "program");
  }
  EnvSettings settings;
  settings.SetCharSet(CharSetApi::UTF_8);
  EXPECT_EQ(settings.CharSet(), CharSetApi::UTF_8);
  // The character set belongs to the object's state and goes along into a copy.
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
  // Each step runs against an object that has read nothing and against one with its cache made,
  // because the generation must grow in the same cases either way.
  for (bool loaded : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.label) + (loaded ? ", cache made" : ", nothing read yet"));
      EnvSettings settings;
      // Chosen explicitly so that the "same file" row has something to match. Going back with a
      // null pointer still counts as a change, although the fixture's Z7ENVIRO leads to this same
      // file.
      settings.SetEnviroFile(Path("z7enviro.txt").c_str());
      if (loaded) settings.EnsureLoaded();
      // Read after the setup, since choosing the file has already raised the count.
      const uint64_t before = settings.ConfigLoadCount();
      r.step(&settings, dir_.path());
      EXPECT_EQ(settings.ConfigLoadCount() > before, r.grows);
      // Together with the line above, this means that a row marked false leaves the count exactly
      // as it was.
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
  // Besides the listed names, "Z7_" + anything + "_CHARSET" is known, and the middle may be empty.
  // "Z7_CHARSET" fails because prefix and suffix cannot share an underscore: they need 3 + 8 = 11
  // characters and it has 10. Case mode 1 relaxes the listed names but not this pattern.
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
  // Only the leading major and minor numbers are expected: a release such as "5.15.0-generic"
  // gives "5.15".
  ASSERT_TRUE(std::regex_search(release, m, std::regex("^([0-9]+\\.[0-9]+)")));
  EnvSettings settings;
  const EnvSetting* version = settings.Lookup("CurrentVersion");
  // Nothing was stored in the registry for this name, yet the value must be reported as coming
  // from there.
  EXPECT_EQ(version->source, SRC_MACHINE_REGISTRY);
  EXPECT_EQ(version->value.ToString(), m[1].str());
  // CSDVersion is found but empty, so its source is set while Get returns null.
  const EnvSetting* pack = settings.Lookup("CSDVersion");
  EXPECT_EQ(pack->source, SRC_MACHINE_REGISTRY);
  EXPECT_EQ(settings.Get("CSDVersion"), nullptr);
}

// The path in the test variable takes the place of the normal one in both hives. The value under
// the normal path is there to show that it is no longer consulted.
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
  // This is the object's first lookup and it comes after the move, so the answer cannot stem from
  // the cache; the object really reads from the root it started with.
  EXPECT_STREQ(settings.Get("Z7USER"), "first-root");
  EnvSettings fresh;
  EXPECT_EQ(fresh.Get("Z7USER"), nullptr);
}

TEST_F(EnvSettingsTest, NoRegistryLookupPassesOverRegistryValuesWithoutLosingThem) {
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7_h_SYSTEMIGNORE", "registry");
  EnvSettings settings;
  EXPECT_STREQ(settings.Get("Z7_h_SYSTEMIGNORE"), "registry");
  // The registry value is already cached by the Get above, so this call has to judge the cached
  // entry by its source. The Get that follows checks that the entry was not overwritten with a
  // miss.
  EXPECT_EQ(settings.GetNoRegistry("Z7_h_SYSTEMIGNORE"), nullptr);
  EXPECT_STREQ(settings.Get("Z7_h_SYSTEMIGNORE"), "registry");

  WriteText(Path("z7enviro.txt"), "Z7_f_SYSTEMIGNORE=file\n");
  SetEnv("Z7_e_SYSTEMIGNORE", "environment");
  // A new object, because the first one made its cache before the environment file was written.
  EnvSettings other;
  EXPECT_STREQ(other.GetNoRegistry("Z7_f_SYSTEMIGNORE"), "file");
  EXPECT_STREQ(other.GetNoRegistry("Z7_e_SYSTEMIGNORE"), "environment");
  EXPECT_EQ(other.GetNoRegistry("Z7_x_SYSTEMIGNORE"), nullptr);
  // After a lookup that skipped the registry, a full lookup of the same name still ends as unset,
  // as no source has it.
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
  // The copy takes over the values, the list of files and the generation, so it answers without a
  // load of its own.
  EnvSettings copy(settings);
  EXPECT_STREQ(copy.Get("Z7USER"), "config");
  EXPECT_STREQ(copy.Get("Z7PORT"), "program");
  EXPECT_EQ(copy.ConfigFiles().Size(), 1);
  EXPECT_EQ(copy.ConfigLoadCount(), 1u);
  // The path of the current configuration file is the exception: the copy starts again at the
  // marker, while the source keeps its path.
  EXPECT_STREQ(copy.ConfigFile(), "noconfig");
  copy.Override("Z7PORT", "copy");
  // An override in the copy must not reach the object it was made from.
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
  EXPECT_STREQ(settings.ConfigFile(), Path("z7cfg-copy.txt").c_str());
}

// A new choice of environment file takes effect at the next lookup, without a call to Reload in
// between.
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
  // Values from the previous file have to go as well: only a.txt set this name, so a leftover
  // would show up here.
  EXPECT_EQ(settings.Get("Z7CLIENT"), nullptr);
  // A null pointer withdraws the choice, and the file named by Z7ENVIRO is used again.
  settings.SetEnviroFile(nullptr);
  EXPECT_STREQ(settings.Get("Z7USER"), "from-z7enviro");
  // Unlike Reload, changing the file keeps the program's values, here through three changes.
  EXPECT_STREQ(settings.Get("Z7PORT"), "program");
}

}  // namespace
