// Tests of opening a target: the opener gets exactly one argument however the target is spelled,
// never through a shell, and a missing or unusable opener is reported.
#include "platform/openurl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/scoped_env.h"

namespace platform {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Puts a recording opener first on PATH: it writes its argument count and arguments, one per line,
// to the file named by Z7_TEST_OPENED, renaming it into place when complete.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / kUrlOpener) << "#!/bin/sh\n"
                                        "printf '%s\\n' \"$#\" \"$@\" > \"$Z7_TEST_OPENED.part\"\n"
                                        "mv \"$Z7_TEST_OPENED.part\" \"$Z7_TEST_OPENED\"\n";
    chmod((dir_ / kUrlOpener).c_str(), 0755);
  }

  // Waits for the opener's record (a child process finishes in its own time) and returns it.
  std::string Opened(int run) {
    std::string path = dir_ / ("opened" + std::to_string(run));
    for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(OpenUrlTest, TargetIsOneArgumentAndNeverShellText) {
  struct Case {
    std::string target, argument;
  } cases[] = {
      {"https://example.com/a b?x=1&y=2", "https://example.com/a b?x=1&y=2"},
      {"file.txt; touch injected $(touch injected2) `touch injected3`",
       "file.txt; touch injected $(touch injected2) `touch injected3`"},
      {"--help", "./--help"},
      {"'quoted' \"double\" \\back", "'quoted' \"double\" \\back"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScopedEnv out("Z7_TEST_OPENED", dir_ / ("opened" + std::to_string(run)));
    ASSERT_EQ(OpenUrl(c.target), 0);
    EXPECT_EQ(Opened(run), "1\n" + c.argument + "\n");
    ++run;
  }
  for (const char* f : {"injected", "injected2", "injected3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

TEST_F(OpenUrlTest, FailuresToStartAreReported) {
  EXPECT_EQ(OpenUrl(""), EINVAL);
  EXPECT_EQ(OpenUrl(std::string("a\0b", 3)), EINVAL);
  chmod((dir_ / kUrlOpener).c_str(), 0644);
  EXPECT_EQ(OpenUrl("https://example.com"), EACCES) << "no execute bit: refused even for root";
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(OpenUrl("https://example.com"), ENOENT);
}

}  // namespace
}  // namespace platform
