// The TCP endpoint: address look-up with its retries, the IPv4/IPv6 choice and fallback, socket
// set-up, connect, listen and accept.
#include "net/nettcpendpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/nettcptransport.h"
#include "net/netutils.h"
#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/messages/msgnet.h"
#include "support/oserror.h"
#include "support/tunables.h"

namespace {

// Longest wait, in AcceptSocket, between two questions to the break callback, so a stop request is
// noticed within about half a second. It plays no part when there is no callback.
constexpr int kAcceptPollMs = 500;

// The length is tested first so that memchr is never handed the pointer of an empty text.
bool HoldsNul(const StrPtr& s) {
  return s.Length() && std::memchr(s.Text(), '\0', s.Length()) != nullptr;
}

// A decimal port text that names no port: negative, or above 65535 however many digits it has.
bool PortOutOfRange(const StrPtr& port) {
  // Service names such as "http" are not decimal and pass through, left for the look-up to judge.
  if (!port.IsDecimalNumber(false)) return false;
  bool negative = false;
  int64_t value = 0;
  for (uint32_t i = 0; i < port.Length() && port[i]; ++i) {
    char c = port[i];
    if (c == '-') negative = true;
    // Digits stop being added once the value passes 65535, so a text of any length cannot
    // overflow: "99999999999" stops at 99999, still out of range.
    if (c >= '0' && c <= '9' && value <= 65535) value = value * 10 + (c - '0');
  }
  // "65535" passes and "65536" does not. "-80" is refused by its sign, while "-0" counts as plain
  // 0 and passes.
  return value > 65535 || (negative && value > 0);
}

// The family of the socket's own address; unspecified when the system cannot tell.
int FamilyOf(int socket) {
  sockaddr_storage addr;
  return NetUtils::SocketName(socket, false, &addr) ? addr.ss_family : AF_UNSPEC;
}

// Connects s to entry without blocking, waiting for the outcome in steps of the callback's poll
// period and asking it as a receive step does: after a wait that found nothing, and after any
// other once a period has passed. 0 when connected; -1 with *err set when the connect failed;
// NetTcpEndPoint::kStopped when the callback said stop. The socket is left in blocking mode.
int ConnectAsking(int s, const addrinfo* entry, KeepAlive* breakCallback, int* err) {
  // The original flags are kept so that line by line the same set goes back at the end, with only
  // O_NONBLOCK having been added meanwhile.
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    *err = errno;
    return -1;
  }
  int rc = connect(s, entry->ai_addr, entry->ai_addrlen);
  *err = rc < 0 ? errno : 0;
  // Only EINPROGRESS means the outcome is still open. A connect that succeeded or failed at once
  // skips the wait and keeps its rc and *err.
  if (rc < 0 && *err == EINPROGRESS) {
    KeepAliveAsker asker(breakCallback);
    SocketSelector selector(s);
    for (;;) {
      bool writable = true;
      const int ready = selector.Wait(nullptr, &writable, asker.Period());
      if (ready < 0) {
        *err = errno;
        break;
      }
      // Writable means the attempt has ended, not that it succeeded. SO_ERROR tells which: it
      // stores 0 in *err for a connection, or the reason for the failure.
      if (ready == 1) {
        socklen_t len = sizeof *err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, err, &len) < 0) *err = errno;
        break;
      }
      // Reached when the wait ran out with nothing to report. OpenSocket closes the socket on
      // kStopped, so the flags need no restoring on this path.
      if (!asker.Ask()) return NetTcpEndPoint::kStopped;
    }
    rc = *err == 0 ? 0 : -1;
  }
  fcntl(s, F_SETFL, flags);
  return rc;
}

}  // namespace

// Family and flags are filled in later by GetAddrInfo. The stream type is fixed here, since
// getaddrinfo would otherwise list the same address again for other socket types.
AddrLookup::AddrLookup(const StrPtr& h, const StrPtr& p) : host(h), port(p) {
  hints.ai_socktype = SOCK_STREAM;
}

