// Tests of the network utilities: host-text tests, the adapter choice on hand-made lists and on the
// machine's own, address texts, socket options applied to real sockets and read back, and the
// one-socket wait on socket pairs and loopback TCP.
#include "net/netutils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/nettestutil.h"
#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/oserror.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using net::testing::TraceRecorder;
using support::testing::ScopedTunable;

// Turns the project's text into std::string, so that comparisons are by content and a failed check
// prints it.
std::string S(const StrPtr& s) { return s.ToString(); }

// A descriptor closed at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, and by the second time it might belong to another
  // descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held so far before taking the new one. Without an argument it just
  // closes, which the selector tests use to hang up one end in the middle of a test.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int GetInt(int fd, int level, int option) {
  // The start value of -1 is what comes back when the call fails, and it differs from the option
  // values expected here. The failed check is recorded but does not stop the test, since this
  // helper has to return a number.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, option, &v, &len), 0) << strerror(errno);
  return v;
}

// A connected loopback TCP pair: client and the accepted server side.
struct TcpPair {
  // Each end closes itself when the pair goes out of scope, so a test may leave early through a
  // failed ASSERT without leaking.
  Fd client;
  Fd server;
};

bool MakeTcpPair(TcpPair* pair) {
  int c, a;
  // c and a have no value until the helper succeeds, so they are handed to the owners only after
  // this check.
  if (!net::testing::MakeTcpPair(AF_INET, &c, &a)) return false;
  pair->client.reset(c);
  pair->server.reset(a);
  return true;
}

