// The buffered byte stream over real loopback TCP: transfers both ways with and without
// compression, batching and direct sends, growth of the receive buffer, and the failures a receive
// must report. The deflate stream against a peer's own zlib is in netbuffer_deflate_test.cc.
#include "net/netbuffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/nettcptransport.h"
#include "net/testing/nettestutil.h"
#include "net/testing/socketpair_fixture.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using net::testing::SocketPairFixture;
using support::testing::ScopedTunable;

// Sends data in chunks of varying size, flushes, then receives expect.size() bytes in chunks of
// varying size. Returns "" or what went wrong.
std::string TransferSide(NetBuffer* b, const std::vector<char>& data, std::vector<char>* got,
                         uint32_t seed) {
  Error re, se;
  uint32_t x = seed;
  size_t i = 0;
  while (i < data.size()) {
    x = x * 1103515245u + 12345u;
    size_t k = std::min<size_t>(data.size() - i, (x >> 8) % 200000 + 1);
    b->Send(data.data() + i, static_cast<int>(k), &re, &se);
    if (re.Test() || se.Test())
      return "send: " + std::string(re.FmtText().Text()) + se.FmtText().Text();
    i += k;
  }
  b->Flush(&re, &se);
  if (re.Test() || se.Test())
    return "flush: " + std::string(re.FmtText().Text()) + se.FmtText().Text();
  size_t have = 0;
  while (have < got->size()) {
    x = x * 1103515245u + 12345u;
    int k = static_cast<int>(std::min<size_t>(got->size() - have, (x >> 8) % 3000000 + 1));
    if (b->Receive(got->data() + have, k, &re, &se) != k)
      return "receive: " + std::string(re.FmtText().Text()) + se.FmtText().Text();
    have += static_cast<size_t>(k);
  }
  return "";
}

TEST(NetBufferTest, MovesMegabytesBothWaysAtOnceWithAndWithoutCompression) {
  struct Family {
    const char* name;
    int family;
  };
  const Family families[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  for (const Family& f : families) {
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (compress ? " compressed" : " plain"));
      SocketPairFixture pair(f.family);
      if (!pair.Connected()) {
        if (f.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
        FAIL() << "no loopback pair";
      }
      NetBuffer left(pair.OurTransport());
      NetBuffer right(new NetTcpTransport(pair.TakePeer(), true));
      left.SetTimeout(20000);
      right.SetTimeout(20000);
      if (compress) {
        Error e;
        for (NetBuffer* b : {&left, &right}) {
          b->StartSendCompression(&e);
          b->StartRecvCompression(&e);
        }
        ASSERT_FALSE(e.Test());
      }
      const std::vector<char> toRight = net::testing::TestBytes(5 << 20, 11);
      const std::vector<char> toLeft = net::testing::TestBytes(4 << 20, 12);
      std::vector<char> atRight(toRight.size()), atLeft(toLeft.size());
      std::string rightFault;
      pair.StartPeer([&](int) { rightFault = TransferSide(&right, toLeft, &atRight, 7); });
      std::string leftFault = TransferSide(&left, toRight, &atLeft, 3);
      pair.JoinPeer();
      EXPECT_EQ("", leftFault);
      EXPECT_EQ("", rightFault);
      EXPECT_TRUE(atRight == toRight);
      EXPECT_TRUE(atLeft == toLeft);
    }
  }
}

