// The main of every C++ test binary: before any test runs it points every setting store, the home
// directory and the temporary directory at a fresh private directory, so no test can read or write
// the real user's configuration, registry, tickets or keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/z7test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string root = dir;
  for (const char* sub : {"/registry", "/home", "/tmp", "/config"})
    fs::create_directories(root + sub);
  setenv("Z7REGISTRY", (root + "/registry").c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  for (const char* v : {"Z7CONFIG", "Z7ENVIRO", "Z7PORT", "Z7USER", "Z7CLIENT", "Z7PASSWD",
                        "Z7CHARSET", "Z7TICKETS", "Z7TRUST", "TEMP", "TMP"})
    unsetenv(v);

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!getenv("Z7_KEEP_TEST_DIR")) fs::remove_all(root, ec);
  return rc;
}
