// The TCP transport on real loopback sockets: transfers, the duplex step's stops (maximum wait,
// break callback, peer gone, send failure), half-close, the TLS-handshake refusal, socket options
// and the trace marks of the two sides.
#include "net/nettcptransport.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/netbuffer.h"
#include "net/testing/nettestutil.h"
#include "net/testing/socketpair_fixture.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::CountingKeepAlive;
using net::testing::SocketPairFixture;
using support::testing::ScopedTunable;

struct Family {
  const char* name;
  int family;
};
const Family kFamilies[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};

int IntOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, option, &v, &len) < 0) return -1;
  return v;
}

int OwnPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

TEST(NetTcpTransportTest, MovesMegabytesBothWaysAndDescribesItsEnds) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    SocketPairFixture pair(f.family);
    if (!pair.Connected()) {
      if (f.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "no loopback pair";
    }
    const int c = pair.Ours();
    const int a = pair.Peer();
    NetTcpTransport t(pair.TakeOurs(), false);
    const std::vector<char> out = net::testing::TestBytes(3 << 20, 1);
    const std::vector<char> in = net::testing::TestBytes(2 << 20, 2);

    // The peer reads everything we send, then answers with its own block.
    std::vector<char> peerGot(out.size());
    pair.StartPeer([&](int peer) {
      net::testing::ReadAll(peer, peerGot.data(), peerGot.size());
      net::testing::WriteAll(peer, in.data(), in.size());
    });
    Error e;
    t.Send(out.data(), static_cast<int>(out.size()), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    std::vector<char> got(in.size());
    size_t have = 0;
    while (have < got.size()) {
      int n = t.Receive(got.data() + have, static_cast<int>(got.size() - have), &e);
      ASSERT_GT(n, 0) << e.FmtText().Text();
      have += static_cast<size_t>(n);
    }
    pair.JoinPeer();
    EXPECT_TRUE(peerGot == out);
    EXPECT_TRUE(got == in);
    EXPECT_TRUE(t.LastRead());

    const std::string port = std::to_string(OwnPort(c));
    const std::string host = f.family == AF_INET6 ? "[::1]" : "127.0.0.1";
    EXPECT_EQ(host + ":" + port, t.LocalAddressText(NetTransport::kAddrWithPort)->Text());
    EXPECT_EQ(host, t.LocalAddressText(0)->Text());
    EXPECT_EQ(host + ":" + std::to_string(OwnPort(a)),
              t.PeerAddressText(NetTransport::kAddrWithPort)->Text());
    EXPECT_EQ(OwnPort(c), t.LocalPort());
    EXPECT_EQ(f.family == AF_INET6, t.IsIPv6());
    EXPECT_FALSE(t.IsAccepted());
    EXPECT_TRUE(t.IsSocket());
    EXPECT_EQ(c, t.SocketDescriptor());
    EXPECT_GT(t.SendBufferSize(), 0);
    EXPECT_GT(t.ReceiveBufferSize(), 0);
    pair.ClosePeer();
  }
}

TEST(NetTcpTransportTest, PeerAddressAsWrittenComesFromTheParsedAddress) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  NetTcpTransport t(pair.TakeOurs(), false);
  t.SetAddress(NetPortParser(StrPtr("tcp:server.example:1666")));
  const int asWritten = NetTransport::kAddrAsWritten;
  EXPECT_STREQ("server.example", t.PeerAddressText(asWritten)->Text());
  EXPECT_STREQ("server.example:1666",
               t.PeerAddressText(asWritten | NetTransport::kAddrWithPort)->Text());
  pair.ClosePeer();
}