TEST(NetBufferTest, SmallWritesWaitForFlushAndLargeOnesGoStraightOut) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetBuffer nb(pair.OurTransport());
  Error re, se;
  for (int i = 0; i < 100; ++i) nb.Send("0123456789", 10, &re, &se);
  EXPECT_EQ(1000, nb.PendingOutput());
  EXPECT_FALSE(net::testing::Readable(a));
  nb.Flush(&re, &se);
  EXPECT_EQ(0, nb.PendingOutput());
  std::vector<char> buf(4096);
  ASSERT_TRUE(net::testing::ReadAll(a, buf.data(), 1000));
  EXPECT_EQ("0123456789", std::string(buf.data() + 990, 10));

  // One byte short of the send limit stays; the limit itself leaves at once.
  const std::vector<char> block = net::testing::TestBytes(4096, 41);
  nb.Send(block.data(), 4095, &re, &se);
  EXPECT_EQ(4095, nb.PendingOutput());
  EXPECT_FALSE(net::testing::Readable(a));
  nb.Flush(&re, &se);
  ASSERT_TRUE(net::testing::ReadAll(a, buf.data(), 4095));
  nb.Send(block.data(), 4096, &re, &se);
  EXPECT_EQ(0, nb.PendingOutput());
  ASSERT_TRUE(net::testing::ReadAll(a, buf.data(), 4096));
  EXPECT_TRUE(buf == block);
  EXPECT_FALSE(re.Test() || se.Test());
  pair.ClosePeer();
}

// Held output collects small writes past the send limit, up to the buffer's capacity, and goes in
// one piece when the buffer is full; released, the limit holds again, and the bytes held go with
// the next write.
TEST(NetBufferTest, HeldOutputCollectsUpToTheBufferCapacity) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetBuffer nb(pair.OurTransport());
  const int capacity = nb.SendBufferCapacity();
  ASSERT_GT(capacity, 4 * 4096);
  Error re, se;
  const std::vector<char> piece = net::testing::TestBytes(1000, 43);
  nb.HoldOutput(true);
  int written = 0;
  for (; written + 1000 <= capacity; written += 1000) nb.Send(piece.data(), 1000, &re, &se);
  EXPECT_EQ(written, nb.PendingOutput());
  EXPECT_FALSE(net::testing::Readable(a));
  // A write that does not fit fills the buffer, which then goes out.
  nb.Send(piece.data(), 1000, &re, &se);
  written += 1000;
  EXPECT_LT(nb.PendingOutput(), 4096);
  const int out = written - nb.PendingOutput();
  std::vector<char> got(static_cast<size_t>(written + 5000));
  ASSERT_TRUE(net::testing::ReadAll(a, got.data(), static_cast<size_t>(out)));

  nb.HoldOutput(false);
  for (int i = 0; i < 4; ++i) nb.Send(piece.data(), 1000, &re, &se);
  // Past the limit: the next write sends what is pending.
  nb.Send(piece.data(), 1000, &re, &se);
  EXPECT_EQ(1000, nb.PendingOutput());
  nb.Flush(&re, &se);
  ASSERT_TRUE(net::testing::ReadAll(a, got.data() + out, got.size() - static_cast<size_t>(out)));
  for (size_t at = 0; at < got.size(); at += 1000)
    ASSERT_EQ(0, std::memcmp(got.data() + at, piece.data(), 1000)) << at;
  EXPECT_FALSE(net::testing::Readable(a));
  EXPECT_FALSE(re.Test() || se.Test());
  pair.ClosePeer();
}

TEST(NetBufferTest, ReceiveDeliversBufferedBytesThenRefills) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetBuffer nb(pair.OurTransport());
  Error re, se;
  ASSERT_TRUE(net::testing::WriteAll(a, "abc", 3));
  char buf[8] = {};
  ASSERT_EQ(2, nb.Receive(buf, 2, &re, &se));
  EXPECT_TRUE(nb.HasBufferedInput());
  EXPECT_TRUE(nb.ReceiveMayBlock());
  ASSERT_TRUE(net::testing::WriteAll(a, "de", 2));
  ASSERT_EQ(3, nb.Receive(buf + 2, 3, &re, &se));
  EXPECT_EQ("abcde", std::string(buf, 5));
  EXPECT_FALSE(nb.HasBufferedInput());

  // Output pending in the buffer goes out with the refill's wait, before input arrives.
  nb.Send("q?", 2, &re, &se);
  pair.StartPeer([](int peer) {
    char q[2];
    if (net::testing::ReadAll(peer, q, 2)) net::testing::WriteAll(peer, "A", 1);
  });
  EXPECT_EQ(1, nb.Receive(buf, 1, &re, &se));
  EXPECT_EQ('A', buf[0]);
  pair.JoinPeer();
  pair.ClosePeer();
}

