// The buffered byte stream's deflate side against a peer that speaks raw deflate through zlib
// directly: both directions and the switch from plain bytes, a send buffer smaller than one deflate
// call, and how an input stream that ends or is corrupt is reported.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/netbuffer.h"
#include "net/testing/nettestutil.h"
#include "net/testing/socketpair_fixture.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::SocketPairFixture;
using support::testing::ScopedTunable;

// The peer's own raw-deflate codec, written against zlib alone: window bits -15, memory level 8.
class PeerDeflater {
 public:
  PeerDeflater() {
    deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~PeerDeflater() { deflateEnd(&z_); }
  std::string Deflate(const char* p, size_t n, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    char buf[16384];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

class PeerInflater {
 public:
  PeerInflater() { inflateInit2(&z_, -15); }
  ~PeerInflater() { inflateEnd(&z_); }
  // Reads from fd and inflates until exactly n bytes came out; false on a failure or end of input.
  bool Read(int fd, char* out, size_t n) {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (pos_ == in_.size()) {
        in_.resize(65536);
        ssize_t k = recv(fd, in_.data(), in_.size(), 0);
        if (k <= 0) return false;
        in_.resize(static_cast<size_t>(k));
        pos_ = 0;
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      z_.avail_in = static_cast<uInt>(in_.size() - pos_);
      int r = inflate(&z_, Z_NO_FLUSH);
      pos_ = in_.size() - z_.avail_in;
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
    }
    return true;
  }

 private:
  z_stream z_{};
  std::vector<char> in_;
  size_t pos_ = 0;
};

TEST(NetBufferTest, SpeaksRawDeflateAsZlibDoesInBothDirections) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  NetBuffer nb(pair.OurTransport());
  nb.SetTimeout(20000);
  const std::vector<char> fromPeer = net::testing::TestBytes(3 << 20, 21);
  const std::vector<char> toPeer = net::testing::TestBytes(2 << 20, 22);

  std::string peerFault;
  std::vector<char> peerGot(toPeer.size());
  pair.StartPeer([&](int a) {
    PeerDeflater d;
    for (size_t i = 0; i < fromPeer.size(); i += 100000) {
      size_t k = std::min<size_t>(100000, fromPeer.size() - i);
      std::string out = d.Deflate(fromPeer.data() + i, k, Z_SYNC_FLUSH);
      if (!net::testing::WriteAll(a, out.data(), out.size())) peerFault = "write";
    }
    // Bytes written before the switch arrive plain, everything after as one deflate stream that
    // can be inflated completely as soon as the other side flushed.
    char plain[5];
    PeerInflater inf;
    if (!net::testing::ReadAll(a, plain, 5) || std::string(plain, 5) != "hello")
      peerFault = "plain";
    if (!inf.Read(a, peerGot.data(), peerGot.size())) peerFault = "inflate";
    std::string ack = d.Deflate("!", 1, Z_SYNC_FLUSH);
    net::testing::WriteAll(a, ack.data(), ack.size());
  });

  Error re, se;
  nb.StartRecvCompression(&re);
  std::vector<char> got(fromPeer.size());
  ASSERT_EQ(static_cast<int>(got.size()),
            nb.Receive(got.data(), static_cast<int>(got.size()), &re, &se))
      << re.FmtText().Text();
  EXPECT_TRUE(got == fromPeer);

  nb.Send("hello", 5, &re, &se);
  nb.StartSendCompression(&se);
  EXPECT_TRUE(nb.SendCompressed());
  nb.Send(toPeer.data(), static_cast<int>(toPeer.size()), &re, &se);
  nb.Flush(&re, &se);
  char ack = 0;
  EXPECT_EQ(1, nb.Receive(&ack, 1, &re, &se)) << re.FmtText().Text() << se.FmtText().Text();
  EXPECT_EQ('!', ack);
  pair.JoinPeer();
  EXPECT_EQ("", peerFault);
  EXPECT_TRUE(peerGot == toPeer);
  pair.ClosePeer();
}

TEST(NetBufferTest, TinySendBufferCarriesEveryFlushedMessageWhole) {
  // With a 16-byte buffer every deflate call and every full flush spans several pushes, and many
  // flushes end exactly at the end of the room.
  ScopedTunable bufsize("net.bufsize", 16);
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  NetBuffer nb(pair.OurTransport());
  Error re, se;
  nb.StartSendCompression(&se);
  std::vector<char> sent;
  std::vector<char> peerGot;
  size_t total = 0;
  for (int i = 0; i < 300; ++i) total += static_cast<size_t>(i % 97 + 1);
  peerGot.resize(total);
  bool peerOk = false;
  pair.StartPeer([&](int a) {
    PeerInflater inf;
    peerOk = inf.Read(a, peerGot.data(), peerGot.size());
  });
  const std::vector<char> source = net::testing::TestBytes(total, 31);
  size_t at = 0;
  for (int i = 0; i < 300 && !se.Test(); ++i) {
    int n = i % 97 + 1;
    nb.Send(source.data() + at, n, &re, &se);
    nb.Flush(&re, &se);
    at += static_cast<size_t>(n);
  }
  EXPECT_FALSE(se.Test()) << se.FmtText().Text();
  pair.JoinPeer();
  EXPECT_TRUE(peerOk);
  EXPECT_TRUE(peerGot == source);
  pair.ClosePeer();
}

TEST(NetBufferTest, EndedOrCorruptCompressedInputIsAFailure) {
  PeerDeflater finished;
  const std::string helloEnded = finished.Deflate("hello", 5, Z_FINISH);
  PeerDeflater second;
  const std::string another = second.Deflate("world", 5, Z_SYNC_FLUSH);
  struct Case {
    const char* name;
    std::string wire;
    int first;        // bytes asked by the first receive
    int firstResult;  // its result
  };
  const Case cases[] = {
      // A block type of 3 does not exist.
      {"corrupt stream", std::string("\xff\xff\xff\xff\xff\xff", 6), 10, 0},
      {"stream ends before the request is filled", helloEnded, 10, 0},
      {"stream ends with more data after it", helloEnded + another, 10, 0},
      {"stream ends exactly: delivered, then the next receive fails", helloEnded, 5, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int a = pair.Peer();
    ASSERT_TRUE(net::testing::WriteAll(a, k.wire.data(), k.wire.size()));
    NetBuffer nb(pair.OurTransport());
    Error re, se;
    nb.StartRecvCompression(&re);
    char buf[16];
    int n = nb.Receive(buf, k.first, &re, &se);
    EXPECT_EQ(k.firstResult, n);
    if (n > 0) {
      EXPECT_EQ("hello", std::string(buf, 5));
      EXPECT_FALSE(re.Test());
      EXPECT_EQ(0, nb.Receive(buf, 1, &re, &se));
    }
    EXPECT_TRUE(re.CheckId(MsgNet::InflateFailed));
    EXPECT_TRUE(re.IsFatal());
    EXPECT_STREQ("Inflate failed!", re.FmtText().Text());
    EXPECT_FALSE(se.Test());
    pair.ClosePeer();
  }
}

TEST(NetBufferTest, PeerClosingMidMessageEndsTheStreamWithoutError) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    const int a = pair.Peer();
    std::string wire = "0123456789";
    if (compress) {
      PeerDeflater d;
      wire = d.Deflate(wire.data(), wire.size(), Z_SYNC_FLUSH);
    }
    ASSERT_TRUE(net::testing::WriteAll(a, wire.data(), wire.size()));
    pair.ClosePeer();
    NetBuffer nb(pair.OurTransport());
    Error re, se;
    if (compress) nb.StartRecvCompression(&re);
    char buf[20] = {};
    EXPECT_EQ(0, nb.Receive(buf, 20, &re, &se));
    EXPECT_EQ("0123456789", std::string(buf, 10));
    EXPECT_FALSE(re.Test());
    EXPECT_FALSE(se.Test());
    EXPECT_EQ(0, nb.ShouldContinue());
  }
}

}  // namespace
