// Tests of the TLS transport and endpoint over loopback: megabytes each way byte-exact, the version
// and cipher tunables, the context options, a plain client on a TLS port, time-outs and closes
// without a handshake or without a close notification, and no secret in the traces.
#include "net/tls/netssltransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/netendpoint.h"
#include "net/testing/nettestutil.h"
#include "net/tls/netsslcredentials.h"
#include "net/tls/netsslendpoint.h"
#include "net/tls/testing/tlstestutil.h"
#include "support/error.h"
#include "support/messages/msgssl.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using net::testing::CertSpec;
using support::testing::ScopedTunable;

std::string Text(const Error& e) { return e.FmtText().ToString(); }

std::string PortOf(NetEndPoint* ep) {
  std::string text = ep->AddressText(NetTransport::kAddrWithPort)->Text();
  return text.substr(text.rfind(':') + 1);
}

// Sets a text tunable for the object's lifetime (empty = back to unset by an empty value).
class ScopedText {
 public:
  ScopedText(const char* name, const std::string& value) : name_(name) {
    TunableTable::SetList(StrBuf((name_ + "=" + value).c_str()));
  }
  ~ScopedText() { TunableTable::SetList(StrBuf((name_ + "=").c_str())); }

 private:
  std::string name_;
};

// Moves out to the peer and reads until `want` bytes arrived, in one duplex loop, so neither side
// blocks the other with a full socket buffer. False on an error or an early end.
bool Exchange(NetTransport* t, const std::vector<char>& out, size_t want, std::vector<char>* in,
              Error* e) {
  std::vector<char> out_copy = out;
  in->assign(want, 0);
  NetIoWindow w;
  w.sendStart = out_copy.data();
  w.sendEnd = out_copy.data() + out_copy.size();
  w.recvEnd = in->data();
  w.recvLimit = in->data() + want;
  while (w.HasOutput() || w.HasRoom()) {
    if (t->SendOrReceive(w, e, e) != 1) return false;
  }
  return true;
}

// A TLS server on 127.0.0.1 with fresh credentials (RSA key, CN localhost, SAN 127.0.0.1) and the
// contexts made anew, so each test sees its own tunables.
class SslLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetSslTransport::ResetContextsForTest();
    cert_ = net::testing::MakeCert(CertSpec().San("IP:127.0.0.1,DNS:localhost"),
                                   net::testing::SharedRsaKey());
    ASSERT_TRUE(
        net::testing::WriteCredentials(dir_.Path(), net::testing::SharedRsaKey(), {cert_.get()}));
    setenv("Z7SSLDIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("Z7SSLDIR");
    NetSslTransport::ResetContextsForTest();
  }

  // Listens; the address to connect to.
  std::string Listen(Error* e) {
    server_.reset(NetEndPoint::Create(StrBuf("ssl:127.0.0.1:0"), e));
    server_->Listen(e);
    return "ssl:127.0.0.1:" + PortOf(server_.get());
  }

  // Runs the server's side on its own thread: accept, handshake, then serve(transport).
  template <typename Body>
  std::thread Serve(Body serve) {
    return std::thread([this, serve] {
      Error e;
      std::unique_ptr<NetTransport> in(server_->Accept(nullptr, &e));
      if (!in) {
        serverError_ = Text(e);
        return;
      }
      in->DoHandshake(&e);
      if (e.Test()) {
        serverError_ = Text(e);
        return;
      }
      serve(in.get(), &e);
      if (e.Test()) serverError_ = Text(e);
    });
  }

  net::testing::TempDir dir_;
  net::testing::Cert cert_;
  std::unique_ptr<NetEndPoint> server_;
  std::string serverError_;
  ScopedTunable maxwait_{"net.maxwait", 20};
};