// Requests of every size against a peer writing in pieces of its own: large ones may go straight
// into the caller's memory and small ones through the buffer, and whichever way each goes, the
// stream comes out whole and in order, with nothing read past a request lost to the next one.
TEST(NetBufferTest, RequestsOfMixedSizesReadTheStreamInOrder) {
  struct Case {
    const char* name;
    int recvBufferSize;
    std::vector<int> peerPieces;  // the peer's writes, repeated until the stream is written
    std::vector<int> requests;    // our receive sizes, repeated until the stream is read
  };
  const Case cases[] = {
      {"large requests after a small one", 1 << 20, {70000}, {10, 65536, 65536 + 90, 200000}},
      {"a trickling peer under large requests", 1 << 20, {1000, 3}, {65536, 100000}},
      {"requests just below and above the direct size", 1 << 20, {65535, 65537}, {65535, 65537}},
      {"a small receive buffer", 4096, {5000}, {4095, 4096, 4097, 1}},
      {"requests larger than the buffer", 4096, {65536}, {100000, 7}},
  };
  constexpr size_t kStream = 3 << 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable size("net.rcvbufsize", k.recvBufferSize);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    NetBuffer nb(pair.OurTransport());
    nb.SetTimeout(20000);
    const std::vector<char> stream = net::testing::TestBytes(kStream, 71);
    bool peerOk = true;
    pair.StartPeer([&](int a) {
      for (size_t at = 0, i = 0; at < stream.size() && peerOk; ++i) {
        const size_t n = std::min<size_t>(
            static_cast<size_t>(k.peerPieces[i % k.peerPieces.size()]), stream.size() - at);
        peerOk = net::testing::WriteAll(a, stream.data() + at, n);
        at += n;
      }
    });
    std::vector<char> got(stream.size());
    Error re, se;
    size_t at = 0;
    for (size_t i = 0; at < got.size(); ++i) {
      const int n = static_cast<int>(std::min<size_t>(
          static_cast<size_t>(k.requests[i % k.requests.size()]), got.size() - at));
      ASSERT_EQ(n, nb.Receive(got.data() + at, n, &re, &se))
          << "at " << at << ": " << re.FmtText().Text();
      at += static_cast<size_t>(n);
    }
    pair.JoinPeer();
    EXPECT_TRUE(peerOk);
    EXPECT_FALSE(nb.HasBufferedInput());
    EXPECT_TRUE(got == stream);
    pair.ClosePeer();
  }
}

// A transport whose steps move at most the next of a list of sizes in each direction (the last
// repeating), as a socket whose buffers fill and drain does, and which counts the bytes that came
// from or went into memory outside the caller's: those NetBuffer had to copy.
class PieceStepTransport : public NetTransport {
 public:
  PieceStepTransport(std::string input, std::vector<int> sendSteps, std::vector<int> recvSteps)
      : input_(std::move(input)),
        sendSteps_(std::move(sendSteps)),
        recvSteps_(std::move(recvSteps)) {}

  // The caller's own memory: the data it sends, or the destination it receives into.
  void SetCallerMemory(const char* begin, size_t n) {
    callerBegin_ = begin;
    callerEnd_ = begin + n;
  }
  const std::string& Output() const { return output_; }
  size_t CopiedOut() const { return copiedOut_; }
  size_t CopiedIn() const { return copiedIn_; }

