// Splitting a server address into transport, host and port; the family choice a numeric host makes,
// MAC-address hosts, and the address checks.
#include "net/netportparser.h"

#include <cstring>

#include "net/netutils.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/tunables.h"

namespace {

// Order matters: the first match wins. The last entry ends the table and stands for "no prefix".
constexpr NetPortPrefix kPrefixes[] = {
    {"jsh", NetPortParser::kJsh},     {"rsh", NetPortParser::kRsh},
    {"tcp", NetPortParser::kTcp},     {"tcp4", NetPortParser::kTcp4},
    {"tcp6", NetPortParser::kTcp6},   {"tcp46", NetPortParser::kTcp46},
    {"tcp64", NetPortParser::kTcp64}, {"ssl", NetPortParser::kSsl},
    {"ssl4", NetPortParser::kSsl4},   {"ssl6", NetPortParser::kSsl6},
    {"ssl46", NetPortParser::kSsl46}, {"ssl64", NetPortParser::kSsl64},
    {"", NetPortParser::kNone},
};
// Index 12 of 13 entries, the one of type kNone. Look-ups that miss return it and the constructors
// start from it, so written_ and effective_ are never null.
constexpr const NetPortPrefix* kEndEntry = &kPrefixes[sizeof kPrefixes / sizeof kPrefixes[0] - 1];

// Searches by length, not up to a NUL, so an address holding NUL bytes is searched to its end.
const char* Find(const StrPtr& s, char c) {
  return static_cast<const char*>(std::memchr(s.Text(), c, s.Length()));
}

}  // namespace

const NetPortPrefix* NetPortParser::BuiltInPrefixes() { return kPrefixes; }

NetPortParser::NetPortParser() : written_(kEndEntry), effective_(kEndEntry) {}

NetPortParser::NetPortParser(const StrPtr& address, const NetPortPrefix* extra)
    : address_(address), written_(kEndEntry), effective_(kEndEntry), extra_(extra) {
  Parse();
}

NetPortParser::NetPortParser(const NetPortParser& other)
    : address_(other.address_),
      transport_(other.transport_),
      host_(other.host_),
      port_(other.port_),
      hostPort_(other.hostPort_),
      hostGiven_(other.hostGiven_),
      written_(other.written_),
      effective_(other.effective_),
      extra_(other.extra_) {}

NetPortParser::~NetPortParser() = default;

NetPortParser& NetPortParser::operator=(const NetPortParser& other) {
  address_ = other.address_;
  transport_ = other.transport_;
  host_ = other.host_;
  port_ = other.port_;
  hostPort_ = other.hostPort_;
  hostGiven_ = other.hostGiven_;
  written_ = other.written_;
  effective_ = other.effective_;
  extra_ = other.extra_;
  return *this;
}

bool NetPortParser::operator==(const NetPortParser& other) const {
  return address_ == other.address_ && transport_ == other.transport_ && host_ == other.host_ &&
         port_ == other.port_ && hostPort_ == other.hostPort_ && hostGiven_ == other.hostGiven_ &&
         written_->type == other.written_->type && effective_->type == other.effective_->type &&
         extra_ == other.extra_;
}

const NetPortPrefix& NetPortParser::FindPrefix(const char* text, int length) const {
  if (length < 3 || length > 5) return *kEndEntry;
  for (const NetPortPrefix* table : {static_cast<const NetPortPrefix*>(kPrefixes), extra_}) {
    if (!table) continue;
    // The compare stops after length bytes, so a longer name also matches its own beginning. "tcp"
    // must therefore stand before "tcp4", and "tcp4" before "tcp46", or "tcp:" would come back as
    // another type.
    for (const NetPortPrefix* p = table; p->name[0]; ++p) {
      // A name shorter than length meets its NUL against a byte of text and differs.
      if (CompareFoldedBounded(p->name, text, static_cast<size_t>(length)) == 0) return *p;
    }
  }
  return *kEndEntry;
}