TEST(NetTcpTransportTest, MaxWaitEndsAStalledTransfer) {
  struct Case {
    const char* name;
    int maxwait;     // net.maxwait, seconds
    int setTimeout;  // SetTimeout before the transfer, or -1
    bool send;       // a send to a peer that never reads, else a receive from a silent peer
    const char* text;
    int timeout;  // Timeout() afterwards
  };
  const Case cases[] = {
      {"silent peer", 1, -1, false,
       "TCP receive exceeded maximum configured duration of 1 seconds.", 1000},
      // Once both socket buffers are full the send cannot move.
      {"peer that never reads", 1, -1, true,
       "TCP send exceeded maximum configured duration of 1 seconds.", 1000},
      {"SetTimeout wins over net.maxwait", 0, 300, false,
       "TCP receive exceeded maximum configured duration of 0 seconds.", 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable maxwait("net.maxwait", k.maxwait);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    NetTcpTransport t(pair.TakeOurs(), false);
    if (k.setTimeout >= 0) t.SetTimeout(k.setTimeout);
    Error e;
    if (k.send) {
      const std::vector<char> lots(64 << 20, 'x');
      t.Send(lots.data(), static_cast<int>(lots.size()), &e);
    } else {
      char buf[16];
      EXPECT_EQ(-1, t.Receive(buf, sizeof buf, &e));
    }
    EXPECT_TRUE(e.CheckId(MsgNet::TcpMaxWait));
    EXPECT_STREQ(k.text, e.FmtText().Text());
    EXPECT_EQ(k.timeout, t.Timeout());
    EXPECT_FALSE(t.LastRead());
    pair.ClosePeer();
  }
}

// With Nagle's algorithm on, a short segment behind unacknowledged bytes waits for the peer's
// acknowledgement, which a peer with nothing to say yet delays (40 ms and more). A wait for input
// must not wait for our own bytes: it pushes them out first, and the option stays as it was.
TEST(NetTcpTransportTest, AWaitForInputFirstPushesWhatNagleHolds) {
  ScopedTunable nagle("net.nagle", 2);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int c = pair.Ours();
  // The peer acknowledges late, as one that answers only once it has everything.
  int off = 0;
  ASSERT_EQ(0, setsockopt(pair.Peer(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off));
  NetTcpTransport t(pair.TakeOurs(), false);
  t.SetTimeout(1);
  const std::vector<char> first = net::testing::TestBytes(1000, 1);
  const std::vector<char> second = net::testing::TestBytes(100, 2);
  Error e;
  t.Send(first.data(), static_cast<int>(first.size()), &e);
  t.Send(second.data(), static_cast<int>(second.size()), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  int unsent = 0;
  ASSERT_EQ(0, ioctl(c, SIOCOUTQNSD, &unsent));
  if (unsent == 0) GTEST_SKIP() << "the peer acknowledged at once; nothing was held";
  EXPECT_EQ(100, unsent);

  char buf[16];
  EXPECT_EQ(-1, t.Receive(buf, sizeof buf, &e));
  EXPECT_TRUE(e.CheckId(MsgNet::TcpMaxWait));
  ASSERT_EQ(0, ioctl(c, SIOCOUTQNSD, &unsent));
  EXPECT_EQ(0, unsent) << "the wait left our own bytes held";
  EXPECT_EQ(0, IntOption(c, IPPROTO_TCP, TCP_NODELAY));
  std::vector<char> got(first.size() + second.size());
  ASSERT_TRUE(net::testing::ReadAll(pair.Peer(), got.data(), got.size()));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + first.size()));
}

TEST(NetTcpTransportTest, CanSendWithoutWaitingUntilThePeerStopsReading) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int ours = pair.Ours();
  NetTcpTransport t(pair.TakeOurs(), false);
  EXPECT_TRUE(t.CanSendWithoutWaiting());
  // Fill both socket buffers: the peer reads nothing.
  const std::vector<char> block(1 << 16, 'x');
  size_t queued = 0;
  while (send(ours, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
    queued += block.size();
  ASSERT_GT(queued, 0u);
  EXPECT_FALSE(t.CanSendWithoutWaiting());
  // Once the peer reads, there is room again.
  std::vector<char> sink(1 << 20);
  size_t drained = 0;
  while (drained < queued / 2) {
    const ssize_t n = recv(pair.Peer(), sink.data(), sink.size(), 0);
    ASSERT_GT(n, 0);
    drained += static_cast<size_t>(n);
  }
  bool writable = false;
  for (int i = 0; i < 200 && !writable; ++i) {
    writable = t.CanSendWithoutWaiting();
    if (!writable) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(writable);
  pair.ClosePeer();
}

// A step that only receives waits inside the receive itself; everything else on the connection
// must still never wait there. Each case first makes the transport wait for late input, then
// checks a transfer that cannot move ends as it should instead of hanging; a watchdog shuts the
// socket down after 10 s, so a transfer stuck in the kernel fails the test instead of hanging.
TEST(NetTcpTransportTest, WaitingForInputLeavesOtherTransfersUnblocked) {
  struct Case {
    const char* name;
    bool send;  // then a send to a peer that never reads, else a receive from a silent peer
    const char* text;
  };
  const Case cases[] = {
      {"send after a wait", true, "TCP send exceeded maximum configured duration of 1 seconds."},
      {"receive after a wait", false,
       "TCP receive exceeded maximum configured duration of 1 seconds."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable maxwait("net.maxwait", 1);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int ours = pair.Ours();
    NetTcpTransport t(pair.TakeOurs(), false);
    pair.StartPeer([](int peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      net::testing::WriteAll(peer, "late", 4);
    });
    char buf[16];
    Error e;
    EXPECT_EQ(4, t.Receive(buf, sizeof buf, &e));
    EXPECT_FALSE(e.Test());
    pair.JoinPeer();

    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) shutdown(ours, SHUT_RDWR);
    });
    if (k.send) {
      const std::vector<char> lots(64 << 20, 'x');
      t.Send(lots.data(), static_cast<int>(lots.size()), &e);
    } else {
      EXPECT_EQ(-1, t.Receive(buf, sizeof buf, &e));
    }
    done = true;
    watchdog.join();
    EXPECT_STREQ(k.text, e.FmtText().Text());
    pair.ClosePeer();
  }
}

// An interrupt shuts the socket down from another thread (see Rpc); a receive waiting without any
// limit must wake and see the end of the stream.
TEST(NetTcpTransportTest, ShutdownFromAnotherThreadEndsAWaitWithoutLimit) {
  ScopedTunable maxwait("net.maxwait", 0);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int ours = pair.Ours();
  NetTcpTransport t(pair.TakeOurs(), false);
  std::thread interrupter([ours] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown(ours, SHUT_RDWR);
  });
  char buf[16];
  Error e;
  EXPECT_EQ(0, t.Receive(buf, sizeof buf, &e));
  EXPECT_FALSE(e.Test());
  interrupter.join();
  pair.ClosePeer();
}

