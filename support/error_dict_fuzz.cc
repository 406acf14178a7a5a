// Fuzzes Error::ReadFromDict over a message dictionary built from the input ("name=value" lines),
// then formats, extends, copies, merges, snaps and writes the Error back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/strbufdict.h"

namespace {

const ErrorId kExtra = {0x3208040Au, "%a% [b %b%|none] %'q%'% %!% %c%"};

using platform::testing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  StrBufDict dict;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!eol) eol = end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', eol - p));
    if (eq)
      dict.StoreValue(StrPtr(p, static_cast<uint32_t>(eq - p)),
                      StrPtr(eq + 1, static_cast<uint32_t>(eol - eq - 1)));
    p = eol + 1;
  }

  Error e;
  e.ReadFromDict(&dict);
  Check(e.GetErrorCount() <= Error::kMaxMessages);
  StrBuf out;
  for (int flags = 0; flags < 16; flags += 5) e.Fmt(&out, flags);

  Error copy;
  copy.CopyFrom(e);
  Error merged;
  merged.Set(kExtra).AddArg("1").AddArg("2");
  merged.MergeFrom(e, size & 1);
  Check(merged.GetErrorCount() <= Error::kMaxMessages);
  merged.Fmt(&out, 0);

  StrBufDict written;
  e.WriteToDict(&written, size & 2);
  Error back;
  back.ReadFromDict(&written);
  // An Error that holds messages of severity 0 only is empty and writes nothing.
  Check(back.GetErrorCount() == (e.GetSeverity() == E_EMPTY ? 0 : e.GetErrorCount()));
  back.Fmt(&out, 0);

  e.Set(kExtra).AddArg("x").AddArg("y").AddArg("z");
  e.Snap();
  dict.RemoveAll();
  e.Fmt(&out, 1);
  copy.Fmt(&out, 2);
  return 0;
}
