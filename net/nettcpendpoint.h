// NetTcpEndPoint: the TCP endpoint, which owns the address look-up (families, flags and retries),
// the choice between IPv4 and IPv6 results, socket creation and the per-socket options.
#pragma once

#include <netdb.h>

#include "net/netendpoint.h"
#include "support/strbuf.h"

// One address look-up: the getaddrinfo hints, the host and port asked for (an empty view is passed
// as none) and the result list, freed with the record.
struct AddrLookup {
  // The system's look-up (getaddrinfo) or one that stands in for it; its list is freed with
  // freeaddrinfo.
  using Resolver = int (*)(const char* host, const char* port, const addrinfo* hints,
                           addrinfo** result);

  AddrLookup(const StrPtr& host, const StrPtr& port);
  ~AddrLookup();
  AddrLookup(const AddrLookup&) = delete;
  AddrLookup& operator=(const AddrLookup&) = delete;

  // Frees an earlier result and looks up again with the hints. Stores the result code (in the
  // socket numbering) here and as the thread's socket error; on failure sets "%errortext%" with the
  // system's text for it. A host or port holding a NUL byte is not looked up (the system would read
  // only the text before it, another name): it fails as an unknown host or service.
  bool Lookup(Error* e);

  Resolver resolve = getaddrinfo;
  addrinfo* result = nullptr;
  addrinfo hints{};
  StrPtr host;
  StrPtr port;
  int code = 0;
};

// Trace lines begin "->" once the endpoint listens and "<-" before. The listening socket is owned
// and closed with the endpoint.
class NetTcpEndPoint : public NetEndPoint {
 public:
  // What a socket is made for.
  enum SocketKind { kBindListen = 0, kBindTest = 1, kConnect = 2 };

  explicit NetTcpEndPoint(Error* e);
  ~NetTcpEndPoint() override;

  // NetEndPoint.
  StrBuf* AddressText(int flags) override;
  StrBuf* Host() override;
  // The host, in brackets when it is an IPv6 literal not already in them.
  void HostText(StrBuf* out) override;
  void Listen(Error* e) override;
  int CheckListen(Error* e) override;
  bool PortDiffers(const StrPtr& other) override;
  int Unlisten() override;
  using NetEndPoint::Connect;
  NetTransport* Connect(KeepAlive* breakCallback, Error* e) override;
  NetTransport* Accept(KeepAlive* breakCallback, Error* e) override;
  bool IsStdio() override { return false; }
  int SocketDescriptor() override { return socket_; }

  // Socket options, for the TLS endpoint to keep or replace.
  virtual void SetNagleOwn();
  // Nagle's algorithm from net.nagle (any value but 0 keeps it on).
  virtual void SetNagleDefault(int socket);
  virtual void SetNagle(int socket, int mode);
  virtual void SetQuickAckOwn();
  // Quick acknowledgement from net.quickack.
  virtual void SetQuickAck(int socket);
  virtual void SetQuickAck(int socket, int value);
  virtual void MoreSocketSetup(int socket, int kind, Error* e);

  // What a connect the break callback stopped answers inside the endpoint.
  static constexpr int kStopped = -2;

  // A socket for kind, bound or connected, or -1 with e set. Messages of a first attempt that a
  // fallback repairs are dropped. A connect asks breakCallback (null: none) as NetEndPoint::Connect
  // says; one it stopped tries no other address.
  int CreateSocket(int kind, KeepAlive* breakCallback, Error* e);
  int CreateSocket(int kind, Error* e) { return CreateSocket(kind, nullptr, e); }
  // Buffer sizes, IPV6_V6ONLY for a listening IPv6 socket, then MoreSocketSetup.
  void SetupSocket(int socket, int family, int kind, Error* e);
  // getaddrinfo with the prefix's family and flags, retried without the extra flags (on WSAEINVAL)
  // and without AI_ADDRCONFIG (on WSAHOST_NOT_FOUND). Clears e first. A decimal port no port number
  // has (above 65535, however long, or negative) is refused before any look-up, which would
  // otherwise cut it to 16 bits.
  bool GetAddrInfo(int kind, AddrLookup* lookup, Error* e);

 protected:
  // Waits for a connection (giving up when breakCallback says stop), accepts it and sets the socket
  // up: the socket, or -1 with e set. When accept itself failed, *acceptErrno holds its errno (0
  // otherwise) so an endpoint can add its own message.
  int AcceptSocket(KeepAlive* breakCallback, int* acceptErrno, Error* e);
  const char* Mark() const { return listening_ ? "->" : "<-"; }
  // The result entry for fam (AF_UNSPEC: the first; with alternate, the first entry of the other
  // family than the first entry's); null when there is none.
  static const addrinfo* ChooseEntry(const AddrLookup& lookup, int fam, bool alternate);
  // A socket of kind for the chosen entry: the socket, -1 when none could be made (e set), or
  // kStopped when breakCallback stopped the connect (e set).
  int OpenSocket(int kind, const AddrLookup& lookup, int fam, bool alternate,
                 KeepAlive* breakCallback, Error* e);
  // The host and port a socket of kind looks up: a bind test of an address without a host looks
  // the written text up as the host.
  void LookupTexts(int kind, StrPtr* host, StrPtr* port) const;

  int socket_ = -1;
  StrBuf addressText_;
  StrBuf hostText_;
};