TEST(NetTcpTransportTest, BreakCallbackStopsTheReceiveAfterItsNextWait) {
  struct Case {
    const char* name;
    int goOnFor;  // answers "go on" this many times first
    int pollPeriod;
  };
  const Case cases[] = {
      {"idle peer, stop at once", 0, 20},
      {"idle peer, stop on the fourth question", 3, 20},
      // A period below 1 is no period: the transport's own step, not a wait without end.
      {"poll period 0", 0, 0},
      {"negative poll period", 1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    NetTcpTransport t(pair.TakeOurs(), false);
    CountingKeepAlive stop(k.goOnFor, k.pollPeriod);
    t.SetKeepAlive(&stop);
    char buf[16];
    Error e;
    EXPECT_EQ(-1, t.Receive(buf, sizeof buf, &e));
    EXPECT_STREQ("TCP receive interrupted by client.", e.FmtText().Text());
    // One question per wait: the step ends at the first "stop".
    EXPECT_EQ(k.goOnFor + 1, stop.Calls());
    EXPECT_FALSE(t.LastRead());
    pair.ClosePeer();
  }
}

// Asks "go on" until its stopAt-th question, which answers "stop"; before answering its first one,
// writes to the peer end when asked to, so the next wait finds data.
class ScriptedKeepAlive : public KeepAlive {
 public:
  ScriptedKeepAlive(int stopAt, int pollPeriod, int writeTo = -1)
      : stopAt_(stopAt), pollPeriod_(pollPeriod), writeTo_(writeTo) {}
  int ShouldContinue() override {
    int n = ++calls_;
    if (n == 1 && writeTo_ >= 0) net::testing::WriteAll(writeTo_, "late", 4);
    return n < stopAt_ ? 1 : 0;
  }
  int PollPeriod() override { return pollPeriod_; }
  int Calls() const { return calls_; }

 private:
  int stopAt_;
  int pollPeriod_;
  int writeTo_;
  int calls_ = 0;
};

// Within a period of the last question (or of the callback's setting), a step that finds data
// waiting takes it without a question; a wait is followed by one.
TEST(NetTcpTransportTest, WithinAPeriodBreakCallbackIsAskedOnlyAfterAWait) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  ASSERT_TRUE(net::testing::WriteAll(a, "abc", 3));
  NetTcpTransport t(pair.TakeOurs(), false);
  {
    SCOPED_TRACE("data waiting: taken without a wait, so without a question");
    ScriptedKeepAlive stop(1, 600000);
    t.SetKeepAlive(&stop);
    char buf[16];
    Error e;
    ASSERT_EQ(3, t.Receive(buf, sizeof buf, &e)) << e.FmtText().Text();
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
    EXPECT_EQ(0, stop.Calls());
  }
  {
    SCOPED_TRACE("data that a wait found: the question after it still stops the step");
    ScriptedKeepAlive stop(2, 20, a);
    t.SetKeepAlive(&stop);
    char buf[16];
    Error e;
    EXPECT_EQ(-1, t.Receive(buf, sizeof buf, &e));
    EXPECT_STREQ("TCP receive interrupted by client.", e.FmtText().Text());
    EXPECT_EQ(2, stop.Calls());
  }
  pair.ClosePeer();
}

