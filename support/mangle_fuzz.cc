// The password mangler over values as a server sends them: a digest or data of any length and
// bytes, and any key. Checks that a wrong length is refused with the output untouched, that every
// hexadecimal result is 32 upper-case digits, that unmangling undoes mangling (on text and on
// digits, a digit the reader cannot read counting as 0), that the exclusive or is its own inverse,
// that working in place gives what working on a copy gives, and that nothing changes the table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/strbuf.h"

namespace {

using platform::testing::Check;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUpperHex32(const StrPtr& s) {
  if (s.Length() != 32) return false;
  for (uint32_t i = 0; i < 32; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  return true;
}

// The digits as the reader takes them: upper case, anything else as '0'.
std::string Canonical(const StrPtr& hex) {
  std::string out;
  for (uint32_t i = 0; i < hex.Length(); ++i) {
    const char c = hex[i];
    out += IsHexDigit(c) ? static_cast<char>(c >= 'a' ? c - 32 : c) : '0';
  }
  return out;
}

void CheckTable(const PasswordMangler& m) {
  static const PasswordMangler fresh;
  Check(std::memcmp(m.Table(), fresh.Table(), PasswordMangler::kTableSize) == 0);
}

// One Transform, with the length rule and the output checked; true when it was accepted.
bool Transform(PasswordMangler* m, const StrPtr& input, const StrPtr& key, StrBuf* out,
               bool unmangle, bool hex) {
  const uint32_t n = input.Length();
  const bool acceptable = unmangle ? (n == 0 || n == 32) : hex ? n == 32 : n <= 16;
  out->Set("untouched");
  Error e;
  m->Transform(input, key, out, unmangle, hex, &e);
  CheckTable(*m);
  Check(e.Test() == !acceptable);
  if (!acceptable) {
    Check(*out == StrPtr("untouched"));
    return false;
  }
  if (!unmangle || hex) Check(IsUpperHex32(*out));
  // In place, as a caller that reuses its buffer does.
  StrBuf same(input);
  Error e2;
  m->Transform(same, key, &same, unmangle, hex, &e2);
  Check(!e2.Test() && same == *out);
  return true;
}

void CheckDigest(PasswordMangler* m, const StrPtr& digest, const StrPtr& key) {
  StrBuf mangled;
  if (Transform(m, digest, key, &mangled, false, true)) {
    StrBuf back;
    Check(Transform(m, mangled, key, &back, true, true));
    Check(back.ToString() == Canonical(digest));
  }
  StrBuf plain;
  if (Transform(m, digest, key, &plain, true, false)) {
    Check(plain.Length() <= 16 && std::memchr(plain.Text(), 0, plain.Length()) == nullptr);
  }
}

void CheckText(PasswordMangler* m, const StrPtr& text, const StrPtr& key) {
  StrBuf mangled;
  if (!Transform(m, text, key, &mangled, false, false)) return;
  StrBuf back;
  Check(Transform(m, mangled, key, &back, true, false));
  // The block is zero-filled, and unmangled text ends at its first zero byte.
  const void* zero = std::memchr(text.Text(), 0, text.Length());
  const uint32_t kept =
      zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - text.Text()) : text.Length();
  Check(back == StrPtr(text.Text(), kept));
}

void CheckMangle(PasswordMangler* m, const StrPtr& text, const StrPtr& key) {
  StrBuf out;
  Error e;
  m->Mangle(text, key, &out, &e);
  CheckTable(*m);
  Check(!e.Test());
  Check(out.Length() == (text.Length() + 15) / 16 * 32);
  for (uint32_t at = 0; at < text.Length(); at += 16) {
    StrBuf block;
    const uint32_t n = text.Length() - at < 16 ? text.Length() - at : 16;
    Check(Transform(m, StrPtr(text.Text() + at, n), key, &block, false, false));
    Check(StrPtr(out.Text() + at * 2, 32) == block);
  }
}

void CheckXor(PasswordMangler* m, const StrPtr& value, const StrPtr& other) {
  StrBuf v(value);
  Error e;
  m->XorHex(&v, other, &e);
  CheckTable(*m);
  if (value.Length() != 32 || other.Length() != 32) {
    Check(e.Test() && v == value);
    return;
  }
  Check(!e.Test() && IsUpperHex32(v));
  m->XorHex(&v, other, &e);
  Check(!e.Test() && v.ToString() == Canonical(value));
}

}  // namespace

// Input: one byte giving the key's length (up to 20, so keys longer than 16 bytes come too), the
// key, then the value; the value's second half also serves as the other operand of the exclusive
// or.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t keyLength = std::min<size_t>(data[0] % 21, size - 1);
  const StrPtr key(reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(keyLength));
  const char* rest = reinterpret_cast<const char*>(data + 1 + keyLength);
  const auto n = static_cast<uint32_t>(size - 1 - keyLength);
  const StrPtr value(rest, n);

  PasswordMangler m;
  CheckDigest(&m, value, key);
  CheckText(&m, value, key);
  CheckMangle(&m, value, key);
  CheckXor(&m, StrPtr(rest, n / 2), StrPtr(rest + n / 2, n - n / 2));
  if (n >= 64) CheckXor(&m, StrPtr(rest, 32), StrPtr(rest + 32, 32));
  return 0;
}
