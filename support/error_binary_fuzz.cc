// Fuzzes Error::ReadBinary, the packed form prompts and choices arrive in, then gives positional
// arguments at the walk it read, formats, copies and merges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/error.h"
#include "support/strbufdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFF0u) return 0;
  Error e;
  e.ReadBinary(StrPtr(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
  if (e.GetErrorCount() > Error::kMaxMessages) std::abort();
  if (e.VarDict() && e.VarDict()->EntryCount() > 20) std::abort();
  e.AddArg("first").AddArg("second").AddIntArg(3);
  StrBuf out;
  e.Fmt(&out, 3);
  Error copy;
  copy.CopyFrom(e);
  copy.AddArg("more");
  copy.MergeFrom(e, false);
  copy.Fmt(&out, 0);
  e.Snap();
  e.Fmt(&out, 4);
  StrBufDict d;
  e.WriteToDict(&d, true);
  return 0;
}