AddrLookup::~AddrLookup() {
  if (result) freeaddrinfo(result);
}

bool AddrLookup::Lookup(Error* e) {
  if (result) freeaddrinfo(result);
  // Cleared before the NUL checks, because those paths never call the resolver and the destructor
  // would otherwise free the old list a second time.
  result = nullptr;
  if (HoldsNul(host)) {
    code = platform::WSAHOST_NOT_FOUND;
  } else if (HoldsNul(port)) {
    code = platform::WSATYPE_NOT_FOUND;
  } else {
    // Both views come from NUL-terminated texts of the parsed address.
    int rc = resolve(host.Empty() ? nullptr : host.Text(), port.Empty() ? nullptr : port.Text(),
                     &hints, &result);
    // errno has to be read straight after the resolver, since getaddrinfo reports some failures
    // only as a system error with the details there.
    code = platform::GaiErrorToWsa(rc, errno);
    // After a failure the output pointer cannot be relied on. Null keeps the destructor from
    // freeing it and makes ChooseEntry find nothing.
    if (rc != 0) result = nullptr;
  }
  SetSocketErrorCode(code);
  if (code == 0) return true;
  StrBuf text;
  FormatOsError(&text, code);
  e->Set(MsgNet::LookupFailed).AddArg(text);
  return false;
}

NetTcpEndPoint::NetTcpEndPoint(Error* e) { StartNetwork(e); }

// The socket is closed before StopNetwork, which pairs with the StartNetwork of the constructor.
NetTcpEndPoint::~NetTcpEndPoint() {
  if (socket_ >= 0) close(socket_);
  StopNetwork();
}

// The text lives in the endpoint and is overwritten by the next call, so a caller that needs it
// longer must copy it, as Listen does.
StrBuf* NetTcpEndPoint::AddressText(int flags) {
  NetUtils::SocketAddressText(socket_, flags, &addressText_);
  return &addressText_;
}

StrBuf* NetTcpEndPoint::Host() {
  hostText_.Set(address_.Host());
  return &hostText_;
}

void NetTcpEndPoint::HostText(StrBuf* out) {
  const StrBuf& host = address_.Host();
  if (NetUtils::IsIPv6Literal(host) && !host.HasPrefix("[", 1)) {
    out->Set("[");
    out->Append(host).Append("]");
  } else {
    out->Set(host);
  }
}

void NetTcpEndPoint::SetNagleOwn() { SetNagleDefault(socket_); }

// Goes through the virtual SetNagle, so an endpoint that overrides that one also changes the
// default set-up. The tunable is reduced to 0 or 1 first: a value of 5 is passed as 1.
void NetTcpEndPoint::SetNagleDefault(int socket) {
  SetNagle(socket, TunableTable::Value(kTuneNetNagle) != 0 ? 1 : 0);
}

void NetTcpEndPoint::SetNagle(int socket, int mode) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpEndPoint::SetNagle(fd=%d, mode=%d)\n", Mark(), socket, mode);
  NetUtils::SetNagle(socket, mode);
}

void NetTcpEndPoint::SetQuickAckOwn() { SetQuickAck(socket_); }

void NetTcpEndPoint::SetQuickAck(int socket) { NetUtils::SetQuickAck(socket); }

void NetTcpEndPoint::SetQuickAck(int socket, int value) { NetUtils::SetQuickAck(socket, value); }

// Last step of SetupSocket, run for sockets this endpoint opens and for those it accepts. Being
// virtual, it is the place where a derived endpoint can change the options of both.
void NetTcpEndPoint::MoreSocketSetup(int socket, int kind, Error*) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpEndPoint::MoreSocketSetup(%d)\n", Mark(), kind);
  SetNagleDefault(socket);
  SetQuickAck(socket);
}

