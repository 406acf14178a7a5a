// Points every setting store and the home directory at a fresh private directory for the rest of
// the process, so a test or benchmark program can neither read the real user's configuration,
// registry, tickets or keys, which would change what it checks, nor write into them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::testing {

// Makes /tmp/<prefix>-XXXXXX with registry/, home/ and config/ below it, points Z7REGISTRY, HOME
// and XDG_CONFIG_HOME there and unsets the settings the environment could hold. Returns the
// directory, for the caller to remove at its end; empty when none could be made (nothing changed).
inline std::string UsePrivateSettings(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::string();
  for (const char* sub : {"/registry", "/home", "/config"})
    std::filesystem::create_directories(tmpl + sub);
  setenv("Z7REGISTRY", (tmpl + "/registry").c_str(), 1);
  setenv("HOME", (tmpl + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
  for (const char* v : {"Z7CONFIG", "Z7ENVIRO", "Z7PORT", "Z7USER", "Z7CLIENT", "Z7PASSWD",
                        "Z7CHARSET", "Z7TICKETS", "Z7TRUST"})
    unsetenv(v);
  return tmpl;
}

}  // namespace platform::testing
