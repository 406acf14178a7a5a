// Socket helpers over the POSIX socket interface: host-text tests, adapter look-up through
// getifaddrs, address texts, socket options and the poll-based one-socket wait.
#include "net/netutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/oserror.h"
#include "support/tunables.h"

namespace {

// The ranges are spelled out so that the answer does not hang on the locale, as it would with
// isxdigit.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The kernel refuses keep-alive times and counts above these.
constexpr int kMaxKeepTime = 32767;
constexpr int kMaxKeepCount = 127;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Each family other than IPv6 gets the IPv4 length, so a caller must rule out foreign families
// first, as AddressText does before its name look-up.
socklen_t SockaddrLength(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Reads an int socket option; false when the system refuses.
bool GetIntOpt(int fd, int level, int option, int* value) {
  socklen_t len = sizeof *value;
  return getsockopt(fd, level, option, value, &len) == 0;
}

// Raises one buffer size to req when it is below; the traces name it by the two spellings the
// set-up lines use.
void RaiseBuffer(int fd, int option, const char* optionName, const char* readLabel,
                 const char* setLabel, int autoTune, bool after, int req) {
  int size = 0;
  // A size that cannot be read ends the call with the buffer left as it was.
  if (!GetIntOpt(fd, SOL_SOCKET, option, &size)) return;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): %s=%d\n", fd,
                     autoTune, after, req, readLabel, size);
  // Linux reports twice the size that was asked for, and req is compared with that reported
  // figure. A buffer set to 200000 reads 400000 and already passes a req of 300000.
  if (size >= req) return;
  NetUtils::SetSockOpt("NetUtils", fd, SOL_SOCKET, option, &req, sizeof req, optionName);
  if (DebugOn(kDebugNet, 2)) {
    // The size is read again because the kernel may double or cap the request, so the second trace
    // shows what was really granted. If this read fails, size still holds the earlier figure.
    GetIntOpt(fd, SOL_SOCKET, option, &size);
    DebugOut::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): %s=%d\n", fd,
                     autoTune, after, req, setLabel, size);
  }
}

}  // namespace

int NetUtils::Startup() { return 0; }

void NetUtils::Cleanup() {}

// Judges the shape alone and does not range-check the groups: "..." passes with its three dots,
// while "10.0.0" stops at two and fails.
bool NetUtils::IsIPv4Literal(const StrPtr& text) {
  if (text.Empty()) return false;
  int dots = 0;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    char c = text[i];
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// One pass refuses characters that cannot occur and counts colons, dots and "::" pairs. The counts
// then decide at the end, since the length of a group is not checked.
bool NetUtils::IsIPv6Literal(const StrPtr& text) {
  uint32_t n = text.Length();
  if (n == 0) return false;
  uint32_t i = 0;
  bool bracketed = text[0] == '[';
  if (bracketed) ++i;
  int colons = 0;
  int dots = 0;
  int doubleColons = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '%') {
      // The zone runs to the end of the text and may hold letters and digits only, so nothing can
      // follow it. Leaving the loop afterwards still puts the address part through the final
      // counts.
      for (++i; i < n; ++i)
        if (!IsAlnum(text[i])) return false;
      break;
    }
    if (c == '.') {
      ++dots;
    } else if (c == ':') {
      if (dots) return false;
      // Testing colons first keeps i - 1 inside the text, because an earlier colon means i is at
      // least 1. In "::1" the first colon only counts itself and the second makes doubleColons 1.
      if (colons && text[i - 1] == ':') ++doubleColons;
      ++colons;
    } else if (c == ']') {
      if (!bracketed || i + 1 != n) return false;
    } else if (!IsHex(c)) {
      return false;
    }
  }
  return colons >= 2 && (dots == 0 || dots == 3) && (colons == 7 || doubleColons > 0);
}

bool NetUtils::IsMacAddress(const StrPtr& text, bool* bracketed) {
  uint32_t n = text.Length();
  // Empty text returns before *bracketed is written, so the caller's value stays as it was.
  if (n == 0) return false;
  bool brackets = text[0] == '[';
  if (bracketed) *bracketed = brackets;
  int colons = 0;
  int digits = 0;
  for (uint32_t i = brackets ? 1 : 0; i < n; ++i) {
    char c = text[i];
    if (c == ':') {
      // A colon closes a group that must hold exactly two digits. The last group has no colon
      // after it and so escapes this check, which is why "00:11:22:33:44:5" passes and
      // "a:bb:cc:dd:ee:ff" does not.
      if (digits != 2) return false;
      digits = 0;
      ++colons;
    } else if (c == ']') {
      if (!brackets || i + 1 != n) return false;
    } else if (!IsHex(c) || ++digits > 2) {
      return false;
    }
  }
  return colons == 5;
}