const NetPortPrefix& NetPortParser::EntryOfType(int32_t type) const {
  for (const NetPortPrefix* p = kPrefixes; p->name[0]; ++p)
    if (p->type == type) return *p;
  return *kEndEntry;
}

// Works in four steps: prefix, split into host and port, MAC replacement, family choice.
// effective_ and transport_ are settled last because they depend on the host the earlier steps
// leave; command addresses return early and set both themselves.
void NetPortParser::Parse() {
  written_ = effective_ = kEndEntry;
  transport_.Clear();
  host_.Clear();
  port_.Clear();
  hostPort_.Clear();
  hostGiven_ = false;

  StrPtr rest = address_;
  if (const char* colon = Find(address_, ':')) {
    int length = static_cast<int>(colon - address_.Text());
    const NetPortPrefix& found = FindPrefix(address_.Text(), length);
    if (found.type != kNone) {
      written_ = &found;
      // "ssl:server:1666" has 15 bytes; less the 3 of the prefix and its colon, 11 remain:
      // "server:1666".
      rest = StrPtr(colon + 1, address_.Length() - static_cast<uint32_t>(length) - 1);
      if (found.type == kJsh || found.type == kRsh) {
        // The rest is a command line, colons and all.
        host_ = rest;
        hostPort_ = rest;
        // Returning from here leaves port_ empty and hostGiven_ false, which CheckValid accepts
        // for the two command types.
        effective_ = written_;
        transport_ = found.name;
        return;
      }
    }
  } else if (address_ == "jsh" || address_ == "rsh") {
    written_ = effective_ = &FindPrefix(address_.Text(), 3);
    host_ = address_;
    hostPort_ = address_;
    transport_ = written_->name;
    return;
  }

  const char* begin = rest.Text();
  const char* end = begin + rest.Length();
  const char* closing = nullptr;
  if (rest.Length() && begin[0] == '[')
    closing = static_cast<const char*>(memrchr(begin, ']', rest.Length()));

  int colons = 0;
  const char* lastColon = nullptr;
  for (const char* p = begin; p < end; ++p) {
    if (*p == ':') {
      ++colons;
      lastColon = p;
    }
  }

  hostPort_ = rest;
  if (closing) {
    host_.Set(begin + 1, static_cast<uint32_t>(closing - begin - 1));
    const char* portStart = closing + 1;
    // The bound check matters for "[::1]", where portStart equals end and may not be read.
    // hostGiven_ then stays false and the port is empty, so CheckValid refuses the address.
    if (portStart < end && *portStart == ':') {
      --colons;
      hostGiven_ = true;
      ++portStart;
    }
    port_.Set(portStart, static_cast<uint32_t>(end - portStart));
  } else if (lastColon) {
    // Splitting at the last colon lets an IPv6 host go without brackets: "::1:1666" gives "::1"
    // and "1666".
    host_.Set(begin, static_cast<uint32_t>(lastColon - begin));
    port_.Set(lastColon + 1, static_cast<uint32_t>(end - lastColon - 1));
    --colons;
    hostGiven_ = true;
  } else {
    port_ = rest;
  }

  bool bracketed = false;
  if (NetUtils::IsMacAddress(host_, &bracketed)) {
    StrPtr mac = host_;
    if (bracketed) {
      // n is the last index, which is also the length once the opening bracket is dropped; a
      // closing bracket takes one more. "[ab]" gives 3, then 2.
      uint32_t n = mac.Length() - 1;
      if (mac[n] == ']') --n;
      mac = StrPtr(mac.Text() + 1, n);
    }
    StrBuf macText(mac);
    StrBuf ipv4;
    StrBuf ipv6;
    if (NetUtils::AdapterAddresses(macText, &ipv4, &ipv6)) {
      int32_t t = written_->type;
      // IPv4 wins unless the prefix puts IPv6 first and the adapter has an IPv6 address. With both
      // present, tcp46 takes the IPv4 one and tcp64 the IPv6 one; tcp6 still takes IPv4 when there
      // is nothing else.
      bool wantsIPv6 = t == kTcp6 || t == kTcp64 || t == kSsl6 || t == kSsl64;
      if (!ipv4.Empty() && !(wantsIPv6 && !ipv6.Empty()))
        host_ = ipv4;
      else if (!ipv6.Empty())
        host_ = ipv6;
    }
  }

  // A numeric host settles the family of an address that did not name one.
  effective_ = written_;
  int32_t t = written_->type;
  // A prefix that names a family is kept whatever the host looks like, so "tcp4:[::1]:1666" stays
  // tcp4.
  if (t == kNone || t == kTcp || t == kSsl) {
    bool ssl = t == kSsl;
    if (colons >= 2 && NetUtils::IsIPv6Literal(host_))
      effective_ = &EntryOfType(ssl ? kSsl6 : kTcp6);
    else if (colons < 2 && NetUtils::IsIPv4Literal(host_))
      effective_ = &EntryOfType(ssl ? kSsl4 : kTcp4);
  }
  transport_ = effective_->name;
}

