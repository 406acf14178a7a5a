// Feeds arbitrary bytes to the settings-file reader as an environment file and as a configuration
// file, and traps when a name the text assigns is not found at the rank the text gave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/registry.h"
#include "support/envsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool isolated = [] {
    // Nothing the run reads may come from the real user's settings.
    setenv("Z7REGISTRY", "/nonexistent/z7-fuzz-registry", 1);
    for (const char* v : {"Z7ENVIRO", "Z7CONFIG", "Z7TEST_REGISTRY_PATH_T4_TEST"}) unsetenv(v);
    return true;
  }();
  (void)isolated;

  const StrPtr text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  // The names the text assigns, each once: a name looked up again finds the same entry, so one
  // look per name and source decides as much as one per line. A name cut short by a NUL, or one
  // the environment holds, may rank differently and is not checked.
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  const std::string_view all(text.Text(), text.Length());
  for (std::string_view line : platform::registry::SplitLines(all)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    if (!seen.insert(name).second) continue;
    std::string copy(name);
    if (copy.find('\0') != std::string::npos || std::getenv(copy.c_str())) continue;
    names.push_back(std::move(copy));
  }

  for (int32_t source : {SRC_ENVIRO_FILE, SRC_CONFIG}) {
    EnvSettings settings;
    settings.ReadSettingsText(text, source, StrPtr("/fuzz/settings.txt"));
    for (const std::string& name : names) {
      const EnvSetting* entry = settings.Lookup(name.c_str());
      if (entry->source != source) __builtin_trap();
      if (entry->originFile != "/fuzz/settings.txt") __builtin_trap();
    }
  }
  return 0;
}