TEST_F(SslLoopbackTest, MegabytesEachWayByteExact) {
  Error e;
  std::string address = Listen(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  const std::vector<char> up = net::testing::TestBytes(5 << 20, 1);
  const std::vector<char> down = net::testing::TestBytes(3 << 20, 2);
  std::vector<char> serverGot;
  std::thread server = Serve([&](NetTransport* t, Error* se) {
    Exchange(t, down, up.size(), &serverGot, se);
    t->Close();
  });
  std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out) << Text(e);
  std::vector<char> clientGot;
  EXPECT_TRUE(Exchange(out.get(), up, down.size(), &clientGot, &e)) << Text(e);
  server.join();
  EXPECT_EQ(serverError_, "");
  EXPECT_TRUE(clientGot == down) << "bytes from the server differ";
  EXPECT_TRUE(serverGot == up) << "bytes from the client differ";

  auto* tls = dynamic_cast<NetSslTransport*>(out.get());
  ASSERT_NE(tls, nullptr);
  // The server's context allows TLS 1.2 only unless told otherwise.
  EXPECT_EQ(tls->ProtocolText().ToString(), "TLSv1.2");
  EXPECT_EQ(tls->CipherText().ToString(), "ECDHE-RSA-AES128-GCM-SHA256");
  StrBuf text;
  out->EncryptionText(&text);
  EXPECT_EQ(text.ToString(), "encrypted");
  out->PeerFingerprint(&text);
  StrBuf serverFp;
  server_->GetFingerprint(&serverFp);
  EXPECT_EQ(text.ToString(), serverFp.ToString());
  EXPECT_EQ(text.Length(), 59u);

  // The server closed with a close notification: a clean end, no error.
  char c;
  Error end;
  EXPECT_EQ(out->Receive(&c, 1, &end), 0);
  EXPECT_FALSE(end.Test()) << Text(end);
}

// The version range from the tunables on both sides; a client that insists on a version the
// server does not speak gets the protocol message, and nothing crosses.
TEST_F(SslLoopbackTest, VersionRangeTunablesAreHonoured) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> tunables;
    const char* protocol;  // null: refused
  };
  const Case cases[] = {
      {"defaults", {}, "TLSv1.2"},
      {"server allows 1.3", {{"ssl.tls.version.max", 13}}, "TLSv1.3"},
      {"client insists on 1.3", {{"ssl.client.tls.version.min", 13}}, nullptr},
      {"client stops at 1.2",
       {{"ssl.tls.version.max", 13}, {"ssl.client.tls.version.max", 12}},
       "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetSslTransport::ResetContextsForTest();
    std::vector<std::unique_ptr<ScopedTunable>> set;
    for (const auto& [name, value] : c.tunables)
      set.push_back(std::make_unique<ScopedTunable>(name, value));
    serverError_.clear();
    Error e;
    std::string address = Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    std::thread server = Serve([](NetTransport*, Error*) {});
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << Text(e);
    out->DoHandshake(&e);
    auto* tls = dynamic_cast<NetSslTransport*>(out.get());
    if (c.protocol) {
      EXPECT_FALSE(e.Test()) << Text(e);
      EXPECT_EQ(tls->ProtocolText().ToString(), c.protocol);
    } else {
      EXPECT_TRUE(e.CheckIds(MsgSsl::ProtocolError)) << Text(e);
      EXPECT_NE(Text(e).find("SSL connect to " + address + " failed"), std::string::npos)
          << Text(e);
      EXPECT_FALSE(tls->HandshakeDone()) << "a failed handshake leaves no session";
      // Nothing goes out in the clear after the failure either.
      Error again;
      const char data[] = "secret";
      out->Send(data, sizeof data, &again);
      EXPECT_TRUE(again.Test());
    }
    out.reset();
    server.join();
    if (c.protocol) {
      EXPECT_EQ(serverError_, "");
    }
  }
}