TEST(NetUtilsTest, NumericHostLiterals) {
  struct Row {
    const char* text;
    bool ipv4;
    bool ipv6;
  };
  const Row rows[] = {
      {"10.0.0.5", true, false},
      {"127.0.0.1", true, false},
      {"10.0.0", false, false},
      {"10.0.0.5:1666", false, false},
      {"1.2.3.4.5", false, false},
      {"...", true, false},
      {"1.2.3.a", false, false},
      {"1.2.3.4 ", false, false},
      {"::1", false, true},
      {"[::1]", false, true},
      {"fe80::1%eth0", false, true},
      {"fe80::1%12", false, true},
      {"::ffff:10.0.0.5", false, true},
      {"1:2:3:4:5:6:7:8", false, true},
      {"[1:2:3:4:5:6:7:8]", false, true},
      {"1:2:3", false, false},          // no "::" and not 7 colons
      {"[::1]x", false, false},         // "]" not last
      {"::1]", false, false},           // "]" without "["
      {"fe80::1%e-1", false, false},    // zone must be letters and digits
      {"10.0.0.5:1", false, false},     // a colon after a dot
      {"::ffff:10.0.5", false, false},  // two dots
      {"::g", false, false},
      {"", false, false},
      {"[", false, false},
      {":", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(NetUtils::IsIPv4Literal(StrPtr(r.text)), r.ipv4);
    EXPECT_EQ(NetUtils::IsIPv6Literal(StrPtr(r.text)), r.ipv6);
  }
}

TEST(NetUtilsTest, MacAddresses) {
  struct Row {
    const char* text;
    bool mac;
    bool bracketed;
  };
  // "a:bb:cc:dd:ee:ff" stops at its first colon with one digit counted, and "aa:bb:cc:dd:ee:ff:00"
  // reaches the end with six colons instead of five. "[aa:bb:cc:dd:ee:ff]x" is refused but still
  // reports the bracket, because the flag is written before the rest is read.
  const Row rows[] = {
      {"aa:bb:cc:dd:ee:ff", true, false},
      {"[AA:BB:CC:DD:EE:FF]", true, true},
      {"00:11:22:33:44:5", true, false},  // the last group may be short
      {"aa:bb:cc:dd:ee", false, false},
      {"aa-bb-cc-dd-ee-ff", false, false},
      {"a:bb:cc:dd:ee:ff", false, false},
      {"aa:bb:cc:dd:ee:fff", false, false},
      {"aa:bb:cc:dd:ee:ff:00", false, false},
      {"aa:bb:cc:dd:ee:ff]", false, false},
      {"[aa:bb:cc:dd:ee:ff]x", false, true},
      {"gg:bb:cc:dd:ee:ff", false, false},
      {"", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Starting from the opposite of the expected value proves that the function wrote the flag.
    bool bracketed = !r.bracketed;
    EXPECT_EQ(NetUtils::IsMacAddress(StrPtr(r.text), &bracketed), r.mac);
    // Empty text is refused before the flag is written, so there is nothing to compare for that
    // row.
    if (r.text[0]) {
      EXPECT_EQ(bracketed, r.bracketed);
    }
  }
  EXPECT_TRUE(NetUtils::IsMacAddress(StrPtr("aa:bb:cc:dd:ee:ff"), nullptr));

  // The leading zeros of 0x00 and the letters in 0x1a and 0xc3 make both the padding and the upper
  // case visible in the result.
  const unsigned char bytes[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
  StrBuf text("old");
  NetUtils::MacText(bytes, &text);
  EXPECT_EQ(S(text), "00:1A:2B:C3:D4:FF");
}

NetAdapter Adapter(const char* name, bool ethernet, bool up, std::vector<unsigned char> hw,
                   std::vector<std::pair<int, std::string>> addresses) {
  NetAdapter a;
  a.name = name;
  a.ethernet = ethernet;
  a.up = up;
  a.hwAddress = std::move(hw);
  a.addresses = std::move(addresses);
  return a;
}

TEST(NetUtilsTest, AdapterChoice) {
  const std::vector<unsigned char> mac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  const std::vector<unsigned char> other = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
  const std::vector<NetAdapter> list = {
      Adapter("down0", true, false, mac, {{AF_INET, "10.9.9.9"}}),
      Adapter("wrongtype", false, true, mac, {{AF_INET, "10.8.8.8"}}),
      Adapter("long", true, true, {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01, 0, 0},
              {{AF_INET, "10.7.7.7"}}),
      Adapter("eth1", true, true, other, {{AF_INET, "10.0.0.2"}}),
      Adapter("eth0", true, true, mac,
              {{AF_INET, "10.0.0.1"},
               {AF_INET6, "fd00::1"},
               {AF_INET, "10.0.0.3"},
               {AF_INET6, "fe80::1%4"}}),
      Adapter("eth0b", true, true, mac, {{AF_INET, "10.0.0.99"}}),
  };
  struct Row {
    const char* mac;
    bool found;
    const char* ipv4;
    const char* ipv6;
  };
  // The last two texts are one character shorter and one longer than the 17 of a full MAC address,
  // so a match on a prefix would be noticed. The "eth1" row has no IPv6 address and expects an
  // empty text.
  const Row rows[] = {
      // The first up Ethernet adapter wins; the last address of each family counts.
      {"02:00:5E:10:00:01", true, "10.0.0.3", "fe80::1%4"},
      {"02:00:5e:10:00:01", true, "10.0.0.3", "fe80::1%4"},
      {"02:00:5e:10:00:02", true, "10.0.0.2", ""},
      {"02:00:5e:10:00:03", false, "", ""},
      {"02:00:5e:10:00:0", false, "", ""},
      {"02:00:5e:10:00:01:", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mac);
    // Old contents in both outputs show that they are emptied on a miss, and also for a family the
    // chosen adapter does not have.
    StrBuf ipv4("stale4");
    StrBuf ipv6("stale6");
    EXPECT_EQ(NetUtils::SelectAdapterAddresses(list, StrPtr(r.mac), &ipv4, &ipv6), r.found);
    EXPECT_EQ(S(ipv4), r.ipv4);
    EXPECT_EQ(S(ipv6), r.ipv6);
  }
}

TEST(NetUtilsTest, TheSystemListHasTheLoopbackInterface) {
  std::vector<NetAdapter> list = NetUtils::ListAdapters();
  // Points into list, which must therefore stay unchanged while lo is in use.
  const NetAdapter* lo = nullptr;
  for (const NetAdapter& a : list)
    for (const auto& addr : a.addresses)
      if (addr.first == AF_INET && addr.second == "127.0.0.1") lo = &a;
  // A restricted environment may have no loopback address; that says nothing about the code, so
  // the test is skipped.
  if (!lo) GTEST_SKIP() << "no interface with 127.0.0.1";
  // The loopback interface has a hardware type of its own, so it must not pass as Ethernet even
  // though it is up.
  EXPECT_FALSE(lo->ethernet);
  EXPECT_TRUE(lo->up);
  for (const NetAdapter& a : list) {
    if (!a.ethernet || !a.up || a.hwAddress.size() != 6) continue;
    // An up Ethernet adapter is found by its own MAC address, in either case.
    StrBuf mac;
    NetUtils::MacText(a.hwAddress.data(), &mac);
    std::string lower = mac.ToString();
    // MacText writes capitals, so lower case makes the look-up prove that it ignores case. The
    // cast is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    StrBuf ipv4;
    StrBuf ipv6;
    EXPECT_TRUE(NetUtils::AdapterAddresses(StrPtr(lower.c_str()), &ipv4, &ipv6)) << lower;
    EXPECT_FALSE(ipv4.Empty() && ipv6.Empty()) << lower;
  }
}

// Builds an address as the system would deliver it, with the port in network order. The result of
// inet_pton is not checked, so text must be a valid literal; otherwise the address stays zero.
sockaddr_in V4(const char* text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// The scope id stays 0, so these addresses carry no zone.
sockaddr_in6 V6(const char* text, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(NetUtilsTest, AddressTexts) {
  sockaddr_in v4 = V4("127.0.0.1", 1666);
  sockaddr_in any4 = V4("0.0.0.0", 0);
  sockaddr_in6 v6 = V6("::1", 1666);
  sockaddr_in6 mapped = V6("::ffff:10.0.0.5", 1666);
  sockaddr_in6 any6 = V6("::", 80);
  sockaddr_in6 full = V6("fd00:1:2:3:4:5:6:7", 65535);
  sockaddr_un local{};
  // A family that AddressText and PortOf do not know, to reach their "unknown" and -1 answers.
  local.sun_family = AF_UNIX;
  struct Row {
    const char* what;
    int family;
    const sockaddr* addr;
    int flags;
    const char* text;
  };
  // The flags are written as numbers: 2 is kAddrPort and 3 adds kAddrName. Names are requested
  // only for the two unspecified addresses, which skip the look-up, so no row depends on the name
  // service of the machine.
  const Row rows[] = {
      {"v4 with port", AF_INET, reinterpret_cast<sockaddr*>(&v4), 2, "127.0.0.1:1666"},
      {"v4", AF_INET, reinterpret_cast<sockaddr*>(&v4), 0, "127.0.0.1"},
      {"v6 with port", AF_INET6, reinterpret_cast<sockaddr*>(&v6), 2, "[::1]:1666"},
      {"v6", AF_INET6, reinterpret_cast<sockaddr*>(&v6), 0, "[::1]"},
      {"mapped", AF_INET6, reinterpret_cast<sockaddr*>(&mapped), 2, "10.0.0.5:1666"},
      {"full v6", AF_INET6, reinterpret_cast<sockaddr*>(&full), 2, "[fd00:1:2:3:4:5:6:7]:65535"},
      // The unspecified address is never looked up.
      {"any v4 named", AF_INET, reinterpret_cast<sockaddr*>(&any4), 3, "0.0.0.0:0"},
      {"any v6 named", AF_INET6, reinterpret_cast<sockaddr*>(&any6), 3, "[::]:80"},
      {"other family", AF_UNIX, reinterpret_cast<sockaddr*>(&local), 2, "unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    StrBuf out("stale");
    // A recognisable value is planted before the call, to be found again afterwards.
    errno = EINTR;
    NetUtils::AddressText(r.family, r.addr, r.flags, &out);
    EXPECT_EQ(S(out), r.text);
    EXPECT_EQ(errno, EINTR) << "formatting must keep the caller's error";
  }

  EXPECT_EQ(NetUtils::PortOf(reinterpret_cast<sockaddr*>(&v4)), 1666);
  EXPECT_EQ(NetUtils::PortOf(reinterpret_cast<sockaddr*>(&full)), 65535);
  EXPECT_EQ(NetUtils::PortOf(reinterpret_cast<sockaddr*>(&local)), -1);
  EXPECT_TRUE(NetUtils::IsIPv6Address(reinterpret_cast<sockaddr*>(&v6)));
  EXPECT_FALSE(NetUtils::IsIPv6Address(reinterpret_cast<sockaddr*>(&v4)));

  StrBuf text;
  // The function takes the bare address bytes in network order, not a whole socket address, so the
  // pointer goes to sin_addr.
  NetUtils::NumericAddressText(reinterpret_cast<const unsigned char*>(&v4.sin_addr), false, &text);
  EXPECT_EQ(S(text), "127.0.0.1");
  // The same address that AddressText shortens to plain IPv4 keeps its mapped form here.
  NetUtils::NumericAddressText(mapped.sin6_addr.s6_addr, true, &text);
  EXPECT_EQ(S(text), "::ffff:10.0.0.5");
}

TEST(NetUtilsTest, SocketNamesAndTheOwnAddressText) {
  TcpPair pair;
  ASSERT_TRUE(MakeTcpPair(&pair));
  sockaddr_storage own;
  sockaddr_storage peer;
  ASSERT_TRUE(NetUtils::SocketName(pair.client.get(), false, &own));
  ASSERT_TRUE(NetUtils::SocketName(pair.client.get(), true, &peer));
  sockaddr_storage serverOwn;
  ASSERT_TRUE(NetUtils::SocketName(pair.server.get(), false, &serverOwn));
  const auto* ownSa = reinterpret_cast<const sockaddr*>(&own);
  // What the client sees as its peer is the server side's own address, so the two ports must be
  // equal. This would fail if the peer argument were ignored.
  EXPECT_EQ(NetUtils::PortOf(reinterpret_cast<const sockaddr*>(&peer)),
            NetUtils::PortOf(reinterpret_cast<const sockaddr*>(&serverOwn)));
  StrBuf text;
  NetUtils::SocketAddressText(pair.client.get(), NetUtils::kAddrPort, &text);
  // The system chose the client's port, so the expected text is built from the address read above.
  EXPECT_EQ(S(text), "127.0.0.1:" + std::to_string(NetUtils::PortOf(ownSa)));

  // A descriptor that is no socket, or none at all, has no address.
  struct Row {
    const char* what;
    int fd;
    int err;
  };
  // An open descriptor that is no socket gets past the test for negative numbers, so its ENOTSOCK
  // must come from the system call, while -1 is answered with EBADF before any call.
  Fd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Row rows[] = {{"none", -1, EBADF}, {"not a socket", file.get(), ENOTSOCK}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_FALSE(NetUtils::SocketName(r.fd, false, &own));
    EXPECT_EQ(errno, r.err);
    EXPECT_FALSE(NetUtils::SocketName(r.fd, true, &own));
    // Shows that a failure replaces the old text instead of leaving it.
    text.Set("stale");
    NetUtils::SocketAddressText(r.fd, NetUtils::kAddrPort, &text);
    EXPECT_EQ(S(text), "unknown");
  }
}

TEST(NetUtilsTest, NtopAndNameInfoReportInTheSocketNumbering) {
  char buf[INET6_ADDRSTRLEN];
  unsigned char bytes[16] = {};
  // Clearing the error first makes sure that the code checked below comes from this call.
  SetSocketErrorCode(0);
  EXPECT_EQ(NetUtils::Ntop(AF_UNIX, bytes, buf, sizeof buf), nullptr);
  EXPECT_EQ(GetSocketError(), platform::WSAEAFNOSUPPORT);
  // Sixteen zero bytes give "::", which takes three bytes with its terminator. The size of 2 in
  // the next check is therefore exactly one too small.
  EXPECT_STREQ(NetUtils::Ntop(AF_INET6, bytes, buf, sizeof buf), "::");
  // Too small a buffer fails rather than cutting the text.
  EXPECT_EQ(NetUtils::Ntop(AF_INET6, bytes, buf, 2), nullptr);

  sockaddr_in v4 = V4("127.0.0.1", 1666);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // The numeric flags keep the name service and the list of services out of it, so the texts are
  // the same on each machine.
  EXPECT_EQ(NetUtils::NameInfo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, host, sizeof host, serv,
                               sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "1666");
  // Success has to store 0 as well; otherwise the error left by the failed conversions above would
  // still be pending.
  EXPECT_FALSE(SocketErrorPending());
  // A socket address of the wrong length is refused; the code is the socket error too.
  int code = NetUtils::NameInfo(reinterpret_cast<sockaddr*>(&v4), 3, host, sizeof host, nullptr, 0,
                                NI_NUMERICHOST);
  // Three bytes cannot hold an IPv4 socket address, so the call is refused for its length although
  // the family inside is valid.
  EXPECT_EQ(code, platform::WSAEAFNOSUPPORT);
  EXPECT_EQ(GetSocketError(), code);
}

TEST(NetUtilsTest, NagleAndQuickAckOnARealConnection) {
  TcpPair pair;
  ASSERT_TRUE(MakeTcpPair(&pair));
  int fd = pair.client.get();

  // The option is first switched on and then off with 2, which shows that each value other than 0
  // counts as Nagle on. It is switched on again before the 1, so that the final 0 is a change and
  // not a leftover.
  NetUtils::SetNagle(fd, 0);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  NetUtils::SetNagle(fd, 2);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  NetUtils::SetNagle(fd, 0);
  NetUtils::SetNagle(fd, 1);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 0);

  // Put the socket into delayed-ack mode first so the change is visible.
  int off = 0;
  ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  ASSERT_EQ(GetInt(fd, IPPROTO_TCP, TCP_QUICKACK), 0);
  EXPECT_EQ(NetUtils::SetQuickAck(fd, 0), 0);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_QUICKACK), 0) << "0 must leave the socket alone";
  EXPECT_EQ(NetUtils::SetQuickAck(fd, 1), 0);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_QUICKACK), 1);

  // Delayed mode is set once more, because the call before left the option on and the tunable's
  // effect could not be seen.
  ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  {
    ScopedTunable quick("net.quickack", 1);
    // This overload returns nothing, so its effect has to be read from the socket. The option
    // stays on the socket after the tunable's scope has ended.
    NetUtils::SetQuickAck(fd);
  }
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_QUICKACK), 1);

  int sv[2];
  // Unix domain sockets have no TCP options, which gives a dependable failure on an open
  // descriptor.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  EXPECT_EQ(NetUtils::SetQuickAck(a.get(), 1), -1) << "not a TCP socket";
}