void NetTcpEndPoint::SetupSocket(int socket, int family, int kind, Error* e) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpEndPoint::SetupSocket(%d)\n", Mark(), socket);
  NetUtils::SetupSocketSizes(socket, false);
  // A bind test or a connect keeps the system's default for this option; only a listening socket
  // has to decide whether IPv4 peers may reach it.
  if (kind == kBindListen && family == AF_INET6) {
    // Any IPv6-capable prefix but the IPv6-only ones also takes IPv4 connections.
    int v6only = address_.RequiresIPv6() ? 1 : 0;
    if (DebugOn(kDebugNet, 1))
      DebugOut::Printf("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", Mark(), v6only);
    NetUtils::SetSockOpt("NetTcpEndPoint", socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only,
                         sizeof v6only, "IPV6_V6ONLY");
  }
  MoreSocketSetup(socket, kind, e);
}

bool NetTcpEndPoint::GetAddrInfo(int kind, AddrLookup* lookup, Error* e) {
  StrBuf label;
  label << "[" << lookup->host << "]:" << lookup->port;
  e->Clear();
  if (PortOutOfRange(lookup->port)) {
    e->Set(MsgNet::TcpPortRange).AddArg(lookup->port);
    return false;
  }
  // Left unspecified, the family lets one look-up return both IPv4 and IPv6 entries, which the
  // fallback in CreateSocket needs to find a second address.
  int family = AF_UNSPEC;
  if (address_.PrefersIPv4()) {
    family = AF_INET;
  } else if (address_.RequiresIPv6()) {
    family = AF_INET6;
  }
  const bool bind = kind != kConnect;
  int flags = AI_ALL;
  // AI_ADDRCONFIG hides families the machine has no address in. An explicitly IPv6 address must
  // resolve regardless, so it goes without.
  if (!address_.ExplicitIPv6()) flags |= AI_ADDRCONFIG;
  if (bind) {
    // With AI_PASSIVE an empty host yields the wildcard address, suitable for bind; without it
    // getaddrinfo would give loopback.
    flags |= AI_PASSIVE;
    if (address_.AllowsIPv4() && address_.AllowsIPv6()) flags |= AI_V4MAPPED;
  }
  lookup->hints.ai_family = family;
  lookup->hints.ai_flags = flags;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x)\n", label.Text(),
                     family, flags);
  if (lookup->Lookup(e)) return true;

  // The first retry drops AI_ALL and AI_V4MAPPED for systems that reject them, and keeps
  // AI_PASSIVE and AI_ADDRCONFIG as they were.
  if (lookup->code == platform::WSAEINVAL) {
    flags = address_.ExplicitIPv6() ? 0 : AI_ADDRCONFIG;
    if (bind) flags |= AI_PASSIVE;
    lookup->hints.ai_flags = flags;
    if (DebugOn(kDebugNet, 1))
      DebugOut::Printf("%s NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x) [retry]\n",
                       Mark(), label.Text(), family, flags);
    e->Clear();
    if (lookup->Lookup(e)) return true;
  }
  // Tests the code of the latest look-up, so this can follow the first retry, making three
  // look-ups at most. Without AI_ADDRCONFIG in the flags, asking again would only repeat the same
  // question.
  if ((flags & AI_ADDRCONFIG) && lookup->code == platform::WSAHOST_NOT_FOUND) {
    // A host known only in a family the machine has no address of yet (loopback-only set-ups).
    flags &= ~AI_ADDRCONFIG;
    lookup->hints.ai_flags = flags;
    if (DebugOn(kDebugNet, 1))
      DebugOut::Printf("%s NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x) [retry-2]\n",
                       Mark(), label.Text(), family, flags);
    e->Clear();
    return lookup->Lookup(e);
  }
  return false;
}