void NetUtils::MacText(const unsigned char* mac, StrBuf* out) {
  // Six pairs of digits, five colons and the terminator make 12 + 5 + 1 = 18 bytes.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  out->Set(buf);
}

bool NetUtils::SelectAdapterAddresses(const std::vector<NetAdapter>& adapters, const StrPtr& mac,
                                      StrBuf* ipv4, StrBuf* ipv6) {
  // Clearing before the search means that a miss leaves both texts empty, not holding an address
  // from an earlier call.
  ipv4->Clear();
  ipv6->Clear();
  StrBuf text;
  for (const NetAdapter& a : adapters) {
    // MacText reads six bytes without asking for a length, so the size check has to come before
    // it.
    if (!a.ethernet || !a.up || a.hwAddress.size() != 6) continue;
    MacText(a.hwAddress.data(), &text);
    // The comparison is between texts, so mac must be written in MacText's full form with two
    // digits per group and colons between. A shortened last group is a valid MAC text for
    // IsMacAddress but finds no adapter here.
    if (text.Length() != mac.Length() || text.CompareFolded(mac) != 0) continue;
    for (const auto& [family, addr] : a.addresses) {
      StrPtr view(addr.data(), static_cast<uint32_t>(addr.size()));
      if (family == AF_INET)
        ipv4->Set(view);
      else if (family == AF_INET6)
        ipv6->Set(view);
    }
    // The first matching adapter settles the search, even if it lists no address; a later one with
    // the same MAC address is not looked at.
    return true;
  }
  return false;
}

// getifaddrs yields one entry for each address, so one interface can turn up several times.
// Entries are merged by name: the AF_PACKET one supplies type and hardware address, the AF_INET
// and AF_INET6 ones add to the address list.
std::vector<NetAdapter> NetUtils::ListAdapters() {
  std::vector<NetAdapter> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // An IPv4 label ("eth0:1") belongs to its interface.
    std::string name = ifa->ifa_name;
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    NetAdapter* a = nullptr;
    for (NetAdapter& each : list)
      if (each.name == name) a = &each;
    if (!a) {
      list.emplace_back();
      // This pointer holds for the current entry only. The next emplace_back may move the
      // elements, so each round looks its adapter up again.
      a = &list.back();
      a->name = name;
    }
    if ((ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING)) a->up = true;
    // An interface can be listed without an address. Its name and state are already recorded by
    // this point.
    if (!ifa->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 16];
    switch (ifa->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        a->ethernet = ll->sll_hatype == ARPHRD_ETHER;
        // sll_halen can exceed the eight bytes of sll_addr, for instance with the 20-byte
        // addresses of InfiniBand, so the copy is cut to the size of the array.
        size_t len = ll->sll_halen < sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        a->hwAddress.assign(ll->sll_addr, ll->sll_addr + len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf))
          a->addresses.emplace_back(AF_INET, buf);
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) break;
        std::string text = buf;
        // A link-local address is only usable with its zone.
        if (in6->sin6_scope_id) {
          // Appended piece by piece: a literal prepended to a temporary string makes g++ 12 at
          // -O3 warn of an overlapping copy (-Wrestrict) inside the standard library.
          text += '%';
          text += std::to_string(in6->sin6_scope_id);
        }
        a->addresses.emplace_back(AF_INET6, text);
        break;
      }
      default:
        break;
    }
  }
  // Names and addresses were copied into the result, so nothing in it points into the system's
  // list any more.
  freeifaddrs(all);
  return list;
}

bool NetUtils::AdapterAddresses(const StrPtr& mac, StrBuf* ipv4, StrBuf* ipv6) {
  return SelectAdapterAddresses(ListAdapters(), mac, ipv4, ipv6);
}

