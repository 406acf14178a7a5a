// Socket helpers shared by the address parser, the endpoints and the transports: numeric and MAC
// host texts, adapter look-up by MAC address, address texts, socket options with traced failures,
// and SocketSelector, the wait on one socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/strbuf.h"

// One network interface as the adapter look-up sees it. The system's list is turned into these so
// the choice of addresses can be tested on lists made by hand.
struct NetAdapter {
  std::string name;
  // An Ethernet-type interface (hardware type Ethernet, wired or wireless).
  bool ethernet = false;
  // Operationally up: administratively up with a carrier.
  bool up = false;
  // The physical address; Ethernet has 6 bytes.
  std::vector<unsigned char> hwAddress;
  // The interface's unicast addresses in the system's order: family (AF_INET or AF_INET6) and
  // numeric text. A scoped IPv6 address carries its zone ("fe80::1%2") so it can be connected to.
  std::vector<std::pair<int, std::string>> addresses;
};

// Free functions; none keeps state. Failures are reported only through results and traces (debug
// area "net"); none sets an Error. Sockets are plain descriptors.
class NetUtils {
 public:
  NetUtils() = delete;

  // Flags of AddressText.
  static constexpr int kAddrName = 1;  // try a host name first
  static constexpr int kAddrPort = 2;  // append ":" and the port

  // The socket library needs no start or stop here; both exist so an endpoint can pair them where
  // the protocol layer expects it. Startup always answers 0.
  static int Startup();
  static void Cleanup();

  // Not empty, only decimal digits and ".", exactly three ".".
  static bool IsIPv4Literal(const StrPtr& text);
  // An IPv6 literal, optionally in brackets, optionally followed by "%" and an alphanumeric zone.
  static bool IsIPv6Literal(const StrPtr& text);
  // Six groups of hexadecimal digits separated by ":", optionally in brackets; bracketed (may be
  // null) tells whether the text began with "[". The last group may hold one digit.
  static bool IsMacAddress(const StrPtr& text, bool* bracketed);
  // "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" of six bytes.
  static void MacText(const unsigned char* mac, StrBuf* out);

  // The addresses of the up Ethernet adapter whose MAC address is mac (compared ignoring case): the
  // last IPv4 and the last IPv6 address it lists. Both outputs are emptied first; false when no
  // adapter matches.
  static bool AdapterAddresses(const StrPtr& mac, StrBuf* ipv4, StrBuf* ipv6);
  // The choice AdapterAddresses makes, on a given list.
  static bool SelectAdapterAddresses(const std::vector<NetAdapter>& adapters, const StrPtr& mac,
                                     StrBuf* ipv4, StrBuf* ipv6);
  // The system's interfaces (getifaddrs); empty when it cannot list them.
  static std::vector<NetAdapter> ListAdapters();

  // out = the text of a socket address: "unknown" for a family other than IPv4 and IPv6; with
  // kAddrName a host name when one is found (IPv6 needs a real name); else the numeric form, an
  // IPv4-mapped address as plain IPv4, other IPv6 in brackets; with kAddrPort ":" and the port.
  static void AddressText(int family, const sockaddr* addr, int flags, StrBuf* out);
  // The port in host order of an IPv4 or IPv6 address; -1 for any other family.
  static int PortOf(const sockaddr* addr);
  // The numeric text of a bare 4-byte (IPv4) or 16-byte (IPv6) address; empty when it cannot be
  // made.
  static void NumericAddressText(const unsigned char* bytes, bool isIPv6, StrBuf* out);
  static bool IsIPv6Address(const sockaddr* addr);
  // The socket's own (peer false) or its peer's (peer true) address; false when the system cannot
  // tell or the address does not fit the storage (errno then holds the reason, or is 0 for a
  // length that did not fit).
  static bool SocketName(int fd, bool peer, sockaddr_storage* addr);
  // The text of the socket's own address, as AddressText gives it with flags; "unknown" when
  // SocketName fails.
  static void SocketAddressText(int fd, int flags, StrBuf* out);
  // inet_ntop: the numeric text of 4 or 16 address bytes into out; null on failure (another family
  // sets the socket error WSAEAFNOSUPPORT).
  static const char* Ntop(int family, const void* bytes, char* out, size_t size);
  // getnameinfo; its result, in the socket numbering, is returned and stored as the socket error
  // (0 on success).
  static int NameInfo(const sockaddr* addr, socklen_t addrLen, char* host, size_t hostLen,
                      char* serv, size_t servLen, int flags);

  // TCP_NODELAY = 1 when nagle is 0, else 0. A failure is traced, nothing more.
  static void SetNagle(int fd, int nagle);
  // Quick acknowledgement from the tunable net.quickack; the result is ignored.
  static void SetQuickAck(int fd);
  // TCP_QUICKACK on when value is not 0; the setsockopt result. The kernel drops quick-ack mode on
  // its own, so a transport that wants it applies it again after each receive. A value of 0 leaves
  // the socket's acknowledgements as they are and answers 0: switching the option off would force
  // delayed acknowledgements, which is not the system's default.
  static int SetQuickAck(int fd, int value);
  // Raises SO_SNDBUF (and SO_RCVBUF when net.autotune is 0) to net.tcpsize when smaller; after only
  // shows in the traces.
  static void SetupSocketSizes(int fd, bool after);
  // setsockopt; on failure traces "<who> setsockopt(<optionName>, <value>) failed, error = <text>"
  // with the first 32 bits of the value. Returns the setsockopt result; errno is kept.
  static int SetSockOpt(const char* who, int fd, int level, int option, const void* value,
                        socklen_t length, const char* optionName);
  // TCP keep-alive timing: TCP_KEEPIDLE = idleSecs and TCP_KEEPINTVL = intervalSecs (each at least
  // 1 and at most the kernel's limit of 32767), and TCP_KEEPCNT = count (at most 127) when count is
  // above 0; otherwise the system's count stays. Does not switch SO_KEEPALIVE itself. 0, or -1 with
  // the socket error of the first option that failed.
  static int SetKeepAliveValues(int fd, int idleSecs, int intervalSecs, int count);
};

// The wait on one socket of a transport or an accept loop, owned by it. Remembers which directions
// it waits for between calls. Built on poll, so any descriptor number works.
class SocketSelector {
 public:
  explicit SocketSelector(int fd) : fd_(fd) {}
  SocketSelector(const SocketSelector&) = delete;
  SocketSelector& operator=(const SocketSelector&) = delete;

  int Socket() const { return fd_; }

  // Waits until the socket is ready for what *read and *write ask (either may be null for false) or
  // ms milliseconds pass; ms < 0 waits without limit. An interrupted wait goes on for the time that
  // is left. Returns 1 when ready, with *read and *write telling which (an error or hang-up on the
  // socket counts as ready for the directions asked for); 0 on time-out with both false; -1 on
  // failure with the socket error set (a descriptor that is not open fails with WSAEBADF).
  int Wait(bool* read, bool* write, int ms);

 private:
  int fd_;
  bool readSet_ = false;
  bool writeSet_ = false;
};
