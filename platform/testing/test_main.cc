// The main of every C++ test binary: before any test runs it points every setting store, the home
// directory and the temporary directory at a fresh private directory, so no test can read or write
// the real user's configuration, registry, tickets or keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing/private_settings.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string root = platform::testing::UsePrivateSettings("z7test");
  if (root.empty()) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::create_directories(root + "/tmp");
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  unsetenv("TEMP");
  unsetenv("TMP");

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!getenv("Z7_KEEP_TEST_DIR")) fs::remove_all(root, ec);
  return rc;
}