  int SendOrReceive(NetIoWindow& w, Error*, Error*) override {
    int moved = 0;
    if (w.HasOutput()) {
      const size_t n =
          std::min(static_cast<size_t>(w.sendEnd - w.sendStart), Next(sendSteps_, &sent_));
      output_.append(w.sendStart, n);
      if (!InCaller(w.sendStart)) copiedOut_ += n;
      w.sendStart += n;
      moved = 1;
    }
    if (w.HasRoom() && at_ < input_.size()) {
      size_t n =
          std::min(static_cast<size_t>(w.recvLimit - w.recvEnd), Next(recvSteps_, &received_));
      n = std::min(n, input_.size() - at_);
      std::memcpy(w.recvEnd, input_.data() + at_, n);
      if (!InCaller(w.recvEnd)) copiedIn_ += n;
      w.recvEnd += n;
      at_ += n;
      moved = 1;
    }
    return moved;
  }
  int ShouldContinue() override { return 1; }
  StrBuf* LocalAddressText(int) override { return &text_; }
  StrBuf* PeerAddressText(int) override { return &text_; }
  bool IsAccepted() override { return false; }
  void Send(const char*, int, Error*) override {}
  int Receive(char*, int, Error*) override { return 0; }
  int Close() override { return 0; }
  void SetKeepAlive(KeepAlive*) override {}
  int SendBufferSize() override { return 1 << 20; }
  int ReceiveBufferSize() override { return 1 << 20; }
  void Shutdown() override {}
  bool ReceiveMayBlock() override { return true; }

 private:
  static size_t Next(const std::vector<int>& steps, size_t* count) {
    const size_t i = std::min(*count, steps.size() - 1);
    ++*count;
    return static_cast<size_t>(steps[i]);
  }
  bool InCaller(const char* p) const { return p >= callerBegin_ && p < callerEnd_; }

  std::string input_;
  size_t at_ = 0;
  std::vector<int> sendSteps_;
  std::vector<int> recvSteps_;
  size_t sent_ = 0;
  size_t received_ = 0;
  const char* callerBegin_ = nullptr;
  const char* callerEnd_ = nullptr;
  std::string output_;
  size_t copiedOut_ = 0;
  size_t copiedIn_ = 0;
  StrBuf text_;
};