TEST_F(SslLoopbackTest, CipherTunablesAreHonoured) {
  struct Case {
    const char* name;
    const char* server;  // ssl.cipher.list on the server side (empty: built-in)
    const char* client;  // ssl.client.cipher.list (null: unset)
    const char* cipher;  // null: no shared cipher
  };
  const Case cases[] = {
      {"built-in lists", "", nullptr, "ECDHE-RSA-AES128-GCM-SHA256"},
      {"both ask for AES256-GCM", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      // An empty client value is set, wins over the generic list, and means the built-in list.
      {"client list set empty", "ECDHE-RSA-AES128-GCM-SHA256", "", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"nothing in common", "ECDHE-RSA-AES128-GCM-SHA256", "AES256-SHA", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serverError_.clear();
    Error e;
    std::string address = Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Each transport reads the lists when it is made: the accepting one ssl.cipher.list, the
    // connecting one ssl.client.cipher.list when that is set.
    std::thread server;
    {
      ScopedText list("ssl.cipher.list", c.server);
      server = Serve([](NetTransport*, Error*) {});
      std::unique_ptr<ScopedText> clientList;
      if (c.client) clientList = std::make_unique<ScopedText>("ssl.client.cipher.list", c.client);
      std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
      std::unique_ptr<NetTransport> out(client->Connect(&e));
      ASSERT_TRUE(out) << Text(e);
      out->DoHandshake(&e);
      auto* tls = dynamic_cast<NetSslTransport*>(out.get());
      if (c.cipher) {
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(tls->CipherText().ToString(), c.cipher);
      } else {
        EXPECT_TRUE(e.CheckIds(MsgSsl::ConnectFailed)) << Text(e);
        EXPECT_FALSE(tls->HandshakeDone());
      }
      out.reset();
      server.join();
    }
  }
}

TEST(NetSslContextsTest, OptionsFollowTheTunables) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> tunables;
    bool client;
    uint64_t set;
    uint64_t clear;
    int securityLevel;  // -1: not checked
  };
  const uint64_t v10 = SSL_OP_NO_TLSv1, v11 = SSL_OP_NO_TLSv1_1, v12 = SSL_OP_NO_TLSv1_2,
                 v13 = SSL_OP_NO_TLSv1_3;
  const Case cases[] = {
      {"client defaults: 1.2 and 1.3",
       {},
       true,
       v10 | v11,
       v12 | v13 | SSL_OP_NO_ENCRYPT_THEN_MAC,
       -1},
      {"server defaults: 1.2 only", {}, false, v10 | v11 | v13, v12, -1},
      {"client min 11: security level 0",
       {{"ssl.client.tls.version.min", 11}},
       true,
       v10,
       v11 | v12 | v13,
       0},
      {"client min 14 is clamped to 13",
       {{"ssl.client.tls.version.min", 14}},
       true,
       v10 | v11 | v12,
       v13,
       -1},
      {"client minimum set too: it wins",
       {{"ssl.tls.version.min", 13}, {"ssl.client.tls.version.min", 12}},
       true,
       v10 | v11,
       v12 | v13,
       -1},
      {"min 13 over max 12: max follows",
       {{"ssl.tls.version.min", 13}},
       false,
       v10 | v11 | v12,
       v13,
       -1},
      {"encrypt-then-MAC off", {{"ssl.enable.etm", 0}}, false, SSL_OP_NO_ENCRYPT_THEN_MAC, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedTunable>> set;
    for (const auto& [name, value] : c.tunables)
      set.push_back(std::make_unique<ScopedTunable>(name, value));
    SSL_CTX* ctx = NetSslTransport::CreateContext(c.client ? "Client" : "Server");
    ASSERT_NE(ctx, nullptr);
    uint64_t options = SSL_CTX_get_options(ctx);
    EXPECT_EQ(options & c.set, c.set) << std::hex << options;
    EXPECT_EQ(options & c.clear, 0u) << std::hex << options;
    EXPECT_EQ(SSL_CTX_get_mode(ctx) & SSL_MODE_ENABLE_PARTIAL_WRITE,
              static_cast<long>(SSL_MODE_ENABLE_PARTIAL_WRITE));
    if (c.securityLevel >= 0) {
      EXPECT_EQ(SSL_CTX_get_security_level(ctx), c.securityLevel);
    }
    SSL_CTX_free(ctx);
  }
}

// The client follows the generic minimum only while its own was never set. Set flags cannot be
// taken back, and other tests set the client's, so this runs in a fresh process.
TEST(NetSslContextsTest, TheGenericMinimumRulesWhileTheClientsIsUnset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [](bool setClientToo) {
    if (TunableTable::RawValue(kTuneSslClientTlsVersionMin)) std::_Exit(2);
    TunableTable::SetList(StrBuf("ssl.tls.version.min=13"));
    if (setClientToo) TunableTable::SetList(StrBuf("ssl.client.tls.version.min=12"));
    SSL_CTX* ctx = NetSslTransport::CreateContext("Client");
    bool noTls12 = (SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_2) != 0;
    std::_Exit(noTls12 == !setClientToo ? 0 : 1);
  };
  EXPECT_EXIT(check(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check(true), ::testing::ExitedWithCode(0), "");
}

TEST(NetSslContextsTest, OpenSslVersionText) {
  // Bits 28-31, 20-27 and 12-19.
  EXPECT_EQ(NetSslTransport::FormatOpenSslVersion(0x30000130UL).ToString(), "3.0.0");
  EXPECT_EQ(NetSslTransport::FormatOpenSslVersion(0x1010107fUL).ToString(), "1.1.1");
  EXPECT_EQ(NetSslTransport::FormatOpenSslVersion(0x10002000UL).ToString(), "1.0.2");
}

TEST_F(SslLoopbackTest, APlainClientIsRefusedInTheClear) {
  Error e;
  std::string address = Listen(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  std::string port = address.substr(address.rfind(':') + 1);
  std::unique_ptr<NetEndPoint> plain(
      NetEndPoint::Create(StrBuf(("127.0.0.1:" + port).c_str()), &e));
  std::unique_ptr<NetTransport> out(plain->Connect(&e));
  ASSERT_TRUE(out) << Text(e);
  out->Send("hello", 5, &e);
  std::unique_ptr<NetTransport> in(server_->Accept(nullptr, &e));
  ASSERT_TRUE(in) << Text(e);
  Error refused;
  EXPECT_EQ(in->CheckAcceptHandshake(&refused), 2);
  EXPECT_EQ(Text(refused),
            "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to "
            "Z7PORT.");
  // The reply goes in the clear: the plain client can read it.
  char buf[5];
  EXPECT_EQ(in->Receive(buf, 5, &e), 5);
  in->Send("bye!!", 5, &e);
  EXPECT_EQ(out->Receive(buf, 5, &e), 5);
  EXPECT_EQ(std::string(buf, 5), "bye!!");
}

// A listener that accepts and then either says nothing or closes at once.
class MuteServer {
 public:
  explicit MuteServer(bool closeAtOnce) {
    sockaddr_in a{};
    fd_ = net::testing::ListenSocketOnLoopback(1, &a);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, closeAtOnce] {
      accepted_ = accept(fd_, nullptr, nullptr);
      if (closeAtOnce && accepted_ >= 0) {
        char buf[8192];
        (void)!recv(accepted_, buf, sizeof buf, 0);
        close(accepted_);
        accepted_ = -1;
      }
    });
  }
  ~MuteServer() {
    thread_.join();
    if (accepted_ >= 0) close(accepted_);
    close(fd_);
  }
  std::string Address() const { return "ssl:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int accepted_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(NetSslTransportTest, HandshakeTimesOutAndPeerClosingIsReported) {
  ScopedTunable timeout("ssl.client.timeout", 1);
  ScopedTunable maxwait("net.maxwait", 0);
  for (bool closeAtOnce : {false, true}) {
    SCOPED_TRACE(closeAtOnce ? "peer closes" : "peer silent");
    MuteServer server(closeAtOnce);
    Error e;
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(server.Address().c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << Text(e);
    auto start = std::chrono::steady_clock::now();
    out->DoHandshake(&e);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (closeAtOnce) {
      std::string peer = "127.0.0.1:" + server.Address().substr(server.Address().rfind(':') + 1);
      EXPECT_NE(Text(e).find("SSL received EOF from " + peer + ", closing connection."),
                std::string::npos)
          << Text(e);
      EXPECT_LT(ms, 900);
    } else {
      EXPECT_EQ(Text(e), "SSL connect to " + server.Address() + " timed out.");
      EXPECT_GE(ms, 1000);
    }
    out.reset();
  }
}

// A peer that never answers the handshake keeps it waiting for ssl.client.timeout; a break callback
// is asked once a poll period meanwhile, as a receive asks it, also when the handshake blocks in
// the socket, and its stop ends the handshake with the receive's message.
TEST(NetSslTransportTest, AHandshakeWithASilentPeerAsksTheBreakCallbackAndEndsAtItsStop) {
  ScopedTunable timeout("ssl.client.timeout", 10);
  ScopedTunable maxwait("net.maxwait", 0);
  for (int blocking : {0, 1}) {
    SCOPED_TRACE(blocking ? "blocking handshake" : "handshake on a non-blocking socket");
    ScopedTunable blockingHandshake("ssl.handshake.blocking", blocking);
    MuteServer server(false);
    Error e;
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(server.Address().c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << Text(e);
    net::testing::CountingKeepAlive stop(3, 20);
    out->SetKeepAlive(&stop);
    out->DoHandshake(&e);
    EXPECT_EQ(Text(e), "TCP receive interrupted by client.");
    EXPECT_EQ(stop.Calls(), 4);
    EXPECT_FALSE(static_cast<NetSslTransport*>(out.get())->HandshakeDone());
    out->SetKeepAlive(nullptr);
    out.reset();
  }
}

// A TCP close without the TLS close notification is a failure of the receive, never a quiet end
// of the data.
TEST_F(SslLoopbackTest, ACutConnectionIsAnErrorNotAnEnd) {
  Error e;
  std::string address = Listen(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  std::thread server = Serve([](NetTransport* t, Error* se) {
    t->Send("partial", 7, se);
    shutdown(t->SocketDescriptor(), SHUT_RDWR);
  });
  std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out) << Text(e);
  char buf[64];
  int got = 0;
  int n;
  while ((n = out->Receive(buf + got, static_cast<int>(sizeof buf) - got, &e)) > 0) got += n;
  server.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "partial");
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(e.CheckIds(MsgSsl::RecvFailed)) << Text(e);
}

// The BIO takes whatever the socket holds, so records can wait in it while the socket shows only
// the peer's end: they are still delivered, in order, and the peer still counts as alive.
TEST_F(SslLoopbackTest, InputTakenAheadIsDeliveredAndKeepsThePeerAlive) {
  Error e;
  std::string address = Listen(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  std::thread server = Serve([](NetTransport* t, Error* se) {
    for (const char* record : {"one", "two", "three"})
      t->Send(record, static_cast<int>(strlen(record)), se);
    t->Close();
  });
  std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
  std::unique_ptr<NetTransport> out(client->Connect(&e));
  ASSERT_TRUE(out) << Text(e);
  out->DoHandshake(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  // Every record, the close notification and the end of the stream are on their way.
  server.join();
  ASSERT_EQ(serverError_, "");
  char buf[8];
  ASSERT_EQ(out->Receive(buf, 3, &e), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(out->ShouldContinue(), 1);
  std::string rest;
  int n;
  while ((n = out->Receive(buf, sizeof buf, &e)) > 0) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest, "twothree");
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(e.Test()) << Text(e);
}

// A step that only receives waits inside the receive, on the socket made blocking; everything
// else must still never wait there, and every wait still ends on net.maxwait or the break
// callback. Each case first has the client wait for late input, then checks that a transfer that
// cannot move ends as it should; a watchdog shuts the client's socket down after 10 s, so a
// transfer stuck in the kernel fails the test instead of hanging it.
TEST_F(SslLoopbackTest, WaitingForInputLeavesEveryLimitInForce) {
  struct Case {
    const char* name;
    int maxwait;
    bool send;    // a send to a peer that never reads, else a receive from a silent one
    int goOnFor;  // the break callback's "go on" answers before "stop"; -1: no callback
    const char* text;
  };
  const Case cases[] = {
      {"receive from a silent peer", 1, false, -1,
       "TCP receive exceeded maximum configured duration of 1 seconds."},
      {"send to a peer that never reads", 1, true, -1,
       "TCP send exceeded maximum configured duration of 1 seconds."},
      {"break callback", 0, false, 2, "TCP receive interrupted by client."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTunable maxwait("net.maxwait", c.maxwait);
    serverError_.clear();
    Error e;
    std::string address = Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    std::atomic<bool> clientDone{false};
    std::thread server = Serve([&clientDone](NetTransport* t, Error* se) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      t->Send("late", 4, se);
      while (!clientDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << Text(e);
    char buf[16];
    EXPECT_EQ(out->Receive(buf, sizeof buf, &e), 4);
    EXPECT_FALSE(e.Test()) << Text(e);

    net::testing::CountingKeepAlive keepAlive(c.goOnFor, 20);
    if (c.goOnFor >= 0) out->SetKeepAlive(&keepAlive);
    const int fd = out->SocketDescriptor();
    std::thread watchdog([&clientDone, fd] {
      for (int i = 0; i < 1000 && !clientDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!clientDone) shutdown(fd, SHUT_RDWR);
    });
    if (c.send) {
      const std::vector<char> lots(64 << 20, 'x');
      out->Send(lots.data(), static_cast<int>(lots.size()), &e);
    } else {
      EXPECT_EQ(out->Receive(buf, sizeof buf, &e), -1);
    }
    clientDone = true;
    watchdog.join();
    server.join();
    EXPECT_EQ(Text(e), c.text);
    if (c.goOnFor >= 0) {
      EXPECT_EQ(keepAlive.Calls(), c.goOnFor + 1);
    }
    out->SetKeepAlive(nullptr);
  }
}

// A server that streams faster than the client handles its records never makes a receive wait:
// the break callback is asked once a poll period of real time has passed since its last question,
// not at every step, so its questions count periods, and a stop is seen within about one.
TEST_F(SslLoopbackTest, AFloodThatNeverWaitsIsAskedOncePerPeriod) {
  for (const net::testing::FloodCase& k : net::testing::kFloodCases) {
    SCOPED_TRACE(k.name);
    serverError_.clear();
    Error e;
    std::string address = Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    std::thread server = Serve([](NetTransport* t, Error* se) {
      const std::vector<char> block(64 * 1024, 'f');
      while (!se->Test()) t->Send(block.data(), static_cast<int>(block.size()), se);
    });
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    if (out) out->DoHandshake(&e);
    if (!out || e.Test()) {
      if (out) shutdown(out->SocketDescriptor(), SHUT_RDWR);
      server.join();
      FAIL() << Text(e);
    }
    net::testing::CountingKeepAlive keepAlive(k.GoOnAnswers(), net::testing::kFloodPeriodMs);
    const net::testing::FloodReading r =
        net::testing::ReadFlood(out.get(), &keepAlive, 1, k.limitMs, &e);
    // Closed with input unread: the server's send meets a reset at once.
    out->SetKeepAlive(nullptr);
    shutdown(out->SocketDescriptor(), SHUT_RDWR);
    out.reset();
    server.join();
    net::testing::ExpectFloodQuestions(k, r, e, keepAlive.Calls());
  }
}

// At the highest debug levels of both sides, with the key log on, nothing secret shows in the
// traces: not the private key, not the session secrets the key log receives, not the data.
TEST_F(SslLoopbackTest, NoSecretInTheTracesAtTheHighestLevel) {
  net::testing::TempDir logDir;
  std::string keylog = logDir.File("keys.log");
  ScopedText log("ssl.keylog.file", keylog);
  NetSslTransport::ResetContextsForTest();
  ScopedTunable v13("ssl.tls.version.max", 13);
  const std::string password = "Pa55word-that-must-not-show";
  Error e;
  std::string address = Listen(&e);
  ASSERT_FALSE(e.Test()) << Text(e);
  std::string serverTrace;
  std::thread server([&] {
    net::testing::TraceRecorder trace(10, 10);
    Error se;
    std::unique_ptr<NetTransport> in(server_->Accept(nullptr, &se));
    if (!in) return;
    std::vector<char> got;
    Exchange(in.get(), std::vector<char>(password.begin(), password.end()), password.size(), &got,
             &se);
    in->Close();
    serverTrace = trace.Text();
  });
  std::string clientTrace;
  {
    net::testing::TraceRecorder trace(10, 10);
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    ASSERT_TRUE(out) << Text(e);
    std::vector<char> got;
    EXPECT_TRUE(Exchange(out.get(), std::vector<char>(password.begin(), password.end()),
                         password.size(), &got, &e))
        << Text(e);
    out.reset();
    clientTrace = trace.Text();
  }
  server.join();
  ASSERT_FALSE(clientTrace.empty());
  ASSERT_FALSE(serverTrace.empty());
  EXPECT_NE(clientTrace.find("SslHandshake protocol=TLSv1.3"), std::string::npos) << clientTrace;

  std::vector<std::string> secrets = {password};
  // Every base64 line of the private key's PEM.
  std::istringstream pem(net::testing::Pem(net::testing::SharedRsaKey()));
  for (std::string line; std::getline(pem, line);)
    if (line.find("-----") == std::string::npos && line.size() > 16) secrets.push_back(line);
  // Every secret of the key log: "LABEL <client random> <secret>", one line each.
  std::ifstream in(keylog);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    size_t last = line.rfind(' ');
    ASSERT_NE(last, std::string::npos) << line;
    secrets.push_back(line.substr(last + 1));
  }
  EXPECT_GE(lines, 5) << "both sides log their TLS 1.3 secrets";
  for (const std::string& s : secrets) {
    EXPECT_EQ(clientTrace.find(s), std::string::npos) << "client trace shows " << s;
    EXPECT_EQ(serverTrace.find(s), std::string::npos) << "server trace shows " << s;
  }
}

}  // namespace