TEST(NetUtilsTest, KeepAliveValues) {
  TcpPair pair;
  ASSERT_TRUE(MakeTcpPair(&pair));
  int fd = pair.client.get();
  // The system's own count is read before any row runs, so that the first row can expect it
  // unchanged.
  int count = GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT);
  struct Row {
    int idle, interval, count;
    int wantIdle, wantInterval, wantCount;
  };
  // The rows share one socket, so the row with count 0 must stay first: after the second row the
  // count it keeps would be 6. In the third row 0 and -3 rise to 1 and 500 drops to 127; in the
  // fourth 100000 and 40000 drop to 32767.
  const Row rows[] = {
      {180, 20, 0, 180, 20, count},  // count 0 keeps the system's
      {60, 5, 6, 60, 5, 6},
      {0, -3, 500, 1, 1, 127},  // clamped into what the kernel takes
      {100000, 40000, 1, 32767, 32767, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.idle);
    EXPECT_EQ(NetUtils::SetKeepAliveValues(fd, r.idle, r.interval, r.count), 0);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), r.wantIdle);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), r.wantInterval);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), r.wantCount);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // The very first option already fails here, and its error must be left for the caller.
  EXPECT_EQ(NetUtils::SetKeepAliveValues(a.get(), 10, 10, 3), -1);
  EXPECT_TRUE(SocketErrorPending());
}

