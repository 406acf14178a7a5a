// Host facts: the working directory as the system reports it (resolved through links, any depth,
// nothing written when it cannot be read) and as a trusted PWD gives it; the ticket and trust file
// paths, host, user and locale.
#include "support/hostinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/testing/settings_test_util.h"

namespace {

using platform::testing::TempDir;

// Resolves links with realpath, which allocates the result itself when given no buffer, hence the
// free. A path that cannot be resolved gives an empty string, and a comparison with a reported
// directory then fails.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string s = resolved ? resolved : "";
  std::free(resolved);
  return s;
}

// Every test changes directory; the fixture goes back to where the test binary started.
class HostInfoCwdTest : public ::testing::Test {
 protected:
  // The starting directory is kept as an open descriptor, not as a path, so the way back does not
  // depend on any name still being valid.
  void SetUp() override { ASSERT_GE(home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0); }
  // The test body's locals, TempDir included, are already destroyed here, so the current directory
  // may no longer exist. fchdir works even then, but it has to come before the close.
  void TearDown() override {
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
  }

  int home_ = -1;
};

TEST_F(HostInfoCwdTest, ReportsTheDirectoryUnderEveryCharacterSet) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The temporary directory may itself be reached through a link, while getcwd reports the
  // resolved name, so the expected text is resolved too.
  const std::string want = RealPath(dir.path());
  for (int charset :
       {0, static_cast<int>(CharSetApi::UTF_8), static_cast<int>(CharSetApi::SHIFTJIS)}) {
    SCOPED_TRACE(charset);
    // Starting with text shows that a successful call replaces the contents and does not append to
    // them.
    StrBuf out("previous");
    EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, charset));
    EXPECT_EQ(out.ToString(), want);
    StrBuf out2;
    EXPECT_TRUE(HostInfo::GetCwdNoSettings(&out2, charset));
    EXPECT_EQ(out2.ToString(), want);
  }
}

// The analogue of a short name: a directory entered through a symbolic link is reported by its one
// real name.
TEST_F(HostInfoCwdTest, ResolvesSymbolicLinks) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(chdir((dir / "link").c_str()), 0);
  StrBuf out;
  EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out.ToString(), RealPath(dir / "real"));
}

// No 260-byte limit here, nor the system's PATH_MAX.
TEST_F(HostInfoCwdTest, DeepDirectoriesAreReportedWhole) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string component(200, 'd');
  // With Linux's PATH_MAX of 4096 this is 4096 / 200 + 2 = 22 levels. Each adds 201 bytes with its
  // slash, 4422 in all, which is past the limit whatever the base path is.
  const int levels = PATH_MAX / 200 + 2;
  for (int i = 0; i < levels; ++i) {
    // One relative step at a time, because a single call with the full path would fail once it
    // exceeds PATH_MAX.
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0) << i;
    ASSERT_EQ(chdir(component.c_str()), 0) << i;
  }
  // Only the short base goes through realpath; the deep part holds no links and is appended as
  // plain text.
  std::string want = RealPath(dir.path());
  for (int i = 0; i < levels; ++i) want += "/" + component;
  ASSERT_GT(want.size(), static_cast<size_t>(PATH_MAX));
  StrBuf out;
  EXPECT_TRUE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out.ToString(), want);
  // Take the tree down from the inside: its full names are too long for the file system calls.
  for (int i = 0; i < levels; ++i) {
    // Each round steps out of the deepest remaining level and then removes it, empty by that
    // point, so the loop ends back in the temporary directory.
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(component.c_str()), 0);
  }
}

TEST_F(HostInfoCwdTest, RemovedDirectoryLeavesTheOutputAlone) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
  ASSERT_EQ(chdir((dir / "gone").c_str()), 0);
  // Linux allows the removal of a directory a process is standing in; getcwd fails from then on,
  // which is the failure wanted here.
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
  StrBuf out("previous");
  EXPECT_FALSE(HostInfo::GetCwdFromOs(&out, 0));
  EXPECT_EQ(out, "previous");
  EXPECT_FALSE(HostInfo::GetCwdNoSettings(&out, CharSetApi::UTF_8));
  EXPECT_EQ(out, "previous");
}

// --- Settings-backed facts

class HostInfoTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    support::testing::IsolatedSettingsTest::SetUp();
    ASSERT_GE(start_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
  }
  // Undoes SetUp in reverse: the process leaves the directory the test entered, possibly one under
  // dir_, before the base fixture cleans up.
  void TearDown() override {
    EXPECT_EQ(fchdir(start_), 0);
    close(start_);
    support::testing::IsolatedSettingsTest::TearDown();
  }

  int start_ = -1;
};