// The entry belongs to the lookup and must not outlive it. For a list of IPv6, IPv6, IPv4,
// AF_UNSPEC gives the first entry, and with alternate the third; AF_INET also gives the third. A
// specific fam makes alternate irrelevant.
const addrinfo* NetTcpEndPoint::ChooseEntry(const AddrLookup& lookup, int fam, bool alternate) {
  const addrinfo* first = lookup.result;
  if (!first) return nullptr;
  if (fam == AF_UNSPEC && !alternate) return first;
  if (fam != AF_UNSPEC) {
    for (const addrinfo* p = first; p; p = p->ai_next)
      if (p->ai_family == fam) return p;
    return nullptr;
  }
  int other = first->ai_family == AF_INET6 ? AF_INET : AF_INET6;
  for (const addrinfo* p = first->ai_next; p; p = p->ai_next)
    if (p->ai_family == other) return p;
  return nullptr;
}

// Tries exactly one entry: choose, create, set options, then bind or connect. Trying another
// family is left to CreateSocket, which calls this again with the same lookup.
int NetTcpEndPoint::OpenSocket(int kind, const AddrLookup& lookup, int fam, bool alternate,
                               KeepAlive* breakCallback, Error* e) {
  const addrinfo* entry = ChooseEntry(lookup, fam, alternate);
  // e is left untouched here, so when a fallback has no entry the error of the first attempt is
  // still the one reported.
  if (!entry) return -1;
  if (DebugOn(kDebugNet, 1)) {
    StrBuf text;
    NetUtils::AddressText(entry->ai_family, entry->ai_addr, NetUtils::kAddrPort, &text);
    DebugOut::Printf("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Mark(), entry->ai_family,
                     entry->ai_socktype, entry->ai_protocol, text.Text());
  }
  int s = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
  if (s < 0) {
    e->SetSocketError("socket", "create");
    if (DebugOn(kDebugNet, 1)) {
      StrBuf text;
      FormatSocketError(&text);
      DebugOut::Printf("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Mark(),
                       entry->ai_family, entry->ai_socktype, entry->ai_protocol, text.Text());
    }
    return -1;
  }
  // Options go on before bind or connect, because IPV6_V6ONLY can no longer be changed once the
  // socket is bound, and buffer sizes influence the window scaling agreed in the TCP handshake.
  SetupSocket(s, entry->ai_family, kind, e);
  int err = 0;
  int rc;
  if (kind != kConnect) {
    rc = bind(s, entry->ai_addr, entry->ai_addrlen);
  } else if (!breakCallback) {
    rc = connect(s, entry->ai_addr, entry->ai_addrlen);
  } else {
    rc = ConnectAsking(s, entry, breakCallback, &err);
    // Kept apart from -1 so that CreateSocket does not take a stop for a failed address and go on
    // to the fallback.
    if (rc == kStopped) {
      e->Set(MsgNet::TcpRecvInterrupted);
      close(s);
      return kStopped;
    }
  }
  if (rc < 0) {
    // ConnectAsking hands back its own err, as its later calls may change errno. For bind and a
    // plain connect err is still 0 and errno is taken now, before formatting the address or
    // closing can alter it.
    if (err == 0) err = errno;
    StrBuf address;
    NetUtils::AddressText(entry->ai_family, entry->ai_addr, NetUtils::kAddrPort, &address);
    if (entry->ai_family == AF_INET6) {
      e->SetSocketError2(kind == kConnect ? "connect (IPv6)" : "bind (IPv6)", address.Text(), err);
    } else {
      e->SetSocketError(kind == kConnect ? "connect" : "bind", address.Text(), err);
    }
    close(s);
    return -1;
  }
  return s;
}

void NetTcpEndPoint::LookupTexts(int kind, StrPtr* host, StrPtr* port) const {
  *host = address_.Host();
  *port = address_.Port();
  if (kind == kBindTest && host->Empty()) {
    *host = address_.HostPort();
    *port = StrPtr();
  }
}

