// NetPortParser: a server address ([transport:][host:]port) split into its transport prefix, host
// and port, with the questions the endpoints and the address look-up ask of it.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;

// An entry of a prefix table. A table ends with the entry whose name is empty.
struct NetPortPrefix {
  const char* name;
  int32_t type;
};

// Holds its own copies of every text, so it may be copied and outlive the address it was given.
// Not synchronised; reads the tunable net.rfc3484 on every family question.
class NetPortParser {
 public:
  // Prefix types; the transport the address names.
  enum Type : int32_t {
    kNone = 0,  // no recognised prefix
    kJsh = 1,   // a command's standard streams
    kRsh = 2,   // a command's standard streams
    kTcp = 3,
    kTcp4 = 4,
    kTcp6 = 5,
    kTcp46 = 6,
    kTcp64 = 7,
    kSsl = 8,
    kSsl4 = 9,
    kSsl6 = 10,
    kSsl46 = 11,
    kSsl64 = 12,
  };

  // All texts empty, both entries the end entry; parses nothing.
  NetPortParser();
  // Copies the address and parses it. extra, when not null, is a second prefix table searched after
  // the built-in one; it must outlive the parser and its copies.
  explicit NetPortParser(const StrPtr& address, const NetPortPrefix* extra = nullptr);
  NetPortParser(const NetPortParser& other);
  virtual ~NetPortParser();
  virtual NetPortParser& operator=(const NetPortParser& other);
  // Compares every text exactly, the host-given flag, both entries' types and the extra table.
  virtual bool operator==(const NetPortParser& other) const;
  virtual bool operator!=(const NetPortParser& other) const { return !(*this == other); }

  // The first entry, built-in table first, then the extra table, whose name equals the first
  // length bytes of text ignoring ASCII case; the end entry when none does or when length is not 3
  // to 5. Reads at most length bytes of text.
  const NetPortPrefix& FindPrefix(const char* text, int length) const;

  // True when the address can be used. A host holding "," (other than for "jsh"/"rsh") is refused
  // as not valid (fatal); an address with neither a host part nor a port is refused as lacking a
  // port.
  bool CheckValid(Error* e) const;

  // Questions on the effective prefix type.
  bool IsJsh() const { return Type() == kJsh; }
  bool IsRsh() const { return Type() == kRsh; }
  bool IsSsl() const { return Type() >= kSsl && Type() <= kSsl64; }
  bool AllowsIPv4() const;
  bool AllowsIPv6() const;
  bool PrefersIPv4() const;
  bool PrefersIPv6() const;
  bool RequiresIPv6() const;
  bool ExplicitIPv6() const;
  // An address without an explicit family while net.rfc3484 lets the system order the families.
  bool UnqualifiedFollowsRfc3484() const;

  // The port text's leading decimal digits as a number (0 without any; saturates).
  int PortNumber() const;

  // The whole address as given.
  const StrBuf& Address() const { return address_; }
  // The effective prefix's name; empty without a prefix.
  const StrBuf& Transport() const { return transport_; }
  // The host (for "jsh"/"rsh" the command), without brackets.
  const StrBuf& Host() const { return host_; }
  const StrBuf& Port() const { return port_; }
  // The text after the transport prefix, brackets included.
  const StrBuf& HostPort() const { return hostPort_; }
  // Whether a host part stood before the port.
  bool HostGiven() const { return hostGiven_; }
  // The prefix as written, and the one in effect after a numeric host chose its family.
  const NetPortPrefix& WrittenPrefix() const { return *written_; }
  const NetPortPrefix& EffectivePrefix() const { return *effective_; }
  // The effective prefix's type.
  int32_t Type() const { return effective_->type; }

  // The built-in table, ended by the end entry.
  static const NetPortPrefix* BuiltInPrefixes();

 private:
  void Parse();
  const NetPortPrefix& EntryOfType(int32_t type) const;
  bool FollowsRfc3484() const;

  StrBuf address_;
  StrBuf transport_;
  StrBuf host_;
  StrBuf port_;
  StrBuf hostPort_;
  bool hostGiven_ = false;
  const NetPortPrefix* written_;
  const NetPortPrefix* effective_;
  const NetPortPrefix* extra_ = nullptr;
};