TEST(NetUtilsTest, SetSockOptReadsBackAndTracesFailures) {
  Fd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6.get() < 0) GTEST_SKIP() << "no IPv6 sockets here";
  // Both values are written, so at least one differs from the default and a call without effect
  // would be noticed.
  for (int on : {1, 0}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(NetUtils::SetSockOpt("NetTcpEndPoint", v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on,
                                   sizeof on, "IPV6_V6ONLY"),
              0);
    EXPECT_EQ(GetInt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY), on);
  }

  // The same option on an IPv4 socket fails: traced with the system's text, errno kept.
  Fd v4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  std::string trace;
  int err = 0;
  {
    TraceRecorder capture(1);
    EXPECT_EQ(NetUtils::SetSockOpt("NetTcpEndPoint", v4.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one,
                                   sizeof one, "IPV6_V6ONLY"),
              -1);
    // errno is saved at once, before fetching the trace can change it.
    err = errno;
    trace = capture.Text();
  }
  ASSERT_NE(err, 0);
  StrBuf text;
  // The expected text is formed from the saved errno, not written out, so the test does not depend
  // on the system's wording.
  FormatOsError(&text, platform::ErrnoToWsa(err));
  EXPECT_EQ(trace, "NetTcpEndPoint setsockopt(IPV6_V6ONLY, 1) failed, error = " + S(text) + "\n");

  // Below the level nothing is written.
  TraceRecorder quiet(0);
  NetUtils::SetSockOpt("x", v4.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one, "IPV6_V6ONLY");
  EXPECT_EQ(quiet.Text(), "");
}

