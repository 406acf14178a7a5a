// Endpoints on real loopback sockets: listen, connect and accept over IPv4 and IPv6, the IPv6-only
// switch of listening sockets, the failures of connect (refused, unknown host, port out of range),
// the break callback of a connect and of the accept loop, bind tests and port comparison.
#include "net/netendpoint.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/nettcpendpoint.h"
#include "net/nettransport.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/oserror.h"
#include "support/testing/scoped_tunable.h"

namespace {

using support::testing::ScopedTunable;

std::unique_ptr<NetEndPoint> Make(const std::string& address, Error* e) {
  return std::unique_ptr<NetEndPoint>(NetEndPoint::Create(StrPtr(address.c_str()), e));
}

// The port a listening endpoint got, from its own address text.
std::string PortOf(NetEndPoint* ep) {
  std::string text = ep->AddressText(NetTransport::kAddrWithPort)->Text();
  return text.substr(text.rfind(':') + 1);
}

bool CanBindIPv6Loopback() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A port on 127.0.0.1 that nothing listens on: bound, never listened, so it stays ours.
class UnlistenedPort {
 public:
  UnlistenedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~UnlistenedPort() { close(fd_); }
  const std::string& Port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

TEST(NetTcpEndPointTest, ListensConnectsAndAcceptsOnBothFamilies) {
  struct Case {
    const char* listen;
    const char* connectHost;  // followed by ":" and the port
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {"tcp:127.0.0.1:0", "localhost", false},
      {"[::1]:0", "[::1]", true},
      {"tcp6:[::1]:0", "tcp6:[::1]", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.listen);
    if (k.ipv6 && !CanBindIPv6Loopback()) continue;
    Error e;
    auto server = Make(k.listen, &e);
    server->Listen(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_TRUE(server->IsListening());
    EXPECT_GE(server->SocketDescriptor(), 0);
    const std::string port = PortOf(server.get());
    EXPECT_EQ(std::string(k.ipv6 ? "[::1]:" : "127.0.0.1:") + port,
              server->AddressText(NetTransport::kAddrWithPort)->Text());

    const std::string target = std::string(k.connectHost) + ":" + port;
    auto client = Make(target, &e);
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << e.FmtText().Text();
    std::unique_ptr<NetTransport> in(server->Accept(nullptr, &e));
    ASSERT_TRUE(in) << e.FmtText().Text();
    EXPECT_FALSE(out->IsAccepted());
    EXPECT_TRUE(in->IsAccepted());
    EXPECT_EQ(k.ipv6, out->IsIPv6());
    EXPECT_EQ(k.ipv6, in->IsIPv6());
    // The transport carries the address it was made from.
    std::string hostPort = target.substr(target.find("tcp6:") == 0 ? 5 : 0);
    EXPECT_EQ(
        hostPort,
        out->PeerAddressText(NetTransport::kAddrAsWritten | NetTransport::kAddrWithPort)->Text());

    out->Send("ping", 4, &e);
    char buf[4];
    EXPECT_EQ(4, in->Receive(buf, 4, &e));
    in->Send("pong", 4, &e);
    EXPECT_EQ(4, out->Receive(buf, 4, &e));
    EXPECT_EQ("pong", std::string(buf, 4));
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();

    EXPECT_EQ(0, server->Unlisten());
    EXPECT_EQ(-1, server->SocketDescriptor());
    EXPECT_LT(server->Unlisten(), 0);
  }
}

TEST(NetTcpEndPointTest, ListeningIPv6SocketTakesIPv4UnlessTheAddressIsIPv6Only) {
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 here";
  struct Case {
    const char* listen;
    int v6only;
  };
  const Case cases[] = {{"tcp64:[::]:0", 0}, {"tcp6:[::]:0", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.listen);
    Error e;
    auto server = Make(k.listen, &e);
    server->Listen(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(server->SocketDescriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
    EXPECT_EQ(k.v6only, v);
    auto client = Make("127.0.0.1:" + PortOf(server.get()), &e);
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    EXPECT_EQ(k.v6only == 0, out != nullptr) << e.FmtText().Text();
    if (out) {
      std::unique_ptr<NetTransport> in(server->Accept(nullptr, &e));
      ASSERT_TRUE(in);
      // An IPv4 peer on a dual-stack socket reads as plain IPv4.
      EXPECT_EQ(std::string("127.0.0.1:") + std::to_string(out->LocalPort()),
                in->PeerAddressText(NetTransport::kAddrWithPort)->Text());
    }
  }
}

// A host name that can name nothing: a label longer than 63 bytes fails inside the system's
// look-up, before any name server is asked, so the test needs no network.
const std::string kUnknownHost = std::string(70, 'x') + ".invalid";

TEST(NetTcpEndPointTest, ConnectFailuresSayWhatFailed) {
  UnlistenedPort closed;
  const std::string noName = gai_strerror(EAI_NONAME);
  struct Case {
    std::string address;
    std::string text;  // the whole formatted error, newest message first
  };
  const Case cases[] = {
      {"127.0.0.1:" + closed.Port(), "TCP connect to 127.0.0.1:" + closed.Port() +
                                         " failed.\nconnect: 127.0.0.1:" + closed.Port() +
                                         ": WSAECONNREFUSED, Connection refused"},
      {kUnknownHost + ":1666", "TCP connect to " + kUnknownHost + ":1666 failed.\n" + noName},
      {"127.0.0.1:70000",
       "TCP connect to 127.0.0.1:70000 failed.\nTCP port number 70000 is out of range."},
      // The look-up would read the first as the largest number it holds and connect to port 65535;
      // a negative number is no port either.
      {"127.0.0.1:18446744073709551617",
       "TCP connect to 127.0.0.1:18446744073709551617 failed.\n"
       "TCP port number 18446744073709551617 is out of range."},
      {"127.0.0.1:-1", "TCP connect to 127.0.0.1:-1 failed.\nTCP port number -1 is out of range."},
      // A NUL would end the host the system reads after "127.0.0.1".
      {std::string("127.0.0.1\0evil:1666", 19),
       std::string("TCP connect to 127.0.0.1\0evil:1666 failed.\n", 43) + noName},
      {"a,b:1666",
       "TCP connect to a,b:1666 failed.\nZ7PORT for this server is not valid: a,b:1666."},
  };
  // A break callback makes the connect wait without blocking; what failed reads the same.
  for (bool asking : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.address + (asking ? " (asking a break callback)" : ""));
      Error e;
      auto client = std::unique_ptr<NetEndPoint>(NetEndPoint::Create(
          StrPtr(k.address.data(), static_cast<uint32_t>(k.address.size())), &e));
      ASSERT_FALSE(e.Test());
      net::testing::CountingKeepAlive goOn(1 << 30, 20);
      EXPECT_EQ(nullptr, client->Connect(asking ? &goOn : nullptr, &e));
      EXPECT_TRUE(e.CheckIds(MsgNet::TcpConnectFailed));
      EXPECT_EQ(k.text, e.FmtText().ToString());
    }
  }
}

// A listener whose queue of connections waiting to be accepted is full, as it is on a server too
// busy to accept: the system drops every further connection request, so a connect to it waits for
// an answer until the system gives up (minutes).
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    // A queue of 0 takes one connection and no more.
    fd_ = net::testing::ListenSocketOnLoopback(0, &a);
    port_ = std::to_string(ntohs(a.sin_port));
    queued_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && connect(queued_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FullListener() {
    close(queued_);
    close(fd_);
  }
  const std::string& Port() const { return port_; }
  bool Full() const { return connected_; }

 private:
  int fd_;
  int queued_;
  bool connected_ = false;
  std::string port_;
};

// A connect that waits for the peer asks the break callback once a poll period, as a receive does,
// and ends at its stop with the receive's message, trying no other address.
TEST(NetTcpEndPointTest, AConnectThatWaitsAsksTheBreakCallbackAndEndsAtItsStop) {
  FullListener busy;
  ASSERT_TRUE(busy.Full());
  Error e;
  auto client = Make("127.0.0.1:" + busy.Port(), &e);
  net::testing::CountingKeepAlive stop(3, 20);
  EXPECT_EQ(nullptr, client->Connect(&stop, &e));
  EXPECT_EQ(4, stop.Calls());
  EXPECT_TRUE(e.CheckId(MsgNet::TcpRecvInterrupted)) << e.FmtText().Text();
  EXPECT_EQ(
      "TCP connect to 127.0.0.1:" + busy.Port() + " failed.\nTCP receive interrupted by client.",
      e.FmtText().ToString());

  // A connect that is answered at once is never asked, and the socket it made works.
  auto server = Make("127.0.0.1:0", &e);
  e.Clear();
  server->Listen(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  auto toServer = Make("127.0.0.1:" + PortOf(server.get()), &e);
  net::testing::CountingKeepAlive goOn(1 << 30, 20);
  std::unique_ptr<NetTransport> out(toServer->Connect(&goOn, &e));
  ASSERT_TRUE(out) << e.FmtText().Text();
  std::unique_ptr<NetTransport> in(server->Accept(nullptr, &e));
  ASSERT_TRUE(in) << e.FmtText().Text();
  out->Send("ping", 4, &e);
  char buf[4];
  EXPECT_EQ(4, in->Receive(buf, 4, &e));
  EXPECT_EQ("ping", std::string(buf, 4));
  EXPECT_EQ(0, goOn.Calls());
  // The reader closes last, so its close finds the writer's end at once.
  out.reset();
}

TEST(NetTcpEndPointTest, UnknownHostCarriesTheLookupMessage) {
  Error e;
  auto client = Make(kUnknownHost + ":1666", &e);
  EXPECT_EQ(nullptr, client->Connect(&e));
  ASSERT_EQ(2, e.GetErrorCount());
  EXPECT_EQ(MsgNet::LookupFailed.code, e.GetId(0)->code);
  EXPECT_EQ(MsgNet::TcpConnectFailed.code, e.GetId(1)->code);
}

// A wildcard socket address of family with port.
socklen_t Wildcard(int family, int port, sockaddr_storage* addr) {
  *addr = sockaddr_storage{};
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *a6;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(addr);
  a4->sin_family = AF_INET;
  a4->sin_addr.s_addr = htonl(INADDR_ANY);
  a4->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof *a4;
}

// A socket of one family, IPv6 only when IPv6, bound (not listening) to the wildcard address.
int BindWildcard(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage addr;
  socklen_t len = Wildcard(family, port, &addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  close(fd);
  return -1;
}

// Holds a port of one family on the wildcard address, with the same port free in the other family,
// so that a bind of the blocked family to the port fails and one of the other family does not. The
// port is taken below the usual range of ephemeral ports, so connections other programs make
// meanwhile do not take it in the other family.
class FamilyBlocker {
 public:
  explicit FamilyBlocker(int family) {
    const int other = family == AF_INET6 ? AF_INET : AF_INET6;
    for (int k = 0; k < 500 && fd_ < 0; ++k) {
      int port =
          20000 + static_cast<int>((getpid() * 7919u + static_cast<unsigned>(k) * 31u) % 10000u);
      int probe = BindWildcard(other, port);
      if (probe < 0) continue;
      close(probe);
      fd_ = BindWildcard(family, port);
      if (fd_ >= 0) port_ = std::to_string(port);
    }
  }
  ~FamilyBlocker() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  const std::string& Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// The address families of the sockets an endpoint tried, in order, from its traces.
std::string FamiliesTried(const std::string& trace) {
  std::string out;
  for (size_t at = trace.find("try socket("); at != std::string::npos;
       at = trace.find("try socket(", at + 1)) {
    int family = std::atoi(trace.c_str() + at + 11);
    out += family == AF_INET6 ? "6" : family == AF_INET ? "4" : "?";
  }
  return out;
}

// A listening address without a host binds the wildcard address, which the look-up gives in both
// families; one family's port is taken, so the first choice fails and only a prefix that allows the
// other family falls back to it.
TEST(NetTcpEndPointTest, ListenTriesTheOtherFamilyOnlyWhenThePrefixAllowsIt) {
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 here";
  struct Case {
    const char* prefix;  // followed by the blocked port
    int rfc3484;
    int blocked;
    bool listens;
    const char* tried;  // families in order, "" when not checked
  };
  const Case cases[] = {
      {"tcp64:", 0, AF_INET6, true, "64"},
      {"tcp6:", 0, AF_INET6, false, "6"},
      {"tcp46:", 0, AF_INET6, true, "4"},
      {"tcp46:", 0, AF_INET, false, "46"},
      {"tcp4:", 0, AF_INET, false, "4"},
      {"", 0, AF_INET, false, "4"},
      {"tcp:", 0, AF_INET, false, "4"},
      // The system's order decides which comes first; the other is the fallback.
      {"", 1, AF_INET6, true, ""},
  };
  for (const Case& k : cases) {
    FamilyBlocker blocker(k.blocked);
    ASSERT_TRUE(blocker.Ok());
    const std::string address = k.prefix + blocker.Port();
    SCOPED_TRACE(address + " rfc3484=" + std::to_string(k.rfc3484) +
                 (k.blocked == AF_INET6 ? " IPv6 taken" : " IPv4 taken"));
    ScopedTunable rfc("net.rfc3484", k.rfc3484);
    Error e;
    auto server = Make(address, &e);
    net::testing::TraceRecorder trace(1);
    server->Listen(&e);
    EXPECT_EQ(k.listens, !e.Test()) << e.FmtText().Text();
    EXPECT_EQ(k.listens, server->SocketDescriptor() >= 0);
    if (*k.tried) {
      EXPECT_EQ(k.tried, FamiliesTried(trace.Text()));
    }
    if (k.listens) {
      const std::string listening = server->AddressText(NetTransport::kAddrWithPort)->Text();
      EXPECT_EQ(k.blocked == AF_INET6 ? "0.0.0.0:" + blocker.Port() : "[::]:" + blocker.Port(),
                listening);
    } else if (std::string(k.tried) == "46") {
      // Both failures stand in the one error, each with its own variables.
      const std::string inUse = strerror(EADDRINUSE);
      EXPECT_EQ("TCP listen on " + blocker.Port() +
                    " failed.\nbind (IPv6): [::]:" + blocker.Port() + ": " + inUse +
                    "\nbind: 0.0.0.0:" + blocker.Port() + ": WSAEADDRINUSE, " + inUse,
                e.FmtText().ToString());
    }
  }
}

// The system's look-up replaced by a script: each call answers the next code (0: a numeric look-up
// of 127.0.0.1 that succeeds) and records the family and flags it was given.
struct ScriptedLookup {
  static std::vector<int> codes;
  static std::vector<std::pair<int, int>> calls;

  static int Resolve(const char*, const char* port, const addrinfo* hints, addrinfo** result) {
    calls.emplace_back(hints->ai_family, hints->ai_flags);
    int code = calls.size() <= codes.size() ? codes[calls.size() - 1] : 0;
    if (code != 0) return code;
    addrinfo numeric{};
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return getaddrinfo("127.0.0.1", port, &numeric, result);
  }
};
std::vector<int> ScriptedLookup::codes;
std::vector<std::pair<int, int>> ScriptedLookup::calls;

TEST(NetTcpEndPointTest, LookUpRetriesWithFewerFlags) {
  constexpr int kConnect = NetTcpEndPoint::kConnect;
  constexpr int kBind = NetTcpEndPoint::kBindListen;
  struct Case {
    const char* address;
    int kind;
    std::vector<int> codes;
    int family;
    std::vector<int> flags;  // of each call, in order
    bool found;
  };
  const Case cases[] = {
      {"server:1666",
       kConnect,
       {EAI_BADFLAGS, 0},
       AF_INET,
       {AI_ALL | AI_ADDRCONFIG, AI_ADDRCONFIG},
       true},
      {"server:1666",
       kBind,
       {EAI_BADFLAGS, 0},
       AF_INET,
       {AI_ALL | AI_ADDRCONFIG | AI_PASSIVE, AI_ADDRCONFIG | AI_PASSIVE},
       true},
      {"tcp46:server:1666",
       kBind,
       {EAI_BADFLAGS, 0},
       AF_UNSPEC,
       {AI_ALL | AI_PASSIVE | AI_V4MAPPED, AI_PASSIVE},
       true},
      {"server:1666", kConnect, {EAI_NONAME, 0}, AF_INET, {AI_ALL | AI_ADDRCONFIG, AI_ALL}, true},
      {"server:1666",
       kConnect,
       {EAI_BADFLAGS, EAI_NONAME, 0},
       AF_INET,
       {AI_ALL | AI_ADDRCONFIG, AI_ADDRCONFIG, 0},
       true},
      {"server:1666",
       kConnect,
       {EAI_NONAME, EAI_NONAME},
       AF_INET,
       {AI_ALL | AI_ADDRCONFIG, AI_ALL},
       false},
      // Without AI_ADDRCONFIG there is nothing to drop; other failures are not retried.
      {"tcp6:server:1666", kConnect, {EAI_NONAME}, AF_INET6, {AI_ALL}, false},
      {"server:1666", kConnect, {EAI_AGAIN}, AF_INET, {AI_ALL | AI_ADDRCONFIG}, false},
      {"tcp64:server:1666", kConnect, {0}, AF_UNSPEC, {AI_ALL}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.address) + " kind " + std::to_string(k.kind) + ", " +
                 std::to_string(k.codes.size()) + " answers");
    Error e;
    NetTcpEndPoint ep(&e);
    ep.SetAddress(NetPortParser(StrPtr(k.address)));
    AddrLookup lookup(ep.Address().Host(), ep.Address().Port());
    lookup.resolve = &ScriptedLookup::Resolve;
    ScriptedLookup::codes = k.codes;
    ScriptedLookup::calls.clear();
    e.Set(MsgNet::TcpConnectFailed).AddArg("stale");
    EXPECT_EQ(k.found, ep.GetAddrInfo(k.kind, &lookup, &e));
    ASSERT_EQ(k.flags.size(), ScriptedLookup::calls.size());
    for (size_t i = 0; i < k.flags.size(); ++i) {
      EXPECT_EQ(k.family, ScriptedLookup::calls[i].first) << "call " << i;
      EXPECT_EQ(k.flags[i], ScriptedLookup::calls[i].second) << "call " << i;
    }
    if (k.found) {
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
      ASSERT_NE(nullptr, lookup.result);
      EXPECT_EQ(0, lookup.code);
    } else {
      EXPECT_EQ(1, e.GetErrorCount());
      EXPECT_TRUE(e.CheckId(MsgNet::LookupFailed));
      EXPECT_EQ(gai_strerror(k.codes.back()), e.FmtText().ToString());
      EXPECT_EQ(lookup.code, GetSocketError());
    }
  }
}

TEST(NetTcpEndPointTest, AcceptAsksTheBreakCallbackWhileWaiting) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  ASSERT_FALSE(e.Test());
  net::testing::CountingKeepAlive stop(1, 500);
  EXPECT_EQ(nullptr, server->Accept(&stop, &e));
  EXPECT_STREQ("TCP receive interrupted by client.", e.FmtText().Text());
  EXPECT_EQ(2, stop.Calls());

  // A waiting connection is taken on the next question that says "go on".
  auto client = Make("127.0.0.1:" + PortOf(server.get()), &e);
  e.Clear();
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out);
  net::testing::CountingKeepAlive goOn(100, 500);
  std::unique_ptr<NetTransport> in(server->Accept(&goOn, &e));
  EXPECT_TRUE(in);
  EXPECT_EQ(1, goOn.Calls());
}

TEST(NetTcpEndPointTest, AcceptOnAClosedListenerFails) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  server->Unlisten();
  EXPECT_EQ(nullptr, server->Accept(nullptr, &e));
  EXPECT_EQ("TCP connection accept failed.\naccept: socket: WSAEBADF, Bad file descriptor",
            std::string(e.FmtText().Text()));
}

TEST(NetTcpEndPointTest, CheckListenTellsWhetherTheAddressCanBeBound) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  ASSERT_FALSE(e.Test());
  const std::string port = PortOf(server.get());