// Bulk transfers in 64 KB writes and reads go straight between the caller's memory and the
// transport, also after a step that moved only part of a piece: what goes through the buffers stays
// at the short tails such steps leave, instead of every piece after one being copied.
TEST(NetBufferTest, BulkTransfersStayOffTheBuffersAfterAShortStep) {
  constexpr int kPiece = 65536;
  constexpr int kPieces = 32;
  const int limit = TunableTable::Value(kTuneNetSendlimit);
  const std::vector<char> stream = net::testing::TestBytes(size_t{kPiece} * kPieces, 81);
  const std::string streamText(stream.begin(), stream.end());
  struct Case {
    const char* name;
    std::vector<int> steps;  // what each step moves at most, the last repeating
  };
  const Case cases[] = {
      {"whole pieces", {kPiece}},
      {"one step short by a few bytes", {kPiece - 100, 1 << 30}},
      {"one step short by more than the send limit", {40000, 1 << 30}},
      {"every step short", {50000}},
      {"a trickle", {1000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      SCOPED_TRACE("send");
      auto* t = new PieceStepTransport("", k.steps, {1});
      NetBuffer nb(t);
      t->SetCallerMemory(stream.data(), stream.size());
      Error re, se;
      for (int i = 0; i < kPieces; ++i)
        nb.Send(stream.data() + size_t{kPiece} * i, kPiece, &re, &se);
      nb.Flush(&re, &se);
      EXPECT_FALSE(re.Test() || se.Test());
      EXPECT_TRUE(t->Output() == streamText);
      // Only the tail of a write left by a short step, less than the send limit, is copied.
      EXPECT_LT(t->CopiedOut(), size_t{kPieces} * limit);
    }
    {
      SCOPED_TRACE("receive");
      auto* t = new PieceStepTransport(streamText, {1}, k.steps);
      NetBuffer nb(t);
      std::vector<char> got(stream.size());
      t->SetCallerMemory(got.data(), got.size());
      Error re, se;
      for (int i = 0; i < kPieces; ++i)
        ASSERT_EQ(kPiece, nb.Receive(got.data() + size_t{kPiece} * i, kPiece, &re, &se));
      EXPECT_TRUE(got == stream);
      EXPECT_EQ(0u, t->CopiedIn());
    }
  }
}

TEST(NetBufferTest, ReceiveBufferGrowsWhenFullOnlyWithAutotune) {
  struct Case {
    const char* name;
    int autotune;
    int maxSize;
    int expectSize;             // -1: only "larger than 4096"
    const char* expectedTrace;  // a line that must appear, or null for no growth at all
  };
  const Case cases[] = {
      {"autotune grows in steps", 1, 104857600, -1, "NetBuffer grow to 8192\n"},
      {"growth stops at the maximum", 1, 10000, 10000, "NetBuffer grow to 10000\n"},
      {"no autotune, no growth", 0, 104857600, 4096, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable size("net.rcvbufsize", 4096);
    ScopedTunable most("net.rcvbufmaxsize", k.maxSize);
    ScopedTunable autotune("net.autotune", k.autotune);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int a = pair.Peer();
    // The peer's bytes wait in our socket before we send, so each send's wait also receives.
    const std::vector<char> incoming = net::testing::TestBytes(65536, 51);
    ASSERT_TRUE(net::testing::WriteAll(a, incoming.data(), incoming.size()));
    NetBuffer nb(pair.OurTransport());
    EXPECT_EQ(4096, nb.RecvBufferSize());
    net::testing::TraceRecorder trace(2);
    const std::vector<char> block = net::testing::TestBytes(4096, 52);
    Error re, se;
    for (int i = 0; i < 5; ++i) nb.Send(block.data(), 4096, &re, &se);
    ASSERT_FALSE(re.Test() || se.Test());
    if (k.expectSize >= 0) {
      EXPECT_EQ(k.expectSize, nb.RecvBufferSize());
    } else {
      EXPECT_GT(nb.RecvBufferSize(), 4096);
    }
    if (k.expectedTrace) {
      EXPECT_TRUE(trace.Has(k.expectedTrace)) << trace.Text();
    } else {
      EXPECT_FALSE(trace.Has("NetBuffer grow")) << trace.Text();
    }
    // Whatever the buffer did meanwhile, the input reads back intact.
    std::vector<char> got(incoming.size());
    ASSERT_EQ(static_cast<int>(got.size()),
              nb.Receive(got.data(), static_cast<int>(got.size()), &re, &se));
    EXPECT_TRUE(got == incoming);
    std::vector<char> peerGot(5 * 4096);
    ASSERT_TRUE(net::testing::ReadAll(a, peerGot.data(), peerGot.size()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), peerGot.begin() + 4 * 4096));
    pair.ClosePeer();
  }
}

TEST(NetBufferTest, SmallReadsOfAFullBufferKeepTheStreamWhateverTidiesBetweenThem) {
  // Input read a small message at a time out of a full buffer, with the tidying the dispatcher does
  // after each message, and sends in between: every byte comes back in order, whether the unread
  // input was moved or left where it was. The peer writes far more than the socket buffers hold
  // before it reads, so a send that waits with no room for input would wait for ever.
  ScopedTunable autotune("net.autotune", 1);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const std::vector<char> incoming = net::testing::TestBytes(16 << 20, 71);
  constexpr int kBlocks = 2048;
  const std::vector<char> block = net::testing::TestBytes(8192, 72);
  bool peerOk = false;
  std::vector<char> peerGot(static_cast<size_t>(kBlocks) * block.size());
  pair.StartPeer([&](int fd) {
    peerOk = net::testing::WriteAll(fd, incoming.data(), incoming.size()) &&
             net::testing::ReadAll(fd, peerGot.data(), peerGot.size());
  });
  // Both sides stalled would wait for ever: a watchdog ends our side so the test fails instead.
  const int ours = pair.Ours();
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) shutdown(ours, SHUT_RDWR);
  });
  NetBuffer nb(pair.OurTransport());
  Error re, se;
  std::vector<char> got;
  got.reserve(incoming.size());
  int sent = 0;
  uint32_t x = 7;
  std::vector<char> piece(2048);
  while (got.size() < incoming.size() && !re.Test() && !se.Test()) {
    x = x * 1103515245u + 12345u;
    const int k =
        static_cast<int>(std::min<size_t>(incoming.size() - got.size(), (x >> 8) % 2000 + 1));
    if (nb.Receive(piece.data(), k, &re, &se) != k) break;
    got.insert(got.end(), piece.begin(), piece.begin() + k);
    nb.TidyRecvAfterMessage();
    if (sent < kBlocks && (x >> 4) % 3 == 0) {
      nb.Send(block.data(), static_cast<int>(block.size()), &re, &se);
      ++sent;
    }
  }
  for (; sent < kBlocks && !se.Test(); ++sent)
    nb.Send(block.data(), static_cast<int>(block.size()), &re, &se);
  nb.Flush(&re, &se);
  done = true;
  watchdog.join();
  EXPECT_FALSE(re.Test() || se.Test()) << re.FmtText().Text() << se.FmtText().Text();
  pair.JoinPeer();
  EXPECT_TRUE(peerOk);
  EXPECT_TRUE(got == incoming);
  bool same = true;
  for (int i = 0; i < kBlocks && same; ++i)
    same = std::equal(block.begin(), block.end(),
                      peerGot.begin() + i * static_cast<long>(block.size()));
  EXPECT_TRUE(same);
  pair.ClosePeer();
}

