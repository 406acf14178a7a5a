// Tests of the TLS transport's socket BIO on a loopback pair whose ends are both in blocking mode:
// buffered receives with their pending count and end of stream, which transfers may wait, and
// sends to a peer that has gone.
#include "net/tls/netsslsocketbio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/nettestutil.h"
#include "net/testing/socketpair_fixture.h"

namespace {

using net::testing::SocketPairFixture;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO_read result, with the bytes it gave in *got.
int Read(BIO* b, size_t n, std::string* got) {
  std::vector<char> buf(n);
  int r = BIO_read(b, buf.data(), static_cast<int>(n));
  got->assign(buf.data(), r > 0 ? static_cast<size_t>(r) : 0);
  return r;
}

// Ends a wait that should not have happened: after 5 s our end is shut down, so a receive stuck in
// the kernel returns the end of the stream (0) where -1 "retry" was expected, and a stuck send
// fails without "retry", instead of the test hanging.
class Watchdog {
 public:
  explicit Watchdog(int fd)
      : thread_([this, fd] {
          for (int i = 0; i < 500 && !done_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!done_) shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(NetSslSocketBioTest, ReceivesAreBufferedAndTheEndComesAfterThem) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  Bio bio(tls::internal::NewSocketBio(pair.Ours()));
  ASSERT_TRUE(bio);
  const int peer = pair.Peer();
  Watchdog watchdog(pair.Ours());
  std::string got;

  ASSERT_TRUE(net::testing::WriteAll(peer, "0123456789", 10));
  // One receive takes all ten bytes; the library's small reads come out of the buffer.
  EXPECT_EQ(Read(bio.get(), 3, &got), 3);
  EXPECT_EQ(got, "012");
  EXPECT_EQ(tls::internal::BufferedInput(bio.get()), 7u);
  EXPECT_EQ(BIO_pending(bio.get()), 7);
  ASSERT_TRUE(net::testing::WriteAll(peer, "abc", 3));
  // What the buffer holds comes first, alone, although more waits on the socket.
  EXPECT_EQ(Read(bio.get(), 100, &got), 7);
  EXPECT_EQ(got, "3456789");
  EXPECT_EQ(Read(bio.get(), 100, &got), 3);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(tls::internal::BufferedInput(bio.get()), 0u);

  // Nothing waits: the blocking socket still answers at once, asking to retry.
  EXPECT_EQ(Read(bio.get(), 100, &got), -1);
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  EXPECT_TRUE(BIO_should_read(bio.get()));

  // The peer's end of stream comes after every byte before it.
  ASSERT_TRUE(net::testing::WriteAll(peer, "xy", 2));
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(Read(bio.get(), 1, &got), 1);
  EXPECT_EQ(got, "x");
  EXPECT_EQ(Read(bio.get(), 1, &got), 1);
  EXPECT_EQ(got, "y");
  EXPECT_EQ(Read(bio.get(), 100, &got), 0);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
  EXPECT_EQ(BIO_eof(bio.get()), 1);
}

// Only an armed receive waits; kNextReceive disarms itself once bytes come, kAll stays.
TEST(NetSslSocketBioTest, OnlyTheArmedTransfersWait) {
  struct Case {
    const char* name;
    tls::internal::Waits waits;
    bool secondWaits;  // whether a second receive, after the first brought bytes, waits too
  };
  const Case cases[] = {
      {"next receive", tls::internal::Waits::kNextReceive, false},
      {"all", tls::internal::Waits::kAll, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairFixture pair;
    ASSERT_TRUE(pair.Connected());
    Bio bio(tls::internal::NewSocketBio(pair.Ours()));
    tls::internal::SetWaits(bio.get(), c.waits);
    pair.StartPeer([](int peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      net::testing::WriteAll(peer, "late", 4);
    });
    std::string got;
    EXPECT_EQ(Read(bio.get(), 16, &got), 4);
    EXPECT_EQ(got, "late");
    pair.JoinPeer();
    if (c.secondWaits) {
      pair.StartPeer([](int peer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net::testing::WriteAll(peer, "again", 5);
      });
      EXPECT_EQ(Read(bio.get(), 16, &got), 5);
      EXPECT_EQ(got, "again");
      pair.JoinPeer();
    } else {
      Watchdog watchdog(pair.Ours());
      EXPECT_EQ(Read(bio.get(), 16, &got), -1);
      EXPECT_TRUE(BIO_should_retry(bio.get()));
    }
  }
}

// The peer stops reading, then goes: a send on the blocking socket returns "retry" instead of
// waiting, and a send to the closed peer fails with the system's error instead of raising SIGPIPE
// (which would end this process).
TEST(NetSslSocketBioTest, SendsNeitherWaitNorRaiseSigpipe) {
  SocketPairFixture pair;
  ASSERT_TRUE(pair.Connected());
  Bio bio(tls::internal::NewSocketBio(pair.Ours()));
  const std::vector<char> block(256 << 10, 'x');
  {
    Watchdog watchdog(pair.Ours());
    int r;
    int64_t sent = 0;
    while ((r = BIO_write(bio.get(), block.data(), static_cast<int>(block.size()))) > 0) sent += r;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(BIO_should_retry(bio.get())) << "errno " << errno;
    EXPECT_TRUE(BIO_should_write(bio.get()));
  }
  pair.ClosePeer();
  int r;
  int code = 0;
  for (int i = 0; i < 100; ++i) {
    errno = 0;
    r = BIO_write(bio.get(), block.data(), 1000);
    code = errno;
    if (r < 0 && !BIO_should_retry(bio.get())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << "errno " << code;
  // Once the reset is taken, every further send is the one that would raise the signal.
  errno = 0;
  EXPECT_EQ(BIO_write(bio.get(), block.data(), 1000), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
