// Feeds arbitrary bytes to the key-file reader: every line must decode without reading outside it,
// and whatever decodes must encode back to a line that decodes to the same name and value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::registry;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name, value, n2, v2;
  for (std::string_view line : SplitLines(text)) {
    if (!DecodeLine(line, &name, &value)) continue;
    std::string again = EncodeLine(name, value);
    if (again.find('\n') != std::string::npos || again.find('\r') != std::string::npos)
      std::abort();
    if (!DecodeLine(again, &n2, &v2) || n2 != name || v2 != value) std::abort();
  }
  return 0;
}