TEST(NetBufferTest, GrowthLetsAPeerThatWritesBeforeReadingFinish) {
  // The peer writes everything before it reads anything. Our sends must keep taking its bytes in,
  // far beyond the first receive buffer, or both sides stall with full socket buffers.
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  NetBuffer nb(pair.OurTransport());
  nb.SetTimeout(20000);
  const std::vector<char> fromPeer = net::testing::TestBytes(32 << 20, 61);
  const std::vector<char> toPeer = net::testing::TestBytes(32 << 20, 62);
  std::vector<char> peerGot(toPeer.size());
  bool peerOk = false;
  pair.StartPeer([&](int a) {
    peerOk = net::testing::WriteAll(a, fromPeer.data(), fromPeer.size()) &&
             net::testing::ReadAll(a, peerGot.data(), peerGot.size());
  });
  Error re, se;
  for (size_t i = 0; i < toPeer.size() && !re.Test() && !se.Test(); i += 65536)
    nb.Send(toPeer.data() + i, 65536, &re, &se);
  nb.Flush(&re, &se);
  EXPECT_FALSE(re.Test() || se.Test()) << re.FmtText().Text() << se.FmtText().Text();
  EXPECT_GT(nb.RecvBufferSize(), TunableTable::Value(kTuneNetRcvbufsize));
  std::vector<char> got(fromPeer.size());
  EXPECT_EQ(static_cast<int>(got.size()),
            nb.Receive(got.data(), static_cast<int>(got.size()), &re, &se));
  pair.JoinPeer();
  EXPECT_TRUE(peerOk);
  EXPECT_TRUE(got == fromPeer);
  EXPECT_TRUE(peerGot == toPeer);
  pair.ClosePeer();
}

TEST(NetBufferTest, SetBufferSizesOnlyGrowsAndKeepsUnreadInput) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetBuffer nb(pair.OurTransport());
  const int recvSize = nb.RecvBufferSize();
  const int sendSize = nb.SendBufferCapacity();
  nb.SetBufferSizes(recvSize / 2, sendSize / 2);
  EXPECT_EQ(recvSize, nb.RecvBufferSize());
  EXPECT_EQ(sendSize, nb.SendBufferCapacity());

  Error re, se;
  ASSERT_TRUE(net::testing::WriteAll(a, "abcdef", 6));
  char buf[8];
  ASSERT_EQ(2, nb.Receive(buf, 2, &re, &se));
  nb.Send("xyz", 3, &re, &se);
  nb.SetBufferSizes(recvSize * 2, sendSize * 2);
  EXPECT_EQ(recvSize * 2, nb.RecvBufferSize());
  EXPECT_EQ(sendSize * 2, nb.SendBufferCapacity());
  ASSERT_EQ(4, nb.Receive(buf, 4, &re, &se));
  EXPECT_EQ("cdef", std::string(buf, 4));
  nb.Flush(&re, &se);
  ASSERT_TRUE(net::testing::ReadAll(a, buf, 3));
  EXPECT_EQ("xyz", std::string(buf, 3));
  pair.ClosePeer();
}