bool NetPortParser::CheckValid(Error* e) const {
  int32_t t = Type();
  bool command = t == kJsh || t == kRsh;
  if (!command && Find(host_, ',')) {
    e->Set(MsgNet::BadZ7Port).AddArg(address_);
    return false;
  }
  // "server:" passes by its host part alone; "ssl:" has neither part and is refused.
  if (command || hostGiven_ || !port_.Empty()) return true;
  e->Set(MsgNet::NoPortInAddress).AddArg(address_);
  return false;
}

bool NetPortParser::FollowsRfc3484() const { return TunableTable::Value(kTuneNetRfc3484) != 0; }

bool NetPortParser::AllowsIPv4() const {
  int32_t t = Type();
  // The range check shuts out types that an extra table brings, such as numbers above kSsl64.
  return t >= kNone && t <= kSsl64 && t != kJsh && t != kRsh && t != kTcp6 && t != kSsl6;
}

bool NetPortParser::AllowsIPv6() const {
  switch (Type()) {
    case kTcp6:
    case kTcp46:
    case kTcp64:
    case kSsl6:
    case kSsl46:
    case kSsl64:
      return true;
    case kNone:
    case kTcp:
    case kSsl:
      return FollowsRfc3484();
    default:
      return false;
  }
}

bool NetPortParser::PrefersIPv4() const {
  switch (Type()) {
    case kTcp4:
    case kSsl4:
      return true;
    case kNone:
    case kTcp:
    case kSsl:
      return !FollowsRfc3484();
    default:
      return false;
  }
}

bool NetPortParser::PrefersIPv6() const {
  int32_t t = Type();
  return t == kTcp6 || t == kTcp64 || t == kSsl6 || t == kSsl64;
}

bool NetPortParser::RequiresIPv6() const { return Type() == kTcp6 || Type() == kSsl6; }

bool NetPortParser::ExplicitIPv6() const {
  int32_t t = Type();
  return t == kTcp6 || t == kTcp46 || t == kTcp64 || t == kSsl6 || t == kSsl46 || t == kSsl64;
}

bool NetPortParser::UnqualifiedFollowsRfc3484() const {
  int32_t t = Type();
  return (t == kNone || t == kTcp || t == kSsl) && FollowsRfc3484();
}

int NetPortParser::PortNumber() const {
  int64_t v = 0;
  for (uint32_t i = 0; i < port_.Length() && port_[i] >= '0' && port_[i] <= '9'; ++i) {
    v = v * 10 + (port_[i] - '0');
    // Clamping inside the loop keeps v small enough for the next v * 10 + 9 to fit in 64 bits.
    // "99999999999" stops at its tenth digit. No limit of 65535 is applied.
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(v);
}
