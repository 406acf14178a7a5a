// A connected loopback TCP pair for the transport tests: our end goes into the transport under
// test, the peer end is driven by the test directly or by a peer thread. Whatever way a test ends,
// the peer thread is joined and the descriptors the pair still owns are closed.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "net/nettcptransport.h"
#include "net/testing/nettestutil.h"

namespace net::testing {

class SocketPairFixture {
 public:
  // Connects a pair on the loopback address of family (see MakeTcpPair). A peer end that cannot
  // read or write within 20 s fails that call, so a stalled test fails instead of hanging.
  explicit SocketPairFixture(int family = AF_INET) {
    connected_ = MakeTcpPair(family, &ours_, &peer_);
    if (!connected_) return;
    timeval limit{20, 0};
    setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  SocketPairFixture(const SocketPairFixture&) = delete;
  SocketPairFixture& operator=(const SocketPairFixture&) = delete;

  // A test that left early (a failed assertion) may leave the peer thread blocked on the peer
  // end; shutting that end down wakes it so it can be joined.
  ~SocketPairFixture() {
    if (peerThread_.joinable()) {
      if (peer_ >= 0) shutdown(peer_, SHUT_RDWR);
      peerThread_.join();
    }
    if (peer_ >= 0) close(peer_);
    if (ours_ >= 0 && !oursTaken_) close(ours_);
  }

  bool Connected() const { return connected_; }

  // The connecting end, still given after TakeOurs for the tests that look at its options.
  int Ours() const { return ours_; }
  // The accepted end.
  int Peer() const { return peer_; }

  // Hands our end to whoever closes it from now on (a transport); returns it.
  int TakeOurs() {
    oursTaken_ = true;
    return ours_;
  }
  // Hands the peer end to whoever closes it from now on; Peer() is -1 afterwards.
  int TakePeer() {
    int fd = peer_;
    peer_ = -1;
    return fd;
  }
  // A new connecting-side transport that owns our end.
  NetTcpTransport* OurTransport() { return new NetTcpTransport(TakeOurs(), false); }

  // Closes the peer end now: our side sees the end of the stream. A transport that received
  // waits up to net.maxclosewait for that end when it closes, so a test closes the peer end before
  // its transport goes rather than leaving it to the fixture.
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  // Closes our end now, unless a transport took it: a transport on the peer end then sees the
  // end of the stream.
  void CloseOurs() {
    if (ours_ >= 0 && !oursTaken_) close(ours_);
    ours_ = -1;
  }

  // Runs body on the peer thread, given the peer end, after the previous peer thread ended.
  void StartPeer(std::function<void(int peer)> body) {
    JoinPeer();
    // Started bare: a test with no thread for its peer cannot run, and failing it is the answer.
    peerThread_ = std::thread([fd = peer_, body = std::move(body)] { body(fd); });
  }
  // Waits for the peer thread's body to return; after that its results may be read.
  void JoinPeer() {
    if (peerThread_.joinable()) peerThread_.join();
  }

 private:
  bool connected_ = false;
  int ours_ = -1;
  int peer_ = -1;
  bool oursTaken_ = false;
  std::thread peerThread_;
};

}  // namespace net::testing
