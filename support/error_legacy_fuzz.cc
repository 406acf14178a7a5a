// Fuzzes Error::ReadLegacyText, the old text form a server sends its errors in, then formats,
// copies and merges what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/error.h"
#include "support/strbufdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFF0u) return 0;
  Error e;
  e.ReadLegacyText(StrPtr(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
  if (e.GetErrorCount() > Error::kMaxMessages) std::abort();
  StrBuf out;
  e.Fmt(&out, 2);
  Error copy;
  copy.CopyFrom(e);
  copy.MergeFrom(e, true);
  copy.Snap();
  copy.Fmt(&out, 8);
  StrBufDict d;
  copy.WriteToDict(&d, false);
  return 0;
}