TEST(NetUtilsTest, NagleTraces) {
  // TCP_NODELAY can be set before a connection exists, so a fresh socket is enough. Its number is
  // part of the expected trace.
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TraceRecorder capture(1);
  NetUtils::SetNagle(s.get(), 0);
  NetUtils::SetQuickAck(s.get(), 1);  // level 2 only
  EXPECT_EQ(capture.Text(),
            "NetUtils::SetNagle(fd=" + std::to_string(s.get()) + ", TCP_NODELAY, 1)\n");
}

// The buffer size a fresh TCP socket reports after a plain setsockopt of value (the kernel doubles
// and caps what it is given), or its default when value is 0.
int ReferenceSize(int option, int value) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The result is ignored on purpose: whatever the kernel made of the request, the size read back
  // is the reference.
  if (value) setsockopt(s.get(), SOL_SOCKET, option, &value, sizeof value);
  return GetInt(s.get(), SOL_SOCKET, option);
}

TEST(NetUtilsTest, SetupSocketSizes) {
  const int req = 524288;
  // The expected sizes are measured on this machine instead of being computed, because the
  // kernel's caps differ from system to system.
  const int defaultSnd = ReferenceSize(SO_SNDBUF, 0);
  const int defaultRcv = ReferenceSize(SO_RCVBUF, 0);
  // With defaults this large nothing would be raised, and the rows could not tell a working call
  // from one that does nothing.
  if (defaultSnd >= req || defaultRcv >= req) GTEST_SKIP() << "default buffers are already large";
  struct Row {
    int autotune;
    int tcpsize;
    int wantSnd;
    int wantRcv;
  };
  // Any autotune value other than 0 leaves the receive buffer to the kernel, so 2 must act like 1.
  // The last row asks for 1024, below both defaults, and expects them unchanged.
  const Row rows[] = {
      {1, req, ReferenceSize(SO_SNDBUF, req), defaultRcv},
      {0, req, ReferenceSize(SO_SNDBUF, req), ReferenceSize(SO_RCVBUF, req)},
      {2, req, ReferenceSize(SO_SNDBUF, req), defaultRcv},
      // Never lowered.
      {0, 1024, defaultSnd, defaultRcv},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("autotune=" + std::to_string(r.autotune) +
                 " tcpsize=" + std::to_string(r.tcpsize));
    ScopedTunable autotune("net.autotune", r.autotune);
    ScopedTunable size("net.tcpsize", r.tcpsize);
    // Each row needs a new socket, because sizes raised by one row would still be in place for the
    // next.
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    NetUtils::SetupSocketSizes(s.get(), false);
    EXPECT_EQ(GetInt(s.get(), SOL_SOCKET, SO_SNDBUF), r.wantSnd);
    EXPECT_EQ(GetInt(s.get(), SOL_SOCKET, SO_RCVBUF), r.wantRcv);
  }
}