// A callback counts its questions as elapsed periods: the n-th comes after n periods of waiting on
// an idle peer, on the blocking-receive path and on the poll path (a step that also sends).
TEST(NetTcpTransportTest, BreakCallbackQuestionsAreWholePeriodsApart) {
  struct Case {
    const char* name;
    int stopAt;
    int pollPeriod;
    int expectMs;
    bool alsoSends;
  };
  const Case cases[] = {
      {"100 ms period, stop at the third question", 3, 100, 300, false},
      {"the transport's 500 ms step, stop at the second question", 2, 0, 1000, false},
      {"poll path, 100 ms period, stop at the second question", 2, 100, 200, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    NetTcpTransport t(pair.TakeOurs(), false);
    if (k.alsoSends) {
      // Fill the peer's window so the step keeps output pending and waits with both directions.
      int small = 4096;
      setsockopt(pair.Ours(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(pair.Peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::vector<char> out(k.alsoSends ? 8 << 20 : 0, 'x');
    char in[16];
    NetIoWindow w;
    w.sendStart = out.data();
    w.sendEnd = out.data() + out.size();
    w.recvEnd = in;
    w.recvLimit = in + sizeof in;
    Error sendError, recvError;
    ScriptedKeepAlive stop(k.stopAt, k.pollPeriod);
    // The transport counts its periods from the callback's setting: timed from just before it,
    // the stop can come no sooner than those periods, however slowly the set-up above ran.
    const auto start = std::chrono::steady_clock::now();
    t.SetKeepAlive(&stop);
    while (!recvError.Test() && t.SendOrReceive(w, &sendError, &recvError) == 1) {
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_STREQ("TCP receive interrupted by client.", recvError.FmtText().Text());
    EXPECT_EQ(k.stopAt, stop.Calls());
    // A wait may end a little early on a coarse clock; never a whole period.
    EXPECT_GE(ms, k.expectMs - 30);
    EXPECT_LT(ms, k.expectMs + 1000);
    pair.ClosePeer();
  }
}

// A peer that streams faster than the client handles its bytes never makes a receive wait; the
// break callback is still asked once a poll period of real time has passed since its last
// question, so a stop is seen within about a period, and the questions still count periods: never
// one a read.
TEST(NetTcpTransportTest, AFloodThatNeverWaitsIsAskedOncePerPeriod) {
  for (const net::testing::FloodCase& k : net::testing::kFloodCases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    pair.StartPeer(net::testing::FloodSocket);
    NetTcpTransport t(pair.TakeOurs(), false);
    CountingKeepAlive keepAlive(k.GoOnAnswers(), net::testing::kFloodPeriodMs);
    Error e;
    const net::testing::FloodReading r = net::testing::ReadFlood(&t, &keepAlive, 1, k.limitMs, &e);
    shutdown(pair.Peer(), SHUT_RDWR);
    pair.JoinPeer();
    pair.ClosePeer();
    net::testing::ExpectFloodQuestions(k, r, e, keepAlive.Calls());
  }
}

TEST(NetTcpTransportTest, BreakCallbackIsNotAskedWhenOnlySending) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetTcpTransport t(pair.TakeOurs(), false);
  CountingKeepAlive stop(0, 20);
  t.SetKeepAlive(&stop);
  Error e;
  t.Send("hello", 5, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(0, stop.Calls());
  char buf[5];
  ASSERT_TRUE(net::testing::ReadAll(a, buf, 5));
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  pair.ClosePeer();
}

TEST(NetTcpTransportTest, PeerThatClosedEndsTheStreamWithoutError) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetTcpTransport t(pair.TakeOurs(), false);
  EXPECT_EQ(1, t.ShouldContinue());  // idle but connected
  ASSERT_TRUE(net::testing::WriteAll(a, "xy", 2));
  EXPECT_EQ(1, t.ShouldContinue());  // data waiting
  pair.ClosePeer();
  char buf[8];
  Error e;
  EXPECT_EQ(2, t.Receive(buf, sizeof buf, &e));
  EXPECT_EQ(0, t.ShouldContinue());
  EXPECT_EQ(0, t.Receive(buf, sizeof buf, &e));
  EXPECT_FALSE(e.Test());
}

TEST(NetTcpTransportTest, SendToAResetConnectionFailsOnceAndStopsSending) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetTcpTransport t(pair.TakeOurs(), false);
  // Closing with a zero linger resets the connection.
  linger reset{1, 0};
  setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  pair.ClosePeer();
  std::vector<char> block(1 << 16, 'z');
  Error e;
  for (int i = 0; i < 100 && !e.Test(); ++i)
    t.Send(block.data(), static_cast<int>(block.size()), &e);
  ASSERT_TRUE(e.Test());
  EXPECT_TRUE(e.CheckIds(MsgNet::TcpSendFailed));
  EXPECT_EQ(2, e.GetErrorCount());
  const std::string text = e.FmtText().Text();
  EXPECT_EQ(0u, text.find("TCP send failed.\nwrite: socket: WSAECONNRESET, ")) << text;

  // With the send error set, the duplex step no longer sends: nothing moves.
  NetIoWindow w;
  w.sendStart = block.data();
  w.sendEnd = block.data() + 10;
  Error recvError;
  EXPECT_EQ(0, t.SendOrReceive(w, &e, &recvError));
  EXPECT_EQ(block.data(), w.sendStart);
}

// Output queued when the peer has ended its stream (it may still read): without autotune the send
// goes first and arrives; with autotune the step meets the end of the stream first and makes no
// send, so the bytes stay behind for good, and the send error must say so.
TEST(NetTcpTransportTest, OutputLeftBehindByTheEndOfTheStreamIsASendError) {
  struct Row {
    int autotune;
    bool delivered;
  } rows[] = {{0, true}, {1, false}, {2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.autotune);
    ScopedTunable autotune("net.autotune", row.autotune);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int a = pair.Peer();
    ASSERT_EQ(shutdown(a, SHUT_WR), 0);
    NetBuffer buffer(new NetTcpTransport(pair.TakeOurs(), false));
    Error recvError, sendError;
    buffer.Send("release2", 8, &recvError, &sendError);
    buffer.Flush(&recvError, &sendError);
    EXPECT_FALSE(recvError.Test()) << recvError.FmtText().Text();
    char got[16] = {};
    if (row.delivered) {
      EXPECT_FALSE(sendError.Test()) << sendError.FmtText().Text();
      EXPECT_EQ(buffer.PendingOutput(), 0);
      ASSERT_TRUE(net::testing::ReadAll(a, got, 8));
      EXPECT_EQ(std::string(got, 8), "release2");
    } else {
      ssize_t n = recv(a, got, sizeof got, MSG_DONTWAIT);
      EXPECT_TRUE(sendError.CheckIds(MsgNet::TcpSendFailed)) << sendError.FmtText().Text();
      EXPECT_EQ(buffer.PendingOutput(), 8);
      EXPECT_LT(n, 1) << "nothing reached the peer";
      // Later sends and flushes add nothing and do not clear the error.
      buffer.Send("more", 4, &recvError, &sendError);
      buffer.Flush(&recvError, &sendError);
      EXPECT_EQ(buffer.PendingOutput(), 8);
      EXPECT_EQ(sendError.GetErrorCount(), 2);
    }
    pair.ClosePeer();
  }
}

TEST(NetTcpTransportTest, OnlyTheConnectingSideHalfCloses) {
  // The connecting side's last transfer is a receive; its close need not wait for a FIN here.
  ScopedTunable closeWait("net.maxclosewait", 0);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int c = pair.Ours();
  {
    NetTcpTransport accepted(pair.TakePeer(), true);
    accepted.Shutdown();
    EXPECT_FALSE(net::testing::Readable(c));  // no FIN from the accepting side
    NetTcpTransport connecting(pair.TakeOurs(), false);
    connecting.Shutdown();
    connecting.Shutdown();
    char buf[4];
    Error e;
    EXPECT_EQ(0, accepted.Receive(buf, sizeof buf, &e));  // the FIN
    EXPECT_FALSE(e.Test());
    // The accepting side can still answer over the half-closed connection.
    accepted.Send("ok", 2, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(2, connecting.Receive(buf, sizeof buf, &e));
    EXPECT_EQ(0, connecting.Close());
    EXPECT_EQ(-1, connecting.SocketDescriptor());
    EXPECT_EQ(0, connecting.Close());  // closing twice does nothing
  }
}

// After a receive the close reads one byte of what is still waiting (normally the peer's FIN);
// after a send it closes at once. A second descriptor of the socket keeps it alive past the close,
// so what the close left unread can be seen.
TEST(NetTcpTransportTest, CloseTakesTheLastByteOnlyAfterAReceive) {
  struct Case {
    const char* name;
    const char* peerSends;  // after the one byte we read
    bool weSendLast;
    const char* leftUnread;
  };
  const Case cases[] = {
      {"receive last, two bytes waiting", "bc", false, "c"},
      {"receive last, nothing waiting (waits net.maxclosewait)", "", false, ""},
      {"send last", "bc", true, "bc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable closeWait("net.maxclosewait", 50);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int c = pair.Ours();
    const int a = pair.Peer();
    const int kept = dup(c);
    ASSERT_GE(kept, 0);
    NetTcpTransport t(pair.TakeOurs(), false);
    ASSERT_TRUE(net::testing::WriteAll(a, "a", 1));
    char buf[4];
    Error e;
    ASSERT_EQ(1, t.Receive(buf, 1, &e));
    const size_t waiting = std::strlen(k.peerSends);
    if (waiting) {
      ASSERT_TRUE(net::testing::WriteAll(a, k.peerSends, waiting));
    }
    if (k.weSendLast) {
      t.Send("x", 1, &e);
      ASSERT_TRUE(net::testing::ReadAll(a, buf, 1));
    }
    EXPECT_EQ(!k.weSendLast, t.LastRead());
    // The peer's bytes are in our socket before we close.
    size_t queued = 0;
    while (queued < waiting) {
      int n = 0;
      ioctl(kept, FIONREAD, &n);
      queued = static_cast<size_t>(n);
    }
    EXPECT_EQ(0, t.Close());
    EXPECT_EQ(0, recv(a, buf, 1, 0)) << "the close half-closed the connection";
    ssize_t n = recv(kept, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(k.leftUnread, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    close(kept);
    pair.ClosePeer();
  }
}

TEST(NetTcpTransportTest, QuickAckIsAskedForAgainAfterEachReceive) {
  for (int quickack : {0, 1}) {
    SCOPED_TRACE(quickack);
    ScopedTunable quick("net.quickack", quickack);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int c = pair.Ours();
    const int a = pair.Peer();
    NetTcpTransport t(pair.TakeOurs(), false);
    // The kernel leaves quick-ack mode by itself; stand in for that.
    int off = 0;
    ASSERT_EQ(0, setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off));
    ASSERT_TRUE(net::testing::WriteAll(a, "abc", 3));
    char buf[3];
    Error e;
    ASSERT_EQ(3, t.Receive(buf, 3, &e));
    EXPECT_EQ(quickack, IntOption(c, IPPROTO_TCP, TCP_QUICKACK));
    pair.ClosePeer();
  }
}

TEST(NetTcpTransportTest, AcceptingSideRefusesATlsClientAndTellsOtherPeersApart) {
  struct Case {
    const char* name;
    std::string first;  // the client's first bytes
    int expect;
  };
  const Case cases[] = {
      {"TLS 1.0 record", std::string("\x16\x03\x01\x02", 4), 1},
      {"TLS 1.3 record version", std::string("\x16\x03\x04", 3), 1},
      {"record version 3.5 is not TLS", std::string("\x16\x03\x05", 3), 2},
      {"RPC frame header", std::string("\x0b\x0b\x00\x00\x00", 5), 2},
      {"only two bytes", std::string("\x16\x03", 2), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int c = pair.Ours();
    ASSERT_TRUE(net::testing::WriteAll(c, k.first.data(), k.first.size()));
    NetTcpTransport t(pair.TakePeer(), true);
    Error e;
    EXPECT_EQ(k.expect, t.CheckAcceptHandshake(&e));
    if (k.expect == 1) {
      EXPECT_TRUE(e.CheckIds(MsgNet::TcpNotSsl));
      EXPECT_EQ(-1, t.SocketDescriptor());
    } else {
      EXPECT_FALSE(e.Test());
      // The peek consumed nothing.
      char buf[8];
      EXPECT_EQ(static_cast<int>(k.first.size()), t.Receive(buf, sizeof buf, &e));
      EXPECT_EQ(k.first, std::string(buf, k.first.size()));
    }
    pair.CloseOurs();
  }
}

TEST(NetTcpTransportTest, AppliesNagleAndKeepAliveTunables) {
  const int systemIdle = [] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int v = IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE);
    close(s);
    return v;
  }();
  struct Case {
    const char* name;
    int nagle, disable, idle, interval;
    int noDelay, keepAlive, keepIdle, keepInterval;  // -1: not checked
  };
  const Case cases[] = {
      {"nagle 0 turns no-delay on", 0, 0, 180, 20, 1, 1, 180, 20},
      {"nagle 1 leaves it off", 1, 0, 180, 20, 0, 1, 180, 20},
      {"nagle 2 leaves it off", 2, 0, 30, 7, 0, 1, 30, 7},
      {"keep-alives disabled", 2, 1, 180, 20, 0, 0, -1, -1},
      {"idle 0 keeps the system's times", 2, 0, 0, 20, 0, 1, systemIdle, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable nagle("net.nagle", k.nagle);
    ScopedTunable disable("net.keepalive.disable", k.disable);
    ScopedTunable idle("net.keepalive.idle", k.idle);
    ScopedTunable interval("net.keepalive.interval", k.interval);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int c = pair.Ours();
    NetTcpTransport t(pair.TakeOurs(), false);
    EXPECT_EQ(k.noDelay, IntOption(c, IPPROTO_TCP, TCP_NODELAY) != 0 ? 1 : 0);
    EXPECT_EQ(k.keepAlive, IntOption(c, SOL_SOCKET, SO_KEEPALIVE) != 0 ? 1 : 0);
    if (k.keepIdle >= 0) {
      EXPECT_EQ(k.keepIdle, IntOption(c, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (k.keepInterval >= 0) {
      EXPECT_EQ(k.keepInterval, IntOption(c, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    pair.ClosePeer();
  }
}

TEST(NetTcpTransportTest, KeepAliveTimesNotBothPositiveAreTracedAndLeftAlone) {
  ScopedTunable idle("net.keepalive.idle", 0);
  ScopedTunable interval("net.keepalive.interval", 20);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  net::testing::TraceRecorder trace(1);
  NetTcpTransport t(pair.TakeOurs(), false);
  EXPECT_TRUE(trace.Has("<- NetTcpTransport: enabling TCP keepalives\n"));
  EXPECT_TRUE(
      trace.Has("<- NetTcpTransport: not setting TCP keepalive idle = 0 secs, interval = "
                "20 secs because both must be positive\n"))
      << trace.Text();
  pair.ClosePeer();
}

TEST(NetTcpTransportTest, TracesMarkTheAcceptingAndTheConnectingSide) {
  ScopedTunable closeWait("net.maxclosewait", 0);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  net::testing::TraceRecorder trace(4);
  NetTcpTransport client(pair.TakeOurs(), false);
  NetTcpTransport server(pair.TakePeer(), true);
  Error e;
  client.Send("ping", 4, &e);
  char buf[4];
  EXPECT_EQ(4, server.Receive(buf, sizeof buf, &e));
  EXPECT_TRUE(trace.Has("<- NetTcpTransport send 4 bytes\n")) << trace.Text();
  EXPECT_TRUE(trace.Has("-> NetTcpTransport recv 4 bytes\n")) << trace.Text();
  EXPECT_TRUE(trace.Has("<- NetTcpTransport " + std::string(client.LocalAddressText(2)->Text()) +
                        " connected to " + server.LocalAddressText(2)->Text() + "\n"))
      << trace.Text();
}

TEST(NetTcpTransportTest, ClosedTransportStepsDoNothing) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  NetTcpTransport t(pair.TakeOurs(), false);
  t.Close();
  char buf[4];
  NetIoWindow w;
  w.sendStart = buf;
  w.sendEnd = buf + 4;
  w.recvEnd = buf;
  w.recvLimit = buf + 4;
  Error se, re;
  EXPECT_EQ(0, t.SendOrReceive(w, &se, &re));
  EXPECT_FALSE(se.Test());
  EXPECT_FALSE(re.Test());
  EXPECT_EQ(0, t.ShouldContinue());
  EXPECT_STREQ("unknown", t.LocalAddressText(2)->Text());
  EXPECT_EQ(-1, t.LocalPort());
  pair.ClosePeer();
}

}  // namespace