void NetUtils::AddressText(int family, const sockaddr* addr, int flags, StrBuf* out) {
  // The look-up and the conversions may change errno. Both ways out put it back, so a caller can
  // format an address while it is still reporting an earlier failure.
  int savedErrno = errno;
  out->Clear();
  if (family != AF_INET && family != AF_INET6) {
    out->Set("unknown");
    errno = savedErrno;
    return;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  bool named = false;
  if (flags & kAddrName) {
    // The wildcard address stands for no particular host, so it skips the name look-up and goes
    // straight to the numeric form.
    bool unspecified = family == AF_INET ? in->sin_addr.s_addr == htonl(INADDR_ANY)
                                         : IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    if (!unspecified) {
      char host[1025];
      // Without NI_NAMEREQD getnameinfo answers with the numeric text when there is no name. That
      // suits IPv4, but an IPv6 text would arrive without brackets and run into the port; failing
      // instead leads to the bracketed form below.
      int niFlags = family == AF_INET6 ? NI_NAMEREQD : 0;
      if (getnameinfo(addr, SockaddrLength(family), host, sizeof host, nullptr, 0, niFlags) == 0) {
        out->Set(host);
        named = true;
      }
    }
  }
  if (!named) {
    char buf[INET6_ADDRSTRLEN];
    if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (Ntop(AF_INET, in6->sin6_addr.s6_addr + 12, buf, sizeof buf))
        out->Set(buf);
      else
        out->Set("unknown");
    } else if (family == AF_INET6) {
      if (Ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf))
        *out << "[" << buf << "]";
      else
        out->Set("unknown");
    } else {
      out->Set(Ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "unknown");
    }
  }
  // PortOf goes by the family stored in the address, not by the family argument, so the two must
  // agree.
  if (flags & kAddrPort) *out << ":" << PortOf(addr);
  errno = savedErrno;
}

int NetUtils::PortOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return -1;
}

void NetUtils::NumericAddressText(const unsigned char* bytes, bool isIPv6, StrBuf* out) {
  char buf[INET6_ADDRSTRLEN];
  out->Set(Ntop(isIPv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf) ? buf : "");
}

bool NetUtils::IsIPv6Address(const sockaddr* addr) { return addr->sa_family == AF_INET6; }

bool NetUtils::SocketName(int fd, bool peer, sockaddr_storage* addr) {
  *addr = sockaddr_storage{};
  socklen_t len = sizeof *addr;
  auto* sa = reinterpret_cast<sockaddr*>(addr);
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) < 0) return false;
  // The kernel reports the full length even when it had to cut the address to fit, so a larger
  // length means the stored bytes are incomplete.
  if (len > sizeof *addr) {
    errno = 0;
    return false;
  }
  return true;
}

void NetUtils::SocketAddressText(int fd, int flags, StrBuf* out) {
  sockaddr_storage addr;
  if (SocketName(fd, false, &addr)) {
    AddressText(addr.ss_family, reinterpret_cast<const sockaddr*>(&addr), flags, out);
  } else {
    out->Set("unknown");
  }
}

const char* NetUtils::Ntop(int family, const void* bytes, char* out, size_t size) {
  if (family != AF_INET && family != AF_INET6) {
    SetSocketErrorCode(platform::WSAEAFNOSUPPORT);
    return nullptr;
  }
  // A buffer too small for the text gives null with errno ENOSPC, not a shortened address.
  return inet_ntop(family, bytes, out, static_cast<socklen_t>(size));
}

int NetUtils::NameInfo(const sockaddr* addr, socklen_t addrLen, char* host, size_t hostLen,
                       char* serv, size_t servLen, int flags) {
  int rc = getnameinfo(addr, addrLen, host, static_cast<socklen_t>(hostLen), serv,
                       static_cast<socklen_t>(servLen), flags);
  // errno is picked up straight after the call, because EAI_SYSTEM says only that the reason is
  // there.
  int code = platform::GaiErrorToWsa(rc, errno);
  SetSocketErrorCode(code);
  return code;
}

void NetUtils::SetNagle(int fd, int nagle) {
  // The option is the reverse of the argument: it switches Nagle's algorithm off. Any nagle other
  // than 0, such as 2, gives TCP_NODELAY 0.
  int value = nagle == 0 ? 1 : 0;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("NetUtils::SetNagle(fd=%d, TCP_NODELAY, %d)\n", fd, value);
  SetSockOpt("NetTcpEndPoint", fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value, "TCP_NODELAY");
}

void NetUtils::SetQuickAck(int fd) {
  SetQuickAck(fd, TunableTable::Value(kTuneNetQuickack) != 0 ? 1 : 0);
}

