// What the process's heap holds, from the allocator's own counters, for tests that bound the memory
// a structure or a peer's messages cost. Test code only.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <vector>

namespace support::testing {

// Heap bytes in use: small blocks and mapped ones.
inline size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether HeapInUse sees allocations: a sanitizer's allocator bypasses the counters, so a test that
// measures skips when this is false.
inline bool HeapCountersWork() {
  size_t before = HeapInUse();
  std::vector<char> probe(1 << 22, 'x');
  return HeapInUse() >= before + probe.size();
}

}  // namespace support::testing