// Looks up once, then tries at most two addresses: one of the preferred family and, if that fails,
// one of the other family when the prefix allows it. Further entries of the same family are not
// tried.
int NetTcpEndPoint::CreateSocket(int kind, KeepAlive* breakCallback, Error* e) {
  StrPtr host;
  StrPtr port;
  LookupTexts(kind, &host, &port);
  // A bind test skips the validity check, since LookupTexts may look its whole text up as a host.
  if (kind != kBindTest && !address_.CheckValid(e)) return -1;
  AddrLookup lookup(host, port);
  if (!GetAddrInfo(kind, &lookup, e)) return -1;
  int fam = AF_INET;
  if (address_.UnqualifiedFollowsRfc3484()) {
    fam = AF_UNSPEC;
  } else if (address_.PrefersIPv6()) {
    fam = AF_INET6;
  }
  int s = OpenSocket(kind, lookup, fam, false, breakCallback, e);
  // For a prefix that prefers IPv6 but allows IPv4, a refused IPv6 connect ends here with -1 and
  // the first IPv4 entry is tried next. kStopped is -2 and so passes by.
  if (s == -1) {
    if (address_.UnqualifiedFollowsRfc3484()) {
      s = OpenSocket(kind, lookup, AF_UNSPEC, true, breakCallback, e);
    } else if (fam == AF_INET6 && address_.AllowsIPv4()) {
      s = OpenSocket(kind, lookup, AF_INET, false, breakCallback, e);
    } else if (fam == AF_INET && address_.AllowsIPv6()) {
      s = OpenSocket(kind, lookup, AF_INET6, false, breakCallback, e);
    }
  }
  // kStopped stays inside the endpoint; callers see -1, with the interruption message already in
  // e.
  if (s == kStopped) return -1;
  if (s != -1) e->Clear();
  return s;
}

// The connected socket goes to the new transport and socket_ is not touched, so connecting leaves
// a listening socket alone. A connect stopped by the callback also returns null with
// TcpConnectFailed set.
NetTransport* NetTcpEndPoint::Connect(KeepAlive* breakCallback, Error* e) {
  int s = CreateSocket(kConnect, breakCallback, e);
  if (s < 0) {
    e->Set(MsgNet::TcpConnectFailed).AddArg(address_.HostPort());
    return nullptr;
  }
  if (DebugOn(kDebugNet, 1)) DebugOut::Printf("%s NetTcpEndpoint connect on %d\n", Mark(), s);
  auto* transport = new NetTcpTransport(s, false);
  transport->SetAddress(address_);
  return transport;
}

void NetTcpEndPoint::Listen(Error* e) {
  // Set before the socket is made so that the trace lines of its creation already carry the
  // listening mark.
  listening_ = true;
  socket_ = CreateSocket(kBindListen, e);
  if (socket_ < 0) {
    e->Set(MsgNet::TcpListenFailed).AddArg(address_.HostPort());
    return;
  }
  if (listen(socket_, TunableTable::Value(kTuneNetBacklog)) < 0) {
    e->SetSocketError("listen", address_.Address().Text());
    // Copied before the close, because the text is read from the socket itself.
    StrBuf text(*AddressText(NetUtils::kAddrPort));
    close(socket_);
    // Marks the socket as gone, so that neither the destructor nor Unlisten closes a descriptor
    // number that may by then belong to something else.
    socket_ = -1;
    e->Set(MsgNet::TcpListenFailed).AddArg(text);
    return;
  }
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpEndPoint %s listening\n", Mark(),
                     AddressText(NetUtils::kAddrPort)->Text());
}

// Tests the address by binding a temporary socket without listening on it. socket_ is unaffected;
// the answer is the result of close, or -1 with e set when the bind failed.
int NetTcpEndPoint::CheckListen(Error* e) {
  int s = CreateSocket(kBindTest, e);
  if (s >= 0) return close(s);
  return s;
}

