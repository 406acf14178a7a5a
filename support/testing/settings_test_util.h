// Test isolation for everything that reads settings or the ticket and trust files: every store a
// test could reach is pointed into the test's own temporary directory, and a run whose main did not
// isolate the home directory fails before it can touch it. Also a way to run a piece of a test in a
// child process. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"

namespace support::testing {

inline std::string AccountHome() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return std::string();
  return found->pw_dir;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked child (for tests that change process-wide tunables or need a second
// process). Returns the child's exit status: 0 when fn recorded no failure, 1 when it did, 128 +
// signal when it died. The child is killed after a minute so that a hang fails instead of waiting.
inline int RunInChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    fn();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs rounds times two forked children, one per name in who, released together through one pipe
// so their work overlaps; each calls fn(round, name) and exits 0 when it returns true. A child
// that fails, or hangs for a minute, fails the test.
inline void RaceChildren(int rounds, const std::vector<std::string>& who,
                         const std::function<bool(int, const std::string&)>& fn) {
  for (int i = 0; i < rounds; ++i) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (const std::string& name : who) {
      std::fflush(stdout);
      std::fflush(stderr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(60);
        close(gate[1]);
        char c;
        // Blocks until the parent closes its end: every child starts at once.
        while (read(gate[0], &c, 1) < 0) {
        }
        _exit(fn(i, name) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << i;
    }
  }
}

// Every test gets its own registry root, home directory, configuration home, configuration,
// environment, ticket and trust file names, all inside dir_; the settings variables that would
// otherwise leak in from the caller's environment are removed.
class IsolatedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The test main points these at its own tree; without that a failing test could write the real
    // user's settings, so stop before anything is constructed.
    const char* registry = std::getenv("Z7REGISTRY");
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(registry && *registry) << "Z7REGISTRY is not set: the test main did not isolate";
    ASSERT_TRUE(home && *home) << "HOME is not set: the test main did not isolate";
    ASSERT_NE(std::string(home), AccountHome()) << "HOME is the account's real home directory";

    mkdir((dir_ / "home").c_str(), 0700);
    SetEnv("Z7REGISTRY", dir_ / "registry");
    SetEnv("HOME", dir_ / "home");
    SetEnv("XDG_CONFIG_HOME", dir_ / "config");
    SetEnv("Z7CONFIG", dir_ / "z7config.txt");
    SetEnv("Z7ENVIRO", dir_ / "z7enviro.txt");
    SetEnv("Z7TICKETS", dir_ / "z7tickets.txt");
    SetEnv("Z7TRUST", dir_ / "z7trust.txt");
    for (const char* name :
         {"USERPROFILE", "USERNAME", "Z7TEST_REGISTRY_PATH_T4_TEST", "TEMP", "TMP", "Z7PASSWD",
          "Z7USER", "Z7CLIENT", "Z7PORT", "Z7HOST", "Z7CHARSET"})
      SetEnv(name, std::nullopt);
  }

  // Newest first, so a variable set twice ends as it was before the test.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  // Sets or removes a variable until the end of the test.
  void SetEnv(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<platform::testing::ScopedEnv>(name, std::move(value)));
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  platform::testing::TempDir dir_;
  std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env_;
};

}  // namespace support::testing