// A PWD from the environment is used only while it names the directory the process is in; the
// program's own value stands as it is.
TEST_F(HostInfoTest, PwdIsTrustedOnlyWhenItNamesTheWorkingDirectory) {
  const std::string real = RealPath(dir_.path()) + "/real";
  const std::string other = RealPath(dir_.path()) + "/other";
  const std::string link = RealPath(dir_.path()) + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Entering through the link makes the two sources differ: getcwd answers with real, while a PWD
  // of link passes the device and inode check and is returned as written.
  ASSERT_EQ(chdir(link.c_str()), 0);

  enum class From { kNone, kEnvironment, kOverride };
  struct Row {
    const char* label;
    From from;
    std::string pwd;
    std::string want;
  };
  // Where want equals pwd the value was accepted and copied unchanged, trailing slash included;
  // where want is real it was refused and the system was asked. The ".." row is refused for its
  // component alone, since other/../real does lead to the right directory.
  const Row rows[] = {
      {"no PWD", From::kNone, "", real},
      {"the directory itself", From::kEnvironment, real, real},
      {"the link the shell came through", From::kEnvironment, link, link},
      {"a trailing slash", From::kEnvironment, real + "/", real + "/"},
      {"stale: another directory", From::kEnvironment, other, real},
      {"relative", From::kEnvironment, "real", real},
      {"a . component", From::kEnvironment, link + "/.", real},
      {"a .. component", From::kEnvironment, other + "/../real", real},
      {"missing", From::kEnvironment, real + "/gone", real},
      {"empty", From::kEnvironment, "", real},
      {"the program's value stands", From::kOverride, other, other},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    platform::testing::ScopedEnv pwd(
        "PWD", r.from == From::kEnvironment ? std::optional<std::string>(r.pwd) : std::nullopt);
    EnvSettings settings;
    if (r.from == From::kOverride) settings.Override("PWD", r.pwd.c_str());
    StrBuf out("before");
    EXPECT_TRUE(HostInfo::GetCwd(&out, &settings));
    EXPECT_EQ(out.ToString(), r.want);
    // Without settings GetCwd builds a temporary EnvSettings, which knows nothing of an override
    // made on another object, so the override row is left out.
    if (r.from != From::kOverride) {
      StrBuf own;
      EXPECT_TRUE(HostInfo::GetCwd(&own));
      EXPECT_EQ(own.ToString(), r.want);
    }
  }
}

TEST_F(HostInfoTest, TicketAndTrustFilesLieInTheHomeDirectoryUnlessSet) {
  struct Row {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> tickets;
    std::string wantTickets;
    std::string wantTrust;
  };
  // "/h/ann" gains a separator, while "/h/ann/" and "/" already end in one and must not get a
  // second. In the last row only the ticket path moves, as each file has its own setting.
  const Row rows[] = {
      {"home", "/h/ann", std::nullopt, std::nullopt, "/h/ann/z7tickets.txt", "/h/ann/z7trust.txt"},
      {"trailing slash", "/h/ann/", std::nullopt, std::nullopt, "/h/ann/z7tickets.txt",
       "/h/ann/z7trust.txt"},
      {"root", "/", std::nullopt, std::nullopt, "/z7tickets.txt", "/z7trust.txt"},
      {"USERPROFILE first", "/h/ann", "/p/bob", std::nullopt, "/p/bob/z7tickets.txt",
       "/p/bob/z7trust.txt"},
      {"Z7TICKETS set", "/h/ann", std::nullopt, "/x/t.txt", "/x/t.txt", "/h/ann/z7trust.txt"},
  };
  // A value here would take the place of the home directory path that every row expects for the
  // trust file.
  SetEnv("Z7TRUST", std::nullopt);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    platform::testing::ScopedEnv home("HOME", r.home);
    platform::testing::ScopedEnv profile("USERPROFILE", r.profile);
    platform::testing::ScopedEnv tickets("Z7TICKETS", r.tickets);
    StrBuf out;
    // The ticket call makes its own temporary settings and the trust call below is given some, so
    // both routes are exercised.
    EXPECT_TRUE(HostInfo::GetTicketFile(&out));
    EXPECT_EQ(out.ToString(), r.wantTickets);
    EnvSettings settings;
    EXPECT_TRUE(HostInfo::GetTrustFile(&out, &settings));
    EXPECT_EQ(out.ToString(), r.wantTrust);
  }
  // A set file name is used even when no home directory is known.
  EnvSettings settings;
  // GetUserFile asks for the named setting before it looks for a home directory, so these empty
  // values never come into play.
  settings.Override("USERPROFILE", "");
  settings.Override("HOME", "");
  settings.Override("Z7TRUST", "/t/trust.txt");
  StrBuf out;
  EXPECT_TRUE(HostInfo::GetTrustFile(&out, &settings));
  EXPECT_EQ(out.ToString(), "/t/trust.txt");
}

TEST_F(HostInfoTest, HostUserAndLocale) {
  // Passing one byte less than the zeroed array's size keeps a terminator in place even if the
  // name is cut short.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  StrBuf host;
  EXPECT_TRUE(HostInfo::GetHost(&host));
  EXPECT_EQ(host.ToString(), name);

  StrBuf user;
  // Expecting the account name relies on USERNAME having no value yet, because GetUser asks for
  // that setting first.
  EXPECT_TRUE(HostInfo::GetUser(&user));
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(user.ToString(), pw->pw_name);
  SetEnv("USERNAME", "ann");
  EXPECT_TRUE(HostInfo::GetUser(&user));
  EXPECT_EQ(user.ToString(), "ann");
  EnvSettings settings;
  // The environment still says "ann", so getting "bob" shows that an override wins over it.
  settings.Override("USERNAME", "bob");
  EXPECT_TRUE(HostInfo::GetUser(&user, &settings));
  EXPECT_EQ(user.ToString(), "bob");

  StrBuf locale;
  EXPECT_TRUE(GetLocaleName(&locale));
  EXPECT_EQ(locale.ToString(), std::setlocale(LC_ALL, nullptr));
}

}  // namespace
