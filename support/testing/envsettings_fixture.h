// The fixture of the settings tests: an isolated settings root, with the registry's key files and
// the process-wide service name at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "support/envsettings.h"
#include "support/testing/settings_test_util.h"

namespace support::testing {

inline constexpr char kServicePath[] = "SYSTEM\\CurrentControlSet\\Services\\z7svc\\Parameters";

inline void StoreRaw(platform::registry::Hive hive, const char* keyPath, const std::string& name,
                     const std::string& value) {
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::OpenKey(hive, keyPath, true, &key), 0);
  ASSERT_EQ(key.Set(name, value), 0);
}

inline std::string KeyFile(const std::string& registryRoot, const char* hiveName) {
  return registryRoot + "/" + hiveName + "/" +
         platform::registry::KeyFileName(EnvSettings::kRegistryPath);
}

// Clears the process-wide service name a test set, whatever the test's outcome.
struct ServiceNameReset {
  ~ServiceNameReset() { EnvSettings().UseService(nullptr, false); }
};

class EnvSettingsTest : public IsolatedSettingsTest {
 protected:
  std::string UserKeyFile() const { return KeyFile(Path("registry"), "user"); }
  std::string MachineKeyFile() const { return KeyFile(Path("registry"), "machine"); }
};

}  // namespace support::testing
