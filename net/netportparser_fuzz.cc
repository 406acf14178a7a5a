// Fuzzes server address parsing: any bytes as an address text, parsed, checked, copied and
// compared, and the host-text tests run on the raw bytes (which carry no terminating NUL).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/netportparser.h"
#include "net/netutils.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy, so a read past the end is caught.
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  StrPtr text(bytes.get(), static_cast<uint32_t>(size));

  bool bracketed = false;
  NetUtils::IsIPv4Literal(text);
  NetUtils::IsIPv6Literal(text);
  NetUtils::IsMacAddress(text, &bracketed);

  NetPortParser p(text);
  if (!(p.Address() == text)) __builtin_trap();
  // Every part is cut from the address, apart from a host a MAC address was replaced by.
  if (p.Port().Length() > size || p.HostPort().Length() > size) __builtin_trap();
  if (p.Type() < NetPortParser::kNone || p.Type() > NetPortParser::kSsl64) __builtin_trap();
  if (!(p.Transport() == StrPtr(p.EffectivePrefix().name))) __builtin_trap();

  Error e;
  bool valid = p.CheckValid(&e);
  if (valid == e.Test()) __builtin_trap();
  p.AllowsIPv4();
  p.AllowsIPv6();
  p.PrefersIPv4();
  p.PrefersIPv6();
  p.RequiresIPv6();
  p.ExplicitIPv6();
  p.UnqualifiedFollowsRfc3484();
  p.PortNumber();
  p.FindPrefix(bytes.get(), static_cast<int>(size < 5 ? size : 5));

  NetPortParser copy(p);
  if (copy != p) __builtin_trap();
  NetPortParser again(text);
  if (!(again == p)) __builtin_trap();
  NetPortParser assigned;
  assigned = p;
  if (assigned != p) __builtin_trap();
  return 0;
}