  auto free = Make("127.0.0.1:0", &e);
  EXPECT_EQ(0, free->CheckListen(&e));
  EXPECT_FALSE(e.Test());

  auto busy = Make("127.0.0.1:" + port, &e);
  EXPECT_LT(busy->CheckListen(&e), 0);
  EXPECT_EQ("bind: 127.0.0.1:" + port + ": WSAEADDRINUSE, Address already in use",
            std::string(e.FmtText().Text()));

  // Listening on a busy address leaves no socket open.
  e.Clear();
  busy->Listen(&e);
  EXPECT_TRUE(e.CheckIds(MsgNet::TcpListenFailed));
  EXPECT_EQ(-1, busy->SocketDescriptor());
}

TEST(NetTcpEndPointTest, PortDiffersComparesTheResolvedPort) {
  struct Case {
    const char* mine;
    const char* other;
    bool differs;
  };
  const Case cases[] = {
      {"127.0.0.1:1666", "127.0.0.1:1666", false}, {"127.0.0.1:1666", "server:1666", false},
      {"127.0.0.1:1666", "127.0.0.1:1667", true},  {"127.0.0.1:1666", "a,b:1666", true},
      {"127.0.0.1:0", "127.0.0.1:1666", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.mine) + " vs " + k.other);
    Error e;
    auto ep = Make(k.mine, &e);
    EXPECT_EQ(k.differs, ep->PortDiffers(StrPtr(k.other)));
  }
}

