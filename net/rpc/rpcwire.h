// A variable's wire form, read and written: the one reader of a variable in a body, which the
// receive buffer's parse, the walk of a message read ahead and the trace's walk all call, and what
// the send and receive buffers share of it (the length field, the measure and comparison of names,
// which every lookup and every stored variable makes). Inline: it runs for every variable of every
// message.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/strbuf.h"

namespace rpc::internal {

// A variable is its name, the name's NUL, its value's length (four bytes, little-endian), the
// value and the value's NUL. kNameTail is the NUL and the length field that follow every name.
inline constexpr uint32_t kNameTail = 5;
// A value length at or above this is malformed: no body can hold it.
inline constexpr uint32_t kMaxValueLength = 0x80000000u;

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

// The high bit of each byte of the word that is 0, and maybe of bytes above such a one (a borrow
// runs upward): never of a byte below the lowest 0, so the lowest flag marks the lowest 0.
inline uint64_t ZeroBytes(uint64_t v) {
  return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}
inline uint32_t ZeroBytes32(uint32_t v) { return (v - 0x01010101u) & ~v & 0x80808080u; }

// The first NUL in [p, end), or null: where a name in a body ends. The search never passes end: a
// body that was cut or forged need not hold a NUL where a name should end.
// Names are short, so up to kShortName bytes are searched a word at a time (on a little-endian
// machine the lowest byte of a word is the first in memory), which finds nearly every NUL before a
// library call would have started; only a longer name goes on to memchr.
inline const char* FindNul(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      uint64_t zero = ZeroBytes(Load64(p));
      if (zero != 0) return p + std::countr_zero(zero) / 8;
      if (n <= kShortName) {
        // The last eight bytes, overlapping the first: those are not 0.
        zero = ZeroBytes(Load64(end - 8));
        return zero != 0 ? end - 8 + std::countr_zero(zero) / 8 : nullptr;
      }
      zero = ZeroBytes(Load64(p + 8));
      if (zero != 0) return p + 8 + std::countr_zero(zero) / 8;
      p += kShortName;
    } else if (n >= 4) {
      uint32_t zero = ZeroBytes32(Load32(p));
      if (zero != 0) return p + std::countr_zero(zero) / 8;
      zero = ZeroBytes32(Load32(end - 4));
      return zero != 0 ? end - 4 + std::countr_zero(zero) / 8 : nullptr;
    } else {
      for (; p < end; ++p)
        if (*p == 0) return p;
      return nullptr;
    }
  }
  return static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
}

// A name's length up to its first NUL: a name ends at its NUL on the wire. Unlike a body's names,
// a name handed in nearly never holds a NUL, so a short one is only asked whether it does, with
// FindNul's word test but not where: every stored variable and every lookup measures a name, and
// FindNul's fuller search made them measurably slower (it also grew this past what the compiler
// places inline).
inline uint32_t NameLength(const StrPtr& name) {
  const char* p = name.Text();
  const uint32_t n = name.Length();
  bool nul;
  if (n > kShortName) {
    return static_cast<uint32_t>(strnlen(p, n));
  } else if (n > 8) {
    nul = ZeroBytes(Load64(p)) != 0 || ZeroBytes(Load64(p + n - 8)) != 0;
  } else if (n >= 4) {
    nul = ZeroBytes32(Load32(p)) != 0 || ZeroBytes32(Load32(p + n - 4)) != 0;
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

// The value length field at p.
inline uint32_t GetLength(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

inline void PutLength(char* p, uint32_t n) {
  p[0] = static_cast<char>(n & 0xFF);
  p[1] = static_cast<char>((n >> 8) & 0xFF);
  p[2] = static_cast<char>((n >> 16) & 0xFF);
  p[3] = static_cast<char>((n >> 24) & 0xFF);
}

// One variable of a body, as ReadVar found it at its first byte.
struct WireVar {
  // The bytes before the name's NUL; to the end of the body when there is none.
  uint32_t nameLength;
  // The value's length as its field says; 0 when the field is not inside the body.
  uint32_t valueLength;
  // From the first byte of the name to the first byte after the variable, as far as the variable
  // claims to reach: past the body's end when it was cut, and for one whose value cannot start
  // inside the body, to the end of its length field. Offsets are 64-bit, so a hostile length
  // cannot wrap them.
  uint64_t size;

  // From the first byte of the name to the first byte of the value.
  uint32_t ValueOffset() const { return nameLength + kNameTail; }
};

// What ReadVar found.
enum class WireCheck {
  // The name, its NUL, the length field, the value and its NUL, all inside the body.
  kWhole,
  // No value can start inside the body: the name has no NUL, or the length field is cut.
  kNoValue,
  // The value is malformed: a length of kMaxValueLength or more, or a value that runs past the end
  // or is not followed by NUL.
  kBadValue,
};

// Reads the variable whose name starts at p, in a body that ends at end (p < end). Never reads at
// or past end. The next variable starts var->size bytes after p when the variable is whole.
inline WireCheck ReadVar(const char* p, const char* end, WireVar* var) {
  const char* nul = FindNul(p, end);
  const uint64_t room = static_cast<uint64_t>(end - p);
  var->nameLength = static_cast<uint32_t>((nul ? nul : end) - p);
  var->valueLength = 0;
  var->size = uint64_t{var->nameLength} + kNameTail;
  if (!nul || var->size > room) return WireCheck::kNoValue;
  var->valueLength = GetLength(nul + 1);
  var->size += uint64_t{var->valueLength} + 1;
  if (var->valueLength >= kMaxValueLength || var->size > room || p[var->size - 1] != 0)
    return WireCheck::kBadValue;
  return WireCheck::kWhole;
}

}  // namespace rpc::internal
