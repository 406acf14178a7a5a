// Mapping lines written by scripts: splitting, reading two sides and rendering stay memory-safe on
// any text, drop every double quote, and a rendered entry reads back as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "files/map/splitmapline.h"
#include "platform/testing/fuzz_check.h"
#include "support/strbuf.h"

namespace {

using platform::testing::Check;

bool HasQuote(const StrPtr& s) { return std::memchr(s.Text(), '"', s.Length()) != nullptr; }

bool Same(const StrBuf& a, const StrBuf& b) { return a == b; }

}  // namespace

// Layout: text up to the first newline is the left side, the rest the right side; the whole input
// is also split as one line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const StrPtr whole(text, static_cast<uint32_t>(size));
  StrBuf left, right;
  int kind = -1;

  ParseMapLine(whole, &left, &right, &kind);
  Check(kind >= 0 && kind <= 3 && !HasQuote(left) && !HasQuote(right));
  Check(left.Length() <= size && right.Length() <= size);

  const char* newline = static_cast<const char*>(std::memchr(text, '\n', size));
  const uint32_t cut =
      newline ? static_cast<uint32_t>(newline - text) : static_cast<uint32_t>(size);
  const StrPtr rest =
      newline ? StrPtr(newline + 1, static_cast<uint32_t>(size - cut - 1)) : StrPtr();
  ParseMapSides(StrPtr(text, cut), rest, &left, &right, &kind);
  Check(kind >= 0 && kind <= 3 && !HasQuote(left) && !HasQuote(right));

  // A rendered entry reads back whole, as long as it can be written at all: no quote in a side, a
  // right side (an empty one reads back as a copy of the left), and a left side that does not begin
  // with what would read as a marker.
  if (right.Length() == 0 || (left.Length() > 0 && MapMarkerKind(left.Text()[0]) != 0)) return 0;
  StrBuf line, left2, right2;
  FormatMapLine(left, right, kind, &line);
  int kind2 = -1;
  ParseMapLine(line, &left2, &right2, &kind2);
  Check(Same(left, left2) && Same(right, right2) && kind == kind2);
  return 0;
}
