// Tests of the file-backed settings store: where hives live, how keys map to files, the value file
// format, and that writers keep every value under concurrency.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scoped_env.h"

namespace platform::registry {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes around Key::Set, so a test can plant text that EncodeLine would not produce. The stream is
// a temporary, so it is flushed and closed by the end of the statement.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
    ++n;
  return n;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The override is one variable for the whole process, so it is set for each test and cleared in
  // TearDown; a leftover would send a later test to this one's directory.
  void SetUp() override { SetRootForTesting(root_.path()); }
  void TearDown() override { SetRootForTesting(""); }

  // Opens without create, so the directories a test finds later were made by something else, such
  // as Set. A fatal ASSERT_EQ would not compile here, as it needs a function returning void.
  Key Open(Hive hive, const char* path) {
    Key key;
    EXPECT_EQ(OpenKey(hive, path, false, &key), 0);
    return key;
  }

  TempDir root_;
};

TEST(RegistryNamesTest, KeyFileNames) {
  // The first three rows must agree, since case and the kind of separator do not count. UTF-8
  // bytes pass unchanged, and the last two rows have no component and so get no suffix.
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {
      {"software\\quorvale\\environment", "software/quorvale/environment.reg"},
      {"SOFTWARE\\Quorvale\\Environment", "software/quorvale/environment.reg"},
      {"software/quorvale/environment", "software/quorvale/environment.reg"},
      {"\\software\\\\quorvale\\", "software/quorvale.reg"},
      // No component may climb out of the hive or collide with a key file or the lock.
      {"..\\..\\etc", "%2E%2E/%2E%2E/etc.reg"},
      {".", "%2E.reg"},
      {"x.reg\\y", "x%2Ereg/y.reg"},
      {".lock", "%2Elock.reg"},
      {"a%b", "a%25b.reg"},
      {"tab\there", "tab%09here.reg"},
      {"caf\xc3\xa9", "caf\xc3\xa9.reg"},
      {"", ""},
      {"\\/\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KeyFileName(c.path), c.file);
  }
}

TEST(RegistryFormatTest, LinesRoundTrip) {
  // The multi row passes the length 8 explicitly, because a string built from the plain literal
  // would stop at the NUL before the z. The rows with '#' show that it is escaped only at the
  // start of a name.
  struct Case {
    std::string name, value, line;
  } cases[] = {
      {"Z7PORT", "ssl:host:1666", "Z7PORT=ssl:host:1666"},
      {"Z7USER", "", "Z7USER="},
      {"", "default", "=default"},
      {"a=b", "c=d", "a%3Db=c%3Dd"},
      {"#hash", "#x", "%23hash=#x"},
      {"x#", "50%", "x#=50%25"},
      {"multi", std::string("l1\r\nl2\0z", 8), "multi=l1%0D%0Al2%00z"},
      {"del", "\x7f", "del=%7F"},
      {"utf8", "gr\xc3\xbc\xc3\x9f", "utf8=gr\xc3\xbc\xc3\x9f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EncodeLine(c.name, c.value), c.line);
    std::string n, v;
    // Decodes the expected text rather than the encoder's output, so mistakes that cancel out
    // between the two directions are still caught.
    ASSERT_TRUE(DecodeLine(c.line, &n, &v));
    EXPECT_EQ(n, c.name);
    EXPECT_EQ(v, c.value);
  }
}

TEST(RegistryFormatTest, LinesThatHoldNoValue) {
  // The rows with '%' break an escape in different ways: cut off after no digit or one, followed
  // by other letters, and in the name, where the '=' ends the part right after the '%'.
  for (const char* line : {"", "# a comment=with equals", "no equals sign", "bad=%4", "bad=%zz",
                           "bad%=x", "x=%", "x=%0"}) {
    SCOPED_TRACE(line);
    std::string n, v;
    EXPECT_FALSE(DecodeLine(line, &n, &v));
  }
  std::string n, v;
  EXPECT_TRUE(DecodeLine("lower=%2f%2F", &n, &v));
  EXPECT_EQ(v, "//");
}

TEST(RegistryFormatTest, SplitLines) {
  EXPECT_EQ(SplitLines(""), std::vector<std::string_view>{});
  EXPECT_EQ(SplitLines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines("a\n"), std::vector<std::string_view>{"a"});
  EXPECT_EQ(SplitLines("a\r\r\n"), std::vector<std::string_view>{"a\r"});
}

TEST(RegistryRootsTest, ResolutionOrder) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv homeVar("HOME", home.path());
  ScopedEnv reg("Z7REGISTRY", std::nullopt);
  // The fallback paths show only with the override empty as well, since HiveDirectory looks at it
  // before the environment.
  SetRootForTesting("");
  EXPECT_EQ(HiveDirectory(Hive::kUser), home.path() + "/.config/quorvale/registry/user");
  EXPECT_EQ(HiveDirectory(Hive::kMachine), "/etc/quorvale/registry/machine");
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg/");
    EXPECT_EQ(HiveDirectory(Hive::kUser), "/cfg/quorvale/registry/user");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as the XDG rules say
    EXPECT_EQ(HiveDirectory(Hive::kUser), home.path() + "/.config/quorvale/registry/user");
  }
  {
    ScopedEnv r("Z7REGISTRY", "/reg/root/");
    EXPECT_EQ(HiveDirectory(Hive::kUser), "/reg/root/user");
    EXPECT_EQ(HiveDirectory(Hive::kMachine), "/reg/root/machine");
    // Z7REGISTRY still holds /reg/root/ here, so getting /forced proves that the override comes
    // first. It is cleared again below, or the relative case would not reach the environment.
    SetRootForTesting("/forced");
    EXPECT_EQ(HiveDirectory(Hive::kMachine), "/forced/machine");
    SetRootForTesting("");
  }
  {
    ScopedEnv r("Z7REGISTRY", "rel");
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(HiveDirectory(Hive::kUser), std::string(cwd) + "/rel/user");
    free(cwd);
  }
}

