// Feeds arbitrary depot paths and map lines (a server's remote spec supplies them) to the depot-map
// helpers and traps when a refusal carries no message, when an accepted path's map line does not
// end with the path, or when a switch line lacks its stream or its leading flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/personal/depotmap.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string line;
  Error e;
  if (FilepathMapLine(text, "//stream/main", &line, &e)) {
    if (e.Test()) __builtin_trap();
    if (line.size() < text.size()) __builtin_trap();
    if (line.compare(line.size() - text.size(), text.size(), text) != 0 &&
        line.compare(line.size() - text.size() - 1, text.size(), text) != 0)
      __builtin_trap();
  } else if (!e.Test()) {
    __builtin_trap();
  }

  // Each line of the input is one entry of a depot map.
  std::vector<std::pair<std::string, std::string>> map;
  size_t start = 0;
  while (start <= text.size() && map.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    map.emplace_back("DepotMap" + std::to_string(map.size()), text.substr(start, end - start));
    start = end + 1;
  }
  const auto switches = SwitchArguments(map);
  for (size_t i = 0; i < switches.size(); ++i) {
    const std::vector<std::string>& args = switches[i];
    if (args.size() < 2) __builtin_trap();
    if (i == 0 ? args[0] != "-i" : (args[0] != "-m" || args[1] != "-c")) __builtin_trap();
    if (args.back().compare(0, 2, "//") != 0) __builtin_trap();
  }
  return 0;
}