TEST(NetUtilsTest, SetupSocketSizesTraces) {
  // With automatic tuning on, the call returns before the receive buffer, so only lines about the
  // send buffer are expected.
  ScopedTunable autotune("net.autotune", 1);
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int before = GetInt(s.get(), SOL_SOCKET, SO_SNDBUF);
  if (before >= 524288) GTEST_SKIP() << "default send buffer is already large";
  // The size found is traced at level 1 and the size reached at level 2, so level 2 is needed to
  // see both.
  TraceRecorder capture(2);
  NetUtils::SetupSocketSizes(s.get(), true);
  // This test does not set net.tcpsize, so the 524288 in the text relies on the tunable's default.
  std::string head =
      "NetUtils::SetupSocketSizes(fd=" + std::to_string(s.get()) + ", auto=1, after=1, req=524288)";
  // Three lines in order: the call itself, the size before the change and the size after it. The
  // last is read from the socket because the kernel may grant another size than req.
  EXPECT_EQ(capture.Text(),
            head + "\n" + head + ": snd buf=" + std::to_string(before) + "\n" + head +
                ": sndbuf=" + std::to_string(GetInt(s.get(), SOL_SOCKET, SO_SNDBUF)) + "\n");
}

TEST(SocketSelectorTest, ReadAndWriteReadinessOnASocketPair) {
  int sv[2];
  // The ends do not block, so the loops below that fill and drain the socket finish with an error
  // instead of hanging.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  SocketSelector sel(a.get());
  EXPECT_EQ(sel.Socket(), a.get());

  bool r = true, w = false;
  EXPECT_EQ(sel.Wait(&r, &w, 0), 0) << "nothing to read yet";
  EXPECT_FALSE(r);
  EXPECT_FALSE(w);

  // Wait overwrites both flags with its answer, so they have to be set again before each call.
  r = true;
  w = true;
  EXPECT_EQ(sel.Wait(&r, &w, 1000), 1);
  EXPECT_FALSE(r);
  EXPECT_TRUE(w);

  ASSERT_EQ(write(b.get(), "x", 1), 1);
  r = true;
  w = false;
  EXPECT_EQ(sel.Wait(&r, &w, -1), 1);
  EXPECT_TRUE(r);
  EXPECT_FALSE(w);
  r = true;
  // Readiness lasts as long as data is waiting; an earlier report does not use it up. The null
  // pointer means that writing is not asked for.
  EXPECT_EQ(sel.Wait(&r, nullptr, 0), 1) << "still unread";
  char c;
  ASSERT_EQ(read(a.get(), &c, 1), 1);

  // Fill the socket until it refuses more, then it is not writable until the peer reads.
  std::vector<char> block(65536, 'y');
  // send may take part of a block, so the loop goes on until a call fails. The check on errno then
  // makes sure that it failed because the buffer was full.
  while (send(a.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  r = false;
  w = true;
  EXPECT_EQ(sel.Wait(&r, &w, 0), 0);
  EXPECT_FALSE(w);
  // Reading everything on the other end makes room again, so the next wait must report the socket
  // writable.
  while (read(b.get(), block.data(), block.size()) > 0) {
  }
  w = true;
  EXPECT_EQ(sel.Wait(&r, &w, -1), 1);
  EXPECT_TRUE(w);

  // A closed peer makes the socket readable (recv answers 0 at once).
  b.reset();
  r = true;
  w = false;
  EXPECT_EQ(sel.Wait(&r, &w, -1), 1);
  EXPECT_TRUE(r);
  EXPECT_EQ(recv(a.get(), &c, 1, 0), 0);
}

TEST(SocketSelectorTest, NothingAskedOnlyWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  ASSERT_EQ(write(b.get(), "x", 1), 1);
  b.reset();  // readable and hung up, but the wait asks for neither
  SocketSelector sel(a.get());
  bool r = false, w = false;
  // poll reports a hang-up even when no events are requested. The result would therefore be 1 if
  // Wait passed the real descriptor along; it passes -1 in this case, and the full 10 ms go by.
  EXPECT_EQ(sel.Wait(&r, &w, 10), 0);
  EXPECT_EQ(sel.Wait(nullptr, nullptr, 0), 0);
}

TEST(SocketSelectorTest, BadDescriptorsFail) {
  SocketSelector none(-1);
  bool r = true;
  SetSocketErrorCode(0);
  // poll would ignore a negative descriptor and report a time-out of 0, so the -1 shows that Wait
  // checks the number itself.
  EXPECT_EQ(none.Wait(&r, nullptr, 0), -1);
  EXPECT_EQ(GetSocketError(), platform::WSAEBADF);

  // A descriptor number above anything open.
  SocketSelector closed(static_cast<int>(sysconf(_SC_OPEN_MAX)) - 1);
  r = true;
  SetSocketErrorCode(0);
  // The time is unlimited here, so the call can return only because the descriptor is found not to
  // be open.
  EXPECT_EQ(closed.Wait(&r, nullptr, -1), -1);
  EXPECT_EQ(GetSocketError(), platform::WSAEBADF);
}

TEST(SocketSelectorTest, ListeningSocketBecomesReadableOnConnect) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system pick a free one. getsockname then writes the chosen port back into a,
  // which the client uses to connect.
  sockaddr_in a = V4("127.0.0.1", 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  SocketSelector sel(listener.get());
  bool r = true;
  EXPECT_EQ(sel.Wait(&r, nullptr, 0), 0);
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listen queue, so this returns before anyone
  // accepts, and the waiting connection is what makes the listener readable.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  r = true;
  EXPECT_EQ(sel.Wait(&r, nullptr, -1), 1);
  EXPECT_TRUE(r);
  Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(accepted.get(), 0);
}

// An empty handler is enough. Without one SIGUSR1 would end the process, and an ignored signal
// would not interrupt poll.
void NoteSignal(int) {}

// Signals that interrupt the wait must not end it: it goes on until the socket is ready.
TEST(SocketSelectorTest, InterruptedWaitGoesOn) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // Wait returns -1, 0 or 1, so a -2 at the end would mean that no result was stored.
  std::atomic<int> result{-2};
  std::atomic<bool> readable{false};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    SocketSelector sel(a.get());
    bool r = true;
    // Set just before the wait, so the signals are not sent until the thread is close to poll.
    started = true;
    result = sel.Wait(&r, nullptr, -1);
    readable = r;
  });
  while (!started) std::this_thread::yield();
  // A signal may still arrive before poll is entered. Twenty of them at 2 ms intervals make it
  // very likely that several hit the wait itself.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // No data is sent until all the signals are out, so a wait that ended early could not have found
  // the socket readable.
  ASSERT_EQ(write(b.get(), "x", 1), 1);
  waiter.join();
  // The old handling comes back only after the thread has ended; a signal delivered late under the
  // default action would end the whole process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(readable);
}

}  // namespace