TEST(NetBufferTest, AskedWhetherToGoOnAfterThePeerLeftItDropsUnreadInput) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.Peer();
  NetBuffer nb(pair.OurTransport());
  Error re, se;
  ASSERT_TRUE(net::testing::WriteAll(a, "abcdef", 6));
  char buf[2];
  ASSERT_EQ(2, nb.Receive(buf, 2, &re, &se));
  ASSERT_TRUE(nb.HasBufferedInput());
  EXPECT_EQ(1, nb.ShouldContinue()) << "the peer is still there";
  EXPECT_TRUE(nb.HasBufferedInput());
  pair.ClosePeer();
  EXPECT_EQ(0, nb.ShouldContinue());
  EXPECT_FALSE(nb.HasBufferedInput());
  EXPECT_EQ(0, nb.Receive(buf, 1, &re, &se));
  EXPECT_FALSE(re.Test() || se.Test());
}

// A peer that streams faster than the client handles small messages fills the receive buffer,
// which then serves thousands of them without a step of the transport: the break callback is
// still asked once a poll period of real time has passed since its last question, so a stop is
// seen within about a period, and its questions still count periods.
TEST(NetBufferTest, AFloodOfSmallMessagesServedFromTheBufferIsAskedOncePerPeriod) {
  for (const net::testing::FloodCase& k : net::testing::kFloodCases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    pair.StartPeer(net::testing::FloodSocket);
    NetBuffer nb(pair.OurTransport());
    net::testing::CountingKeepAlive keepAlive(k.GoOnAnswers(), net::testing::kFloodPeriodMs);
    Error e;
    const net::testing::FloodReading r =
        net::testing::ReadFlood(&nb, &keepAlive, 1, k.limitMs, &e, 256);
    shutdown(pair.Peer(), SHUT_RDWR);
    pair.JoinPeer();
    pair.ClosePeer();
    net::testing::ExpectFloodQuestions(k, r, e, keepAlive.Calls());
  }
}

TEST(NetBufferTest, StalledPeerEndsTheReceiveThroughMaxWaitOrTheBreakCallback) {
  struct Case {
    const char* name;
    int maxwait;
    bool breakCallback;
    const char* text;
  };
  const Case cases[] = {
      {"net.maxwait", 1, false, "TCP receive exceeded maximum configured duration of 1 seconds."},
      {"break callback", 0, true, "TCP receive interrupted by client."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTunable maxwait("net.maxwait", k.maxwait);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int a = pair.Peer();
    NetBuffer nb(pair.OurTransport());
    net::testing::CountingKeepAlive stop(0, 20);
    if (k.breakCallback) nb.SetKeepAlive(&stop);
    Error re, se;
    // Half a message arrives, then nothing more.
    ASSERT_TRUE(net::testing::WriteAll(a, "12345", 5));
    char buf[10];
    EXPECT_EQ(0, nb.Receive(buf, 10, &re, &se));
    EXPECT_STREQ(k.text, re.FmtText().Text());
    if (k.breakCallback) {
      EXPECT_EQ(1, stop.Calls());
    }
    pair.ClosePeer();
  }
}

TEST(NetBufferTest, PassesTransportQuestionsToTheInnerTransport) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  const int a = pair.TakePeer();
  auto* inner = new NetTcpTransport(a, true);
  NetBuffer nb(inner);
  EXPECT_EQ(a, nb.SocketDescriptor());
  EXPECT_TRUE(nb.IsAccepted());
  EXPECT_TRUE(nb.IsSocket());
  EXPECT_EQ(inner->LocalPort(), nb.LocalPort());
  EXPECT_STREQ(inner->LocalAddressText(2)->Text(), nb.LocalAddressText(2)->Text());
  EXPECT_EQ(-1, nb.Peek(a, nullptr, 0));
  StrBuf text("x");
  nb.EncryptionText(&text);
  EXPECT_TRUE(text.Empty());
  EXPECT_EQ(1, nb.ShouldContinue());
  nb.Close();
  EXPECT_EQ(-1, nb.SocketDescriptor());
  pair.CloseOurs();

  NetBuffer empty(nullptr);
  EXPECT_EQ(-1, empty.SocketDescriptor());
}

}  // namespace