TEST(NetTcpEndPointTest, HostTextBracketsIPv6Literals) {
  struct Case {
    const char* address;
    const char* host;
    const char* hostText;
  };
  const Case cases[] = {
      {"[::1]:1666", "::1", "[::1]"},
      {"tcp6:[fe80::1%eth0]:1666", "fe80::1%eth0", "[fe80::1%eth0]"},
      {"server:1666", "server", "server"},
      {"10.0.0.5:1666", "10.0.0.5", "10.0.0.5"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    Error e;
    auto ep = Make(k.address, &e);
    EXPECT_STREQ(k.host, ep->Host()->Text());
    StrBuf text;
    ep->HostText(&text);
    EXPECT_STREQ(k.hostText, text.Text());
    EXPECT_FALSE(ep->IsStdio());
    EXPECT_FALSE(ep->IsSsl());
    ep->GetFingerprint(&text);
    EXPECT_TRUE(text.Empty());
  }
}

TEST(NetEndPointTest, CreateChoosesTheEndpointByPrefix) {
  struct Case {
    const char* address;
    bool stdio;
    bool ssl;
  };
  const Case cases[] = {
      {"rsh:server -i", true, false},
      {"jsh", true, false},
      {"RSH:cmd", true, false},
      {"server:1666", false, false},
      {"tcp6:[::1]:1666", false, false},
      // Every prefix of the TLS family gets the TLS endpoint, never a plain TCP one.
      {"ssl:server:1666", false, true},
      {"ssl4:server:1666", false, true},
      {"ssl6:[::1]:1666", false, true},
      {"ssl46:server:1666", false, true},
      {"ssl64:server:1666", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    Error e;
    auto ep = Make(k.address, &e);
    ASSERT_TRUE(ep);
    EXPECT_EQ(k.stdio, ep->IsStdio());
    EXPECT_EQ(k.ssl, ep->IsSsl());
    EXPECT_EQ(NetPortParser(StrPtr(k.address)), ep->Address());
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  }
}

TEST(NetEndPointTest, AStandardStreamsAddressRunsItsCommand) {
  Error e;
  auto ep = Make("rsh:cat", &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  std::unique_ptr<NetTransport> t(ep->Connect(&e));
  ASSERT_TRUE(t) << e.FmtText().Text();
  EXPECT_FALSE(t->IsAccepted());
  t->Send("echo me", 7, &e);
  char buf[7];
  int have = 0;
  while (have < 7 && !e.Test()) {
    int n = t->Receive(buf + have, 7 - have, &e);
    if (n <= 0) break;
    have += n;
  }
  EXPECT_EQ("echo me", std::string(buf, static_cast<size_t>(have)));
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  // The command sees the end of its input and exits before the endpoint waits for it.
  t.reset();
}

TEST(NetTcpEndPointTest, TracesMarkTheListeningSide) {
  net::testing::TraceRecorder trace(1);
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  auto client = Make("127.0.0.1:" + PortOf(server.get()), &e);
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out);
  std::unique_ptr<NetTransport> in(server->Accept(nullptr, &e));
  ASSERT_TRUE(in);
  const std::string listening = server->AddressText(NetTransport::kAddrWithPort)->Text();
  EXPECT_TRUE(trace.Has("-> NetTcpEndPoint " + listening + " listening\n")) << trace.Text();
  EXPECT_TRUE(
      trace.Has("<- NetTcpEndpoint connect on " + std::to_string(out->SocketDescriptor()) + "\n"))
      << trace.Text();
  EXPECT_TRUE(
      trace.Has("-> NetTcpEndpoint accept on " + std::to_string(server->SocketDescriptor()) + "\n"))
      << trace.Text();
  EXPECT_TRUE(trace.Has("NetTcpEndPoint::GetAddrInfo(port=[127.0.0.1]:" + PortOf(server.get())))
      << trace.Text();
}

}  // namespace
