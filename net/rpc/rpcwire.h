// What the send and receive buffers share of a variable's wire form: the bytes after a name, and
// the measure and comparison of names, which every lookup and every stored variable makes.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/strbuf.h"

namespace rpc_internal {

// The name's NUL and the four bytes of the value's length that follow every name.
inline constexpr uint32_t kNameTail = 5;

// Names are nearly always a few bytes. Up to kShortName bytes they are read a word at a time (two
// overlapping 4-byte loads cover any length from 4 to 8, two 8-byte ones any from 9 to 16), which
// costs less than the call and set-up of the library's routines and takes no branch per byte.
inline constexpr uint32_t kShortName = 16;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether any byte of the word is 0.
inline bool HasZeroByte(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

inline bool HasZeroByte32(uint32_t v) { return ((v - 0x01010101u) & ~v & 0x80808080u) != 0; }

// A name's length up to its first NUL: a name ends at its NUL on the wire.
inline uint32_t NameLength(const StrPtr& name) {
  const char* p = name.Text();
  const uint32_t n = name.Length();
  bool nul;
  if (n > kShortName) {
    return static_cast<uint32_t>(strnlen(p, n));
  } else if (n > 8) {
    nul = HasZeroByte(Load64(p)) || HasZeroByte(Load64(p + n - 8));
  } else if (n >= 4) {
    nul = HasZeroByte32(Load32(p)) || HasZeroByte32(Load32(p + n - 4));
  } else {
    nul = (n > 0 && p[0] == 0) || (n > 1 && p[1] == 0) || (n > 2 && p[2] == 0);
  }
  return nul ? static_cast<uint32_t>(strnlen(p, n)) : n;
}

// Whether n bytes at a equal n bytes at b.
inline bool SameBytes(const char* a, const char* b, uint32_t n) {
  if (n > kShortName) return std::memcmp(a, b, n) == 0;
  if (n > 8) return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
  if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace rpc_internal