int NetUtils::SetQuickAck(int fd, int value) {
  if (DebugOn(kDebugNet, 2))
    DebugOut::Printf("NetUtils::SetQuickAck(fd=%d, SIO_TCP_SET_ACK_FREQ, %d)\n", fd, value);
  if (value == 0) return 0;
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void NetUtils::SetupSocketSizes(int fd, bool after) {
  int req = TunableTable::Value(kTuneNetTcpsize);
  int autoTune = TunableTable::Value(kTuneNetAutotune);
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d)\n", fd, autoTune,
                     after, req);
  RaiseBuffer(fd, SO_SNDBUF, "SO_SNDBUF", "snd buf", "sndbuf", autoTune, after, req);
  // Setting the receive size switches off the kernel's own growth of it.
  if (autoTune) return;
  RaiseBuffer(fd, SO_RCVBUF, "SO_RCVBUF", "rcv buf", "rcvbuf", autoTune, after, req);
}

int NetUtils::SetSockOpt(const char* who, int fd, int level, int option, const void* value,
                         socklen_t length, const char* optionName) {
  int rc = setsockopt(fd, level, option, value, length);
  if (rc < 0 && DebugOn(kDebugNet, 1)) {
    // Formatting and printing may change errno, and the caller still needs the reason for the
    // failure.
    int savedErrno = errno;
    int32_t shown = 0;
    // The copy takes at most four bytes and no more than the option holds. For a shorter value the
    // remaining bytes of shown stay zero.
    std::memcpy(&shown, value, length < sizeof shown ? length : sizeof shown);
    StrBuf text;
    FormatSocketError(&text);
    DebugOut::Printf("%s setsockopt(%s, %d) failed, error = %s\n", who, optionName, shown,
                     text.Text());
    errno = savedErrno;
  }
  return rc;
}

int NetUtils::SetKeepAliveValues(int fd, int idleSecs, int intervalSecs, int count) {
  int idle = Clamp(idleSecs, 1, kMaxKeepTime);
  int interval = Clamp(intervalSecs, 1, kMaxKeepTime);
  // The options are applied one after another, and the first failure stops the call. Those already
  // set are not taken back.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0) return -1;
  if (count > 0) {
    int cnt = Clamp(count, 1, kMaxKeepCount);
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) < 0) return -1;
  }
  return 0;
}

int SocketSelector::Wait(bool* read, bool* write, int ms) {
  // The requests are copied first because *read and *write are also the outputs. A null pointer
  // counts as not asked.
  readSet_ = read && *read;
  writeSet_ = write && *write;
  using Clock = std::chrono::steady_clock;
  // The end time is fixed once, before the loop, so interruptions cannot stretch the wait. The
  // steady clock keeps it unaffected by changes to the system time.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    pollfd p{};
    p.events = static_cast<short>((readSet_ ? POLLIN : 0) | (writeSet_ ? POLLOUT : 0));
    if (!readSet_ && !writeSet_) {
      // Nothing asked: the wait only passes time, as with empty descriptor sets.
      p.fd = -1;
    } else if (fd_ < 0) {
      // poll skips negative descriptors, so without this check the call would sit out the whole
      // time, or wait forever, instead of failing.
      SetSocketErrorCode(platform::WSAEBADF);
      return -1;
    } else {
      p.fd = fd_;
    }
    int timeout = -1;
    if (ms >= 0) {
      // Rounding up keeps the wait from ending early: 0.4 ms left becomes 1, where cutting it off
      // would give 0. Once the deadline has passed, a timeout of 0 still allows one last look at
      // the socket.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      if (read) *read = false;
      if (write) *write = false;
      return 0;
    }
    // poll counts a descriptor that is not open as a ready entry and returns 1, so the failure
    // shows up only in revents.
    if (p.revents & POLLNVAL) {
      SetSocketErrorCode(platform::WSAEBADF);
      return -1;
    }
    // An error or hang-up makes the next recv or send answer at once, as a select would report.
    bool readable = readSet_ && (p.revents & (POLLIN | POLLHUP | POLLERR));
    // Errors and hang-ups count only for a direction that was asked for. When only reading was
    // requested and the peer closes, *read becomes true and *write stays false.
    bool writable = writeSet_ && (p.revents & (POLLOUT | POLLHUP | POLLERR));
    if (read) *read = readable;
    if (write) *write = writable;
    return 1;
  }
}
