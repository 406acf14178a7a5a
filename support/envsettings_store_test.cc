// Storing settings into the environment file and the registry, with their locks, modes and
// warnings, and the stored password that is never kept in the clear.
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
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/messages/msgsettings.h"
#include "support/testing/envsettings_fixture.h"
#include "support/testing/settings_test_util.h"
#include "support/tunables.h"

// Every umask call of this test binary comes here first and is counted, then goes to the system.
std::atomic<int> g_umask_calls{0};
extern "C" mode_t umask(mode_t mask) noexcept {
  g_umask_calls.fetch_add(1);
  // Calling umask by name here would come straight back into this function and recurse without
  // end, so the kernel is asked directly.
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}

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

// --- Storing

TEST_F(EnvSettingsTest, StoringIntoTheEnvironmentFile) {
  struct Row {
    const char* label;
    const char* before;  // null: no file
    int caseMode;
    const char* name;
    const char* value;
    // An empty string is not the same as null: it means the file is still there but holds no
    // bytes, as after its single line is removed.
    const char* after;  // null: no file
    bool inRegistry;    // the setting went on to the user key
  };
  // Removal takes the first matching line: with Z7USER=old and Z7USER=second in the file, the
  // second survives. A rewrite also normalises line ends, so the CR LF row ends with LF on the
  // Z7PORT line it was not asked to change.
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
    // Each row gets its own directory, registry root and environment file, so nothing stored by
    // one row can be read by the next. The variables have to be set before EnvSettings is made,
    // because the registry root is read at construction.
    platform::testing::TempDir row;
    platform::testing::ScopedEnv registry("Z7REGISTRY", row / "registry");
    platform::testing::ScopedEnv enviro("Z7ENVIRO", row / "enviro.txt");
    ScopedCaseMode mode(r.caseMode);
    if (r.before) WriteText(row / "enviro.txt", r.before);
    EnvSettings settings;
    Error e;
    settings.Set(r.name, r.value, &e);
    // The row whose value holds a line break is the one that must leave a message in e; the other
    // rows must leave it empty.
    const bool badValue = r.value && std::string(r.value).find('\n') != std::string::npos;
    EXPECT_EQ(e.Test(), badValue) << e.FmtText().Text();
    if (r.after)
      EXPECT_EQ(ReadText(row / "enviro.txt"), r.after);
    else
      EXPECT_FALSE(Exists(row / "enviro.txt"));
    // The registry root starts out missing in each row, so the mere existence of the user key's
    // file shows that the store went past the environment file.
    EXPECT_EQ(Exists(KeyFile(row / "registry", "user")), r.inRegistry);
    // Nothing is left beside the file: no lock, no temporary file.
    EXPECT_FALSE(Exists(row / "enviro.txt.lck"));
    // The name of a temporary file is not known here, so the whole directory is listed and
    // anything but the two expected names fails.
    std::vector<std::string> names;
    for (const auto& ent : std::filesystem::directory_iterator(row.path()))
      names.push_back(ent.path().filename().string());
    for (const std::string& n : names) EXPECT_TRUE(n == "enviro.txt" || n == "registry") << n;
    // A stored value is read back twice: through the same object, whose cache must reflect the
    // store, and through a fresh one, which has to read the file. Removals and the value that went
    // to the registry have nothing to read back from the file.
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
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a rewrite that lost
  // the old mode would show up.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), Path("z7enviro.txt").c_str()), 0);
  EnvSettings settings;
  Error e;
  settings.Set("Z7USER", "ann", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  struct stat st;
  // lstat looks at the link itself. Had the rewrite put a regular file in place of the link, the
  // S_ISLNK check would fail, even though the text read through that name could look right.
  ASSERT_EQ(lstat(Path("z7enviro.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(real), "Z7PORT=1\nZ7USER=ann\n");
}

TEST_F(EnvSettingsTest, StoringIntoTheRegistry) {
  // Without an environment file, Set goes to the write key, which is the user key in a new object.
  SetEnv("Z7ENVIRO", std::nullopt);
  EnvSettings settings;
  // This lookup leaves an entry marked SRC_UNSET in the cache. It is there on purpose: the Get
  // after the store must not be answered from it.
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
  // The value was cached from the user key a moment ago, so a null here shows that removal reaches
  // the cache as well as the key.
  EXPECT_EQ(settings.Get("Z7USER"), nullptr);
  // Removing what is not there is no error.
  settings.Set("Z7USER", nullptr, &e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();

  // System-wide storing goes to the machine key.
  EXPECT_EQ(settings.UseService(nullptr, false), 1);
  settings.Set("Z7CLIENT", "ws", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_NE(ReadText(MachineKeyFile()).find("Z7CLIENT=ws"), std::string::npos);
  // The fresh object has not called UseService. It still finds the value because lookups go on to
  // the machine key once the user key has no such name.
  EnvSettings fresh;
  EXPECT_EQ(fresh.Lookup("Z7CLIENT")->source, SRC_MACHINE_REGISTRY);
}

TEST_F(EnvSettingsTest, AServiceKeyIsSearchedFirstAndWrittenTo) {
  ServiceNameReset reset;
  // The same name is given to the environment and to the service key. The service key ranks 2 and
  // the environment 3, so the service value has to win.
  SetEnv("Z7USER", "environment");
  WriteText(Path("z7enviro.txt"), "Z7CLIENT=envfile\n");
  StoreRaw(Hive::kMachine, kServicePath, "Z7USER", "service");
  EnvSettings settings;
  EXPECT_EQ(settings.UseService("z7svc", true), 1);
  EXPECT_STREQ(EnvSettings::ServiceName(), "z7svc");
  EXPECT_EQ(settings.EnviroFile(), nullptr);
  EXPECT_EQ(settings.Lookup("Z7USER")->source, SRC_SERVICE);
  // The environment file does define Z7CLIENT, but no such file is used while a service name is
  // set, so the name counts as unset.
  EXPECT_EQ(settings.Get("Z7CLIENT"), nullptr);
  Error e;
  settings.Set("Z7CLIENT", "stored", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::OpenKey(Hive::kMachine, kServicePath, false, &key), 0);
  std::string value;
  EXPECT_EQ(key.Query("Z7CLIENT", &value), 0);
  EXPECT_EQ(value, "stored");
  // The store went to the service key, so the line in the environment file must still hold its old
  // value.
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7CLIENT=envfile\n");
}

TEST_F(EnvSettingsTest, AServiceKeyThatCannotBeMadeFailsOnlyAVerifiedSwitch) {
  ServiceNameReset reset;
  ASSERT_EQ(mkdir(Path("registry").c_str(), 0700), 0);
  // A regular file where a directory is needed makes creation below it fail whoever runs the test;
  // a permission bit would not stop root.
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
  // The same obstacle as for the machine hive, this time under the user key that a new object
  // writes to.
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
  // The registry value is stored but ranks 5 against the environment's 3, so Get goes on returning
  // the environment's value. That is what the warning tells the caller.
  EXPECT_STREQ(settings.Get("Z7USER"), "environment");
  EXPECT_NE(ReadText(UserKeyFile()).find("Z7USER=registry"), std::string::npos);

  // The same through the environment file.
  SetEnv("Z7ENVIRO", Path("z7enviro.txt"));
  EnvSettings withFile;
  Error fe;
  withFile.Set("Z7USER", "file", &fe);
  EXPECT_TRUE(fe.CheckId(MsgSettings::EnvHidesRegistry));
  // The count catches the warning being raised more than once when the store goes through the
  // environment file.
  EXPECT_EQ(fe.GetErrorCount(), 1);
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7USER=file\n");
  SetEnv("Z7ENVIRO", std::nullopt);

  struct Row {
    const char* name;
    int caseMode;
    bool warned;
  };
  // Z7_CHARSET begins with "Z7_" and ends with "_CHARSET", yet it has 10 characters where the two
  // parts need 3 + 8 = 11. They would have to share the underscore, so it is not a known name and
  // is warned about. The prefix test follows the case mode: z7foo is warned about in mode 1 but
  // not in mode 0.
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
    // Warned about or not, the setting must have reached the user key.
    EXPECT_EQ(key.Query(r.name, &stored), 0);
  }
}

// Two processes storing different names into one environment file at once keep both.
TEST_F(EnvSettingsTest, ConcurrentStoresIntoTheEnvironmentFileLoseNothing) {
  WriteText(Path("z7enviro.txt"), "# shared\n");
  constexpr int kRounds = 100;
  support::testing::RaceChildren(kRounds, {"A", "B"}, [](int i, const std::string& who) {
    EnvSettings settings;
    Error e;
    settings.Set(("Z7X_" + who + std::to_string(i)).c_str(), "v", &e);
    // These names begin with Z7 and are not known ones, so a successful store still leaves a
    // warning in e. IsError is the right question here; Test would not do.
    return !e.IsError();
  });
  const std::string text = ReadText(Path("z7enviro.txt"));
  EXPECT_EQ(text.rfind("# shared\n", 0), 0u);
  // Searching up to "=v" and the line end keeps Z7X_A1 from being taken as present just because
  // Z7X_A10 is.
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
  // An existing lock file is what a store sees when another holder has the lock.
  WriteText(Path("z7enviro.txt.lck"), "");
  // The tunable is changed in a child process, so the single-try limit does not carry over to the
  // tests that run later in this one.
  EXPECT_EQ(RunInChild([&] {
              // One try: no waiting at all.
              TunableTable::SetList(StrPtr("filesys.locktry=1"));
              // Storing and removing are both tried, since an empty value must respect the lock
              // just as a new one does.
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
  // The lock message stays in e although the registry then takes the value, so an error from Set
  // does not by itself mean that nothing was stored.
  EXPECT_TRUE(e.CheckId(MsgFiles::LockUnrecoverable)) << e.FmtText().Text();
  EXPECT_NE(ReadText(UserKeyFile()).find("Z7USER=reg"), std::string::npos);
}

// A new environment file gets the mode of any new file under the process umask, and storing never
// changes the umask, not even for a moment (another thread creating files meanwhile would get
// them world-writable): every umask call of this test binary is counted.

TEST_F(EnvSettingsTest, CreatingTheEnvironmentFileLeavesTheUmaskAlone) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    // The file has to be made anew for each mask, because a rewrite keeps the mode of an existing
    // file.
    unlink(Path("z7enviro.txt").c_str());
    const mode_t saved = umask(mask);
    // The counter is read after the test's own umask call and again before the mask is restored,
    // so the difference covers just the work of EnvSettings.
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
    // The expected modes are 0644 for mask 022, 0600 for 077 and 0640 for 027.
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
  // With 2000 lines, one read per line would give thousands of opens, far from the limit of two
  // checked below.
  for (int i = 0; i < 2000; ++i)
    config += "Z7X_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  WriteText(Path("z7config.txt"), config);

  // The descriptor must not block: the counting loop ends when read fails on an empty queue, and a
  // blocking read would hang there. The watches need existing files, which is why the keys are
  // stored first.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, UserKeyFile().c_str(), IN_OPEN), 0);
  ASSERT_GE(inotify_add_watch(watch, MachineKeyFile().c_str(), IN_OPEN), 0);
  // Counts the opens since the last call and empties the queue. One read can return several events
  // of varying size, so the pointer moves by the header plus the length of the name that follows
  // it.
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
  // Discards the opens caused by construction and the first load, so that the next count belongs
  // to LoadConfig alone.
  opens();
  // The search starts in the home directory and goes upwards, which is how it reaches the
  // configuration file in the parent.
  settings.LoadConfig(StrPtr(Path("home").c_str()));
  EXPECT_LE(opens(), 2) << "one read of each key";
  EXPECT_STREQ(settings.Get("Z7X_1999"), "v1999");
  EXPECT_STREQ(settings.Get("Z7USER"), (Path("home") + "/me").c_str());
  EXPECT_STREQ(settings.Get("Z7CHARSET"), "utf8");
  EXPECT_STREQ(settings.Get("Z7HOST"), "user-host");
  EXPECT_STREQ(settings.Get("Z7PORT"), "machine-port");
  // Key snapshots are dropped when the outermost load ends. One kept longer would hide this value,
  // which is stored after the load.
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7CLIENT", "stored-after");
  EXPECT_STREQ(settings.Get("Z7CLIENT"), "stored-after");
  close(watch);
}

// The cache answers the first entry in cache order that matches under the case mode in force at
// the lookup, whatever the mode was when the entries were made.
TEST_F(EnvSettingsTest, CacheLookupsFollowTheCaseModeOfTheMoment) {
  EnvSettings settings;
  {
    // Mode 0 keeps the two spellings apart as two entries, with the lower-case one first. Under
    // mode 1 the second Override would find the first entry and overwrite it.
    ScopedCaseMode mode(0);
    settings.Override("z7port", "lower");
    settings.Override("Z7PORT", "upper");
    EXPECT_STREQ(settings.Get("Z7PORT"), "upper");
    EXPECT_STREQ(settings.Get("z7port"), "lower");
  }
  // In mode 1 both entries match any spelling, so the first in cache order wins and even Z7PORT
  // gives "lower". The mode 0 lookup of Z7Port adds an unset entry behind these two, which must
  // not change the mode 1 answers.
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
    // The copy must answer exactly as the original does, so the name index has to be right in a
    // copied object too, with the entries in the same order.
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
  // An environment file is in use, yet the password bypasses it and goes to the user key, leaving
  // the file's text as it was.
  EXPECT_EQ(ReadText(Path("z7enviro.txt")), "Z7PORT=1666\n");
  const std::string stored = ReadText(UserKeyFile());
  EXPECT_EQ(stored.find(clear), std::string::npos);
  EXPECT_NE(stored.find(std::string("Z7PASSWD=") + platform::kProtectedPrefix), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((Path("registry/user/") + platform::kProtectKeyFileName).c_str(), &st), 0);
  // The file holding the protection key must give no access to group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);

  EnvSettings fresh;
  EXPECT_STREQ(fresh.Get("Z7PASSWD"), clear.c_str());
  EXPECT_EQ(fresh.Lookup("Z7PASSWD")->source, SRC_USER_REGISTRY);

  // Machine-wide storing protects it too.
  EnvSettings machine;
  machine.UseService(nullptr, false);
  Error e;
  // The lower-case spelling must be protected as well. It is also found again below as Z7PASSWD,
  // because registry names are compared without regard to ASCII case.
  machine.Set("z7passwd", "machine-secret", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadText(MachineKeyFile()).find("machine-secret"), std::string::npos);
  Error r;
  // This temporary object writes to the user key, so it removes just the user's copy. The
  // machine's value, hidden until now by the better rank of the user key, then comes through.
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
  // Swapping one letter for another keeps the text valid base64, so the damage must be noticed
  // when the value is decrypted and not when it is decoded. Choosing B when the letter is already
  // A guarantees a change.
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
    // The raw store puts the text into the key as it stands; going through Set would encrypt it
    // first.
    StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7PASSWD", r.stored);
    EnvSettings settings;
    const char* got = settings.Get("Z7PASSWD");
    EXPECT_EQ(got ? std::string(got) : "(unset)", r.want ? r.want : "(unset)");
    // A value that does not decrypt must be reported as found nowhere, not as an empty value that
    // came from the user key.
    EXPECT_EQ(settings.Lookup("Z7PASSWD")->source, r.want ? SRC_USER_REGISTRY : SRC_UNSET);
  }
  // Only the password is ever decrypted: another name's value is taken as it stands.
  StoreRaw(Hive::kUser, EnvSettings::kRegistryPath, "Z7USER", otherName);
  EnvSettings settings;
  // This blob was made for Z7USER and would open to "right" if decryption were tried, so getting
  // the blob itself back shows that it was not.
  EXPECT_STREQ(settings.Get("Z7USER"), otherName.c_str());
}

}  // namespace