TEST_F(RegistryTest, OpenedKeyKeepsItsRoot) {
  Key key = Open(Hive::kUser, "software\\quorvale\\environment");
  EXPECT_EQ(key.FilePath(), root_.path() + "/user/software/quorvale/environment.reg");
  // The root moves after opening. Set works from the paths OpenKey stored in the key, including
  // the hive directory that takes the lock file.
  SetRootForTesting(root_.path() + "/elsewhere");
  ASSERT_EQ(key.Set("Z7PORT", "1666"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.path() + "/user/software/quorvale/environment.reg"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/elsewhere"));
}

TEST_F(RegistryTest, ReadingNeverCreatesAnything) {
  Key key = Open(Hive::kUser, "software\\quorvale\\environment");
  std::string v;
  EXPECT_EQ(key.Query("Z7PORT", &v), ENOENT);
  EXPECT_EQ(key.Delete("Z7PORT"), ENOENT);
  std::vector<std::pair<std::string, std::string>> all;
  EXPECT_EQ(key.List(&all), ENOENT);
  // Zero entries means not even a lock file or an empty directory: Delete returns at its stat,
  // before RewriteKey would make them.
  EXPECT_EQ(CountEntries(root_.path()), 0);

  Key created;
  ASSERT_EQ(OpenKey(Hive::kUser, "software\\quorvale\\environment", true, &created), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/user/software/quorvale"));
  EXPECT_FALSE(std::filesystem::exists(created.FilePath()));
}

TEST_F(RegistryTest, SetQueryDeleteIgnoreCaseAndKeepSpelling) {
  Key key = Open(Hive::kUser, "software\\quorvale\\environment");
  ASSERT_EQ(key.Set("Z7Port", "one"), 0);
  ASSERT_EQ(key.Set("Z7USER", ""), 0);
  // Matches Z7Port without regard to case, so the first line is rewritten in place under its old
  // spelling, ahead of Z7USER.
  ASSERT_EQ(key.Set("z7port", "two=2%"), 0);

  std::string v;
  ASSERT_EQ(key.Query("Z7PORT", &v), 0);
  EXPECT_EQ(v, "two=2%");
  v = "stale";
  ASSERT_EQ(key.Query("z7user", &v), 0);
  EXPECT_EQ(v, "") << "an empty value still counts as set";
  EXPECT_EQ(ReadFile(key.FilePath()), "Z7Port=two%3D2%25\nZ7USER=\n");

  ASSERT_EQ(key.Delete("Z7PORT"), 0);
  EXPECT_EQ(key.Query("Z7Port", &v), ENOENT);
  EXPECT_EQ(key.Delete("Z7PORT"), ENOENT);
  EXPECT_EQ(ReadFile(key.FilePath()), "Z7USER=\n");
}

TEST_F(RegistryTest, HandWrittenFileKeepsItsOtherLines) {
  Key key = Open(Hive::kMachine, "software\\quorvale\\environment");
  WriteFile(key.FilePath(),
            "# machine defaults\r\n"
            "Z7PORT=first\r\n"
            "garbage line\n"
            "bad=%G1\n"
            "\n"
            "z7port=second\n"
            "Z7CLIENT=ws\n");
  std::string v;
  ASSERT_EQ(key.Query("Z7PORT", &v), 0);
  EXPECT_EQ(v, "first");
  EXPECT_EQ(key.Query("bad", &v), ENOENT);

  ASSERT_EQ(key.Set("Z7PORT", "third"), 0);
  // The rewrite drops the second line of the name and turns CRLF into LF; the comment, the
  // garbage, the bad escape and the blank line keep their places.
  EXPECT_EQ(ReadFile(key.FilePath()),
            "# machine defaults\nZ7PORT=third\ngarbage line\nbad=%G1\n\nZ7CLIENT=ws\n");

  // A later duplicate must not come back once the first is deleted.
  WriteFile(key.FilePath(), "a=1\nA=2\nb=3\n");
  ASSERT_EQ(key.Delete("a"), 0);
  EXPECT_EQ(key.Query("A", &v), ENOENT);
  EXPECT_EQ(ReadFile(key.FilePath()), "b=3\n");
}

TEST_F(RegistryTest, ModesOfWhatIsWritten) {
  // mkdir filters its mode through the umask, and a stricter one such as 077 would turn 0755 into
  // 0700. With 022 the modes expected below come through intact.
  mode_t savedMask = umask(022);
  Key user = Open(Hive::kUser, "software\\quorvale\\environment");
  Key machine = Open(Hive::kMachine, "software\\quorvale\\environment");
  ASSERT_EQ(user.Set("x", "1"), 0);
  ASSERT_EQ(machine.Set("x", "1"), 0);
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {root_.path() + "/user", 0700}, {root_.path() + "/user/software/quorvale", 0700},
      {user.FilePath(), 0600},        {root_.path() + "/machine/software", 0755},
      {machine.FilePath(), 0644},
  };
  umask(savedMask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  // No temporary file is left beside the key.
  for (auto& e : std::filesystem::directory_iterator(root_.path() + "/user/software/quorvale"))
    EXPECT_EQ(e.path().filename(), "environment.reg");
}

TEST_F(RegistryTest, WriteFailuresCarryErrno) {
  // The hive directory is a plain file: nothing can be created below it.
  WriteFile(root_.path() + "/user", "not a directory");
  Key key = Open(Hive::kUser, "software\\quorvale\\environment");
  // mkdir of user fails with EEXIST, which MakeDirs passes over; the next level, user/software,
  // then fails with ENOTDIR.
  EXPECT_EQ(key.Set("x", "1"), ENOTDIR);
  Key create;
  // Here user is itself the last directory to make, so mkdir gives only EEXIST and the ENOTDIR
  // comes from the stat check at the end of MakeDirs.
  EXPECT_EQ(OpenKey(Hive::kUser, "software", true, &create), ENOTDIR);
  EXPECT_FALSE(create.IsOpen());
  EXPECT_EQ(OpenKey(Hive::kUser, "\\", false, &create), EINVAL);

  // Root could create the real machine hive, so this runs only for other users, and only where
  // /etc/quorvale is absent, so that making it in /etc is what gets refused.
  if (geteuid() != 0) {
    SetRootForTesting("");
    ScopedEnv reg("Z7REGISTRY", std::nullopt);
    Key machine = Open(Hive::kMachine, "software\\quorvale\\environment");
    if (access("/etc/quorvale", F_OK) != 0) {
      EXPECT_EQ(machine.Set("x", "1"), EACCES);
    }
  }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Four threads add 20 distinct names each to one key file. Every Set rewrites the whole file, so
  // without the lock a writer could put back text read before another's change, and the count
  // would fall below 80.
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Key key;
      ASSERT_EQ(OpenKey(Hive::kUser, "software\\quorvale\\environment", false, &key), 0);
      for (int i = 0; i < kEach; ++i)
        ASSERT_EQ(key.Set("t" + std::to_string(t) + "v" + std::to_string(i), std::to_string(i)), 0);
    });
  }
  for (auto& th : threads) th.join();
  Key key = Open(Hive::kUser, "software\\quorvale\\environment");
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(key.List(&all), 0);
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    std::string v;
    // Asks in upper case for names stored in lower case, and for the last value of each thread:
    // T0V19 must give 19.
    EXPECT_EQ(key.Query("T" + std::to_string(t) + "V" + std::to_string(kEach - 1), &v), 0);
    EXPECT_EQ(v, std::to_string(kEach - 1));
  }
}

}  // namespace
}  // namespace platform::registry
