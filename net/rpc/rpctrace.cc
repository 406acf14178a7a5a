// The variable trace of the RPC buffers, the secrets it hides, and the masked byte dump.
#include "net/rpc/rpctrace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "net/rpc/rpcwire.h"
#include "support/debug.h"
#include "support/strops.h"

namespace rpc::internal {

namespace {

// The one list of secret-bearing variables, by the service whose message carries them. The
// challenge is hidden with its answers: together they are enough to try passwords offline.
struct SecretVar {
  std::string_view service;
  std::string_view name;
  bool sent;
  bool received;
};

constexpr SecretVar kSecretVars[] = {
    // The challenge, and the answers: digests of the password or ticket mixed with it.
    {"client-Crypto", "token", true, true},
    {"client-Crypto", "token2", true, false},
    // The typed answer, as typed, as its digest or mangled; the question itself is not secret.
    {"client-Prompt", "data", true, false},
    // A new ticket or password, in the clear or masked under the password's digest, and the value
    // the mask is made from.
    {"client-SetPassword", "data", false, true},
    {"client-SetPassword", "digest", false, true},
    // The credential a single sign-on handler or program produced.
    {"client-SSO", "sso", true, false},
};

constexpr uint64_t SecretShapes(bool sent) {
  uint64_t bits = 0;
  for (const SecretVar& s : kSecretVars)
    if (sent ? s.sent : s.received)
      bits |= uint64_t{1} << SecretShapeBit(static_cast<unsigned char>(s.name[0]), s.name.size());
  return bits;
}

bool SameText(const StrPtr& s, std::string_view text) {
  return s.Length() == text.size() && std::memcmp(s.Text(), text.data(), text.size()) == 0;
}

// The bytes before the first NUL: a value may hold NULs, and the trace shows only what a C string
// print of it would.
int PrintableLength(const StrPtr& s) { return static_cast<int>(strnlen(s.Text(), s.Length())); }

// One variable of a body at a walk's position.
struct WalkedVar {
  StrPtr name;
  uint32_t valueStart;
  uint32_t valueLength;
  // The value has its length and its NUL within the body, as Parse requires.
  bool whole;
};

// Reads the variable at *at and moves past it. False at the end of the body or when no value can
// start inside it (a name without its NUL, or a length field cut by the end). A malformed or cut
// value is reported as running to the end of the body, and the walk ends there.
bool NextVar(const StrPtr& body, uint32_t* at, WalkedVar* var) {
  const uint32_t n = body.Length();
  if (*at >= n) return false;
  const char* p = body.Text() + *at;
  WireVar wire;
  const WireCheck check = ReadVar(p, body.Text() + n, &wire);
  if (check == WireCheck::kNoValue) return false;
  var->name = StrPtr(p, wire.nameLength);
  var->valueStart = *at + wire.ValueOffset();
  var->whole = check == WireCheck::kWhole;
  if (var->whole) {
    var->valueLength = wire.valueLength;
    *at += static_cast<uint32_t>(wire.size);
  } else {
    var->valueLength = n - var->valueStart;
    *at = n;
  }
  return true;
}

}  // namespace

constinit const uint64_t kSecretShapes[2] = {SecretShapes(true), SecretShapes(false)};

bool IsHiddenVar(TraceDirection direction, const StrPtr* service, const StrPtr& name) {
  if (service && service->Length() == 0) return false;
  if (!MaybeHiddenVar(direction, name)) return false;
  for (const SecretVar& s : kSecretVars) {
    if (!(direction == TraceDirection::kSent ? s.sent : s.received)) continue;
    if (SameText(name, s.name) && (!service || SameText(*service, s.service))) return true;
  }
  return false;
}

void TraceVarLine(const char* label, bool received, const StrPtr& name, const StrPtr& value,
                  bool hidden) {
  if (hidden) {
    DebugOut::Printf("%s %.*s = <hidden> (%u bytes)\n", label, PrintableLength(name), name.Text(),
                     value.Length());
    return;
  }
  int level = DebugLevel(kDebugRpc);
  bool big = value.Length() >= kTraceBigValue;
  if (big && level >= 9) {
    StrBuf escaped;
    PercentEscapeTo(StrPtr(value.Text(), kTraceCutLength), &escaped, false, false);
    DebugOut::Printf(received ? "%s %.*s <truncated> %s\n" : "%s %.*s = <truncated> %s\n", label,
                     PrintableLength(name), name.Text(), escaped.Text());
    return;
  }
  if (big) {
    DebugOut::Printf("%s %.*s = <big>\n", label, PrintableLength(name), name.Text());
    return;
  }
  DebugOut::Printf("%s %.*s = %.*s\n", label, PrintableLength(name), name.Text(),
                   PrintableLength(value), value.Text());
}

bool FindFunc(const StrPtr& body, StrPtr* func) {
  uint32_t at = 0;
  WalkedVar var;
  while (NextVar(body, &at, &var) && var.whole) {
    if (SameText(var.name, "func")) {
      *func = StrPtr(body.Text() + var.valueStart, var.valueLength);
      return true;
    }
  }
  return false;
}

void FindHiddenValues(const StrPtr& body, std::vector<HiddenRange>* out) {
  StrPtr func;
  const StrPtr* service = FindFunc(body, &func) ? &func : nullptr;
  uint32_t at = 0;
  WalkedVar var;
  while (NextVar(body, &at, &var)) {
    if (IsHiddenVar(TraceDirection::kReceived, service, var.name))
      out->push_back({var.valueStart, var.valueLength});
  }
}

void DumpMasked(const char* label, const StrPtr& bytes, const std::vector<HiddenRange>& hidden) {
  static const char kDigits[] = "0123456789abcdef";
  StrBuf line;
  const uint32_t n = bytes.Length();
  size_t next = 0;
  for (uint32_t i = 0; i < n;) {
    while (next < hidden.size() && hidden[next].start < i) ++next;
    if (next < hidden.size() && hidden[next].start == i && hidden[next].length > 0) {
      line << "<hidden> (" << hidden[next].length << " bytes)";
      i += std::min(hidden[next].length, n - i);
      ++next;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(bytes[i++]);
    if (c >= 0x20 && c < 0x7F) {
      line.AppendChar(static_cast<char>(c));
    } else {
      char hex[4] = {'<', kDigits[c >> 4], kDigits[c & 15], '>'};
      line.AppendBytes(hex, 4);
    }
  }
  DebugOut::Printf("%s %u: %s\n", label, n, line.Text());
}

}  // namespace rpc::internal
