// Endpoints on real loopback sockets: listen, connect and accept over IPv4 and IPv6, the IPv6-only
// switch of listening sockets, the failures of connect (refused, unknown host, port out of range),
// the accept loop's break callback, bind tests and port comparison.
#include "net/netendpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/nettcpendpoint.h"
#include "net/nettransport.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"
#include "support/messages/msgnet.h"

namespace {

using nettest::ScopedTunable;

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

TEST(NetTcpEndPoint, ListensConnectsAndAcceptsOnBothFamilies) {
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

TEST(NetTcpEndPoint, ListeningIPv6SocketTakesIPv4UnlessTheAddressIsIPv6Only) {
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

TEST(NetTcpEndPoint, ConnectFailuresSayWhatFailed) {
  UnlistenedPort closed;
  struct Case {
    std::string address;
    std::string text;  // the whole formatted error, newest message first
  };
  const Case cases[] = {
      {"127.0.0.1:" + closed.Port(), "TCP connect to 127.0.0.1:" + closed.Port() +
                                         " failed.\nconnect: 127.0.0.1:" + closed.Port() +
                                         ": WSAECONNREFUSED, Connection refused"},
      {"nosuchhost.invalid:1666",
       "TCP connect to nosuchhost.invalid:1666 failed.\nName or service not known"},
      {"127.0.0.1:70000",
       "TCP connect to 127.0.0.1:70000 failed.\nTCP port number 70000 is out of range."},
      {"a,b:1666",
       "TCP connect to a,b:1666 failed.\nZ7PORT for this server is not valid: a,b:1666."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    Error e;
    auto client = Make(k.address, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(nullptr, client->Connect(&e));
    EXPECT_TRUE(e.CheckIds(MsgNet::TcpConnectFailed));
    EXPECT_EQ(k.text, e.FmtText().Text());
  }
}

TEST(NetTcpEndPoint, UnknownHostCarriesTheLookupMessage) {
  Error e;
  auto client = Make("nosuchhost.invalid:1666", &e);
  EXPECT_EQ(nullptr, client->Connect(&e));
  ASSERT_EQ(2, e.GetErrorCount());
  EXPECT_EQ(MsgNet::LookupFailed.code, e.GetId(0)->code);
  EXPECT_EQ(MsgNet::TcpConnectFailed.code, e.GetId(1)->code);
}

TEST(NetTcpEndPoint, IPv6OnlyAddressNeverTriesIPv4) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  ASSERT_FALSE(e.Test());
  auto client = Make("tcp6:localhost:" + PortOf(server.get()), &e);
  EXPECT_EQ(nullptr, client->Connect(&e));
  EXPECT_EQ(std::string::npos, std::string(e.FmtText().Text()).find("127.0.0.1"))
      << e.FmtText().Text();
}

TEST(NetTcpEndPoint, AcceptAsksTheBreakCallbackWhileWaiting) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  ASSERT_FALSE(e.Test());
  nettest::CountingKeepAlive stop(1, 500);
  EXPECT_EQ(nullptr, server->Accept(&stop, &e));
  EXPECT_STREQ("TCP receive interrupted by client.", e.FmtText().Text());
  EXPECT_EQ(2, stop.Calls());

  // A waiting connection is taken on the next question that says "go on".
  auto client = Make("127.0.0.1:" + PortOf(server.get()), &e);
  e.Clear();
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out);
  nettest::CountingKeepAlive goOn(100, 500);
  std::unique_ptr<NetTransport> in(server->Accept(&goOn, &e));
  EXPECT_TRUE(in);
  EXPECT_EQ(1, goOn.Calls());
}

TEST(NetTcpEndPoint, AcceptOnAClosedListenerFails) {
  Error e;
  auto server = Make("127.0.0.1:0", &e);
  server->Listen(&e);
  server->Unlisten();
  EXPECT_EQ(nullptr, server->Accept(nullptr, &e));
  EXPECT_EQ("TCP connection accept failed.\naccept: socket: WSAEBADF, Bad file descriptor",
            std::string(e.FmtText().Text()));
}

TEST(NetTcpEndPoint, CheckListenTellsWhetherTheAddressCanBeBound) {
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

TEST(NetTcpEndPoint, PortDiffersComparesTheResolvedPort) {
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

TEST(NetTcpEndPoint, HostTextBracketsIPv6Literals) {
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

TEST(NetEndPoint, TransportsNotInThisLibraryAreRefused) {
  for (const char* address : {"rsh:server -i", "jsh", "ssl:server:1666"}) {
    SCOPED_TRACE(address);
    Error e;
    auto ep = Make(address, &e);
    ASSERT_TRUE(ep);
    EXPECT_TRUE(e.CheckId(MsgNet::BadZ7Port));
  }
}

TEST(NetTcpEndPoint, TracesMarkTheListeningSide) {
  nettest::TraceRecorder trace(1);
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
