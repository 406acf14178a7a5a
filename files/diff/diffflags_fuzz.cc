// Fuzzes the option letters: every field stays in its range, and the view and C-string forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/diff/diffflags.h"
#include "support/strbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  StrPtr view(text.data(), static_cast<uint32_t>(text.size()));
  DiffFlags f;
  f.ParseStr(&view);
  if (f.style < 0 || f.style > 5 || f.unit < 0 || f.unit > 5 || f.grid < 0 || f.grid > 4 ||
      f.contextLines < -1 || f.ContextLines() < 0)
    std::abort();
  if (text.find('\0') == std::string::npos) {
    DiffFlags g(text.c_str());
    if (g.style != f.style || g.unit != f.unit || g.grid != f.grid ||
        g.contextLines != f.contextLines)
      std::abort();
  }
  return 0;
}
