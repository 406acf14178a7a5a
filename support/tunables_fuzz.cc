// Feeds arbitrary bytes to the tunable list parser, the checker and the debug-level setter, and
// traps when a parsed number leaves its row's range or granularity.
#include <cstddef>
#include <cstdint>

#include "support/error.h"
#include "support/tunables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StrPtr text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));

  TunableStore store;
  store.SetList(text);
  for (int i = 0; i < kNumericTunableCount; ++i) {
    if (!store.RawValue(i)) continue;
    const TunableDef& d = kTunableDefs[i];
    int32_t v = store.StoredValue(i);
    if (v < d.minimum || v > d.maximum || v % d.granularity != 0) __builtin_trap();
  }
  for (int i = kStringTunableFirst; i < kStringTunableFirst + kStringTunableCount; ++i) {
    // A set text is a piece of the input.
    if (store.RawValue(i) && store.GetString(i).Length() > size) __builtin_trap();
  }

  Error e;
  bool good = TunableStore::CheckList(text, &e);
  if (good == e.Test()) __builtin_trap();

  TunableStore levels;
  levels.Set(text);
  return 0;
}