// With nothing open it returns -1 and does nothing, so a repeated call is harmless.
int NetTcpEndPoint::Unlisten() {
  if (socket_ < 0) return socket_;
  int rc = close(socket_);
  socket_ = -1;
  return rc;
}

// Compares port numbers after a look-up, so a service name can match its number; no socket is
// opened. An address that is invalid or cannot be resolved counts as different, and its errors are
// dropped.
bool NetTcpEndPoint::PortDiffers(const StrPtr& other) {
  NetPortParser theirs(other);
  Error ignored;
  if (!theirs.CheckValid(&ignored)) return true;
  StrPtr host;
  StrPtr port;
  LookupTexts(kBindTest, &host, &port);
  AddrLookup lookup(host, port);
  if (!GetAddrInfo(kBindTest, &lookup, &ignored)) return true;
  // The family choice and fallback mirror CreateSocket, so that the port compared is that of an
  // entry it would try. Change both together.
  int fam = AF_INET;
  if (address_.UnqualifiedFollowsRfc3484()) {
    fam = AF_UNSPEC;
  } else if (address_.PrefersIPv6()) {
    fam = AF_INET6;
  }
  const addrinfo* entry = ChooseEntry(lookup, fam, false);
  if (!entry) {
    if (address_.UnqualifiedFollowsRfc3484()) {
      entry = ChooseEntry(lookup, AF_UNSPEC, true);
    } else if (fam == AF_INET6 && address_.AllowsIPv4()) {
      entry = ChooseEntry(lookup, AF_INET, false);
    } else if (fam == AF_INET && address_.AllowsIPv6()) {
      entry = ChooseEntry(lookup, AF_INET6, false);
    }
  }
  if (!entry) return true;
  int mine = NetUtils::PortOf(entry->ai_addr);
  // Port 0 leaves the choice of port to the system, so there is no fixed number to compare and it
  // is reported as not different.
  if (mine == 0) return false;
  return mine != theirs.PortNumber();
}

// With a callback, waits in short steps and calls accept only once a connection shows; without
// one, blocks in accept itself.
int NetTcpEndPoint::AcceptSocket(KeepAlive* breakCallback, int* acceptErrno, Error* e) {
  *acceptErrno = 0;
  SocketSelector selector(socket_);
  for (;;) {
    if (breakCallback) {
      for (;;) {
        // Asked before the first wait as well, so a stop already requested ends the call even if a
        // connection is pending.
        if (!breakCallback->ShouldContinue()) {
          e->Set(MsgNet::TcpRecvInterrupted);
          return -1;
        }
        bool readable = true;
        int ready = selector.Wait(&readable, nullptr, kAcceptPollMs);
        if (ready < 0) {
          // *acceptErrno stays 0 here, which keeps Accept from adding its accept message to a
          // failed wait.
          e->SetOsError("select", "accept", errno);
          return -1;
        }
        if (ready == 1) break;
      }
    }
    int s = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      int code = errno;
      // A signal is no failure. Starting over also puts the question to the callback again before
      // the next accept.
      if (code == EINTR) continue;
      *acceptErrno = code;
      e->SetSocketError("accept", "socket", code);
      return -1;
    }
    SetupSocket(s, FamilyOf(s), kBindListen, e);
    return s;
  }
}

NetTransport* NetTcpEndPoint::Accept(KeepAlive* breakCallback, Error* e) {
  if (DebugOn(kDebugNet, 1)) DebugOut::Printf("%s NetTcpEndpoint accept on %d\n", Mark(), socket_);
  int acceptErrno = 0;
  int s = AcceptSocket(breakCallback, &acceptErrno, e);
  if (s < 0) {
    // Only a failure of accept itself gets this message; an interruption or a failed wait already
    // has its own in e.
    if (acceptErrno) e->Set(MsgNet::TcpAcceptFailed);
    return nullptr;
  }
  auto* transport = new NetTcpTransport(s, true);
  transport->SetAddress(address_);
  return transport;
}
