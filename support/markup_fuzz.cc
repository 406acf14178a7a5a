// Fuzzes the markup: the input is a format (and, after a "\0\0", "name=value" lines for its
// variables); it is expanded, unquoted, and walked by positional arguments as an Error's format.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/error.h"
#include "support/markup.h"
#include "support/strbufdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFF0u) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  const char* split = nullptr;
  for (const char* q = p; q + 1 < end; ++q)
    if (q[0] == '\0' && q[1] == '\0') {
      split = q;
      break;
    }
  StrBufDict vars;
  vars.Store("user", "bob");
  vars.Store("empty", "");
  vars.Store("pct", "%x% [a|b] %'q'%");
  const char* formatEnd = split ? split : end;
  for (const char* q = split ? split + 2 : end; q < end;) {
    const char* eol = static_cast<const char*>(std::memchr(q, '\n', end - q));
    if (!eol) eol = end;
    const char* eq = static_cast<const char*>(std::memchr(q, '=', eol - q));
    if (eq)
      vars.StoreValue(StrPtr(q, static_cast<uint32_t>(eq - q)),
                      StrPtr(eq + 1, static_cast<uint32_t>(eol - eq - 1)));
    q = eol + 1;
  }

  // The format is handed over with its exact length: nothing after it may be read.
  const StrPtr format(p, static_cast<uint32_t>(formatEnd - p));
  StrBuf out;
  AppendMarkupExpanded(&out, format, &vars);
  AppendMarkupExpanded(&out, format, nullptr);
  StrBuf unquoted;
  AppendMarkupUnquoted(&unquoted, format);

  // As a catalog format (NUL-terminated, like every format an Error holds).
  const std::string text(p, formatEnd);
  const ErrorId id = {0x32000001u, text.c_str()};
  Error e;
  e.Set(id);
  for (int i = 0; i < 25; ++i) e.AddIntArg(i);
  e.Fmt(&out, 0);
  return 0;
}
