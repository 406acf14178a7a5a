// The TCP transport: socket options, the duplex step with its time-out and break callback, the
// address texts, the one-time half-close and the close that waits for the peer's FIN.
#include "net/nettcptransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "net/netutils.h"
#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/oserror.h"
#include "support/ticktimer.h"
#include "support/tunables.h"

namespace {

// The longest single wait while a break callback or a maximum wait is in force.
constexpr int kStepMs = 500;

// While receives tried without waiting find nothing, a step that sends tries one only on every
// kReceiveRetry-th first pass (and always once a send would block).
constexpr int kReceiveRetry = 16;

// Failures that only mean "not now" on a non-blocking socket.
bool IsSoftFailure(int code) {
  return code == platform::WSAEWOULDBLOCK || code == platform::WSATRY_AGAIN ||
         code == platform::WSAEINTR;
}

StrBuf SocketErrorText() {
  StrBuf text;
  FormatSocketError(&text);
  return text;
}

}  // namespace

NetTcpTransport::NetTcpTransport(int socket, bool accepted)
    : socket_(socket), selector_(new SocketSelector(socket)), accepted_(accepted) {
  SetSockBlocking(socket_, false);
  if (DebugOn(kDebugNet, 1)) {
    const char* local = LocalAddressText(kAddrWithPort)->Text();
    DebugOut::Printf("%s NetTcpTransport %s connected to %s\n", Mark(), local,
                     PeerAddressText(kAddrWithPort)->Text());
  }
  // Virtual calls from here reach this class's own operations; the TLS transport runs the set-up
  // again with its overrides once it is constructed.
  SetupSocket();
  reload_ = true;
}

NetTcpTransport::~NetTcpTransport() {
  Close();
  delete selector_;
}

void NetTcpTransport::SetSockBlocking(int socket, bool blocking) {
  int nonBlocking = blocking ? 0 : 1;
  if (ioctl(socket, FIONBIO, &nonBlocking) < 0) {
    int code = GetSocketError();
    DebugOut::Printf("NetTcpTransport::SetSockBlocking: FIONBIO failed, error=\"%s\" (%d)\n",
                     SocketErrorText().Text(), code);
  }
}

void NetTcpTransport::SetupSocket() {
  if (DebugOn(kDebugNet, 1)) {
    DebugOut::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d)\n", Mark(), socket_,
                     reload_);
    DebugOut::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d, autotune=%d)\n", Mark(),
                     socket_, reload_, TunableTable::Value(kTuneNetAutotune));
  }
  SetTcpKeepAlive(socket_);
  NetUtils::SetupSocketSizes(socket_, reload_);
  int mode = TunableTable::Value(kTuneNetNagle);
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpTransport: reload=%d, nagle=%d\n", Mark(), reload_, mode);
  SetNagle(mode);
  quickAck_ = TunableTable::Value(kTuneNetQuickack) != 0;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpTransport: reload=%d, quickAck=%d\n", Mark(), reload_, quickAck_);
  SetQuickAck(socket_, quickAck_);
  MoreSetupSocket();
}

void NetTcpTransport::MoreSetupSocket() {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Mark(), socket_,
                     reload_);
}

void NetTcpTransport::SetTcpKeepAlive(int socket) {
  if (TunableTable::Value(kTuneNetKeepaliveDisable) != 0) {
    if (DebugOn(kDebugNet, 1))
      DebugOut::Printf("%s NetTcpTransport: disabling TCP keepalives\n", Mark());
    int off = 0;
    NetUtils::SetSockOpt("NetTcpTransport", socket, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off,
                         "SO_KEEPALIVE");
    return;
  }
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpTransport: enabling TCP keepalives\n", Mark());
  int on = 1;
  NetUtils::SetSockOpt("NetTcpTransport", socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on,
                       "SO_KEEPALIVE");
  int idle = TunableTable::Value(kTuneNetKeepaliveIdle);
  int interval = TunableTable::Value(kTuneNetKeepaliveInterval);
  if (idle == 0 && interval == 0) return;
  if (idle > 0 && interval > 0) {
    if (DebugOn(kDebugNet, 1))
      DebugOut::Printf(
          "%s NetTcpTransport: setting TCP keepalive idle = %d secs, interval = %d secs\n", Mark(),
          idle, interval);
    // The probe count stays the system's, as it would with the keep-alive values interface.
    if (NetUtils::SetKeepAliveValues(socket, idle, interval, 0) < 0) {
      int64_t idleMs = static_cast<int64_t>(idle) * 1000;
      int64_t intervalMs = static_cast<int64_t>(interval) * 1000;
      DebugOut::Printf("NetTcpTransport WSAIoctl(idle=%d, interval=%d) failed, error = %s\n",
                       static_cast<int>(std::min<int64_t>(idleMs, INT_MAX)),
                       static_cast<int>(std::min<int64_t>(intervalMs, INT_MAX)),
                       SocketErrorText().Text());
    }
    return;
  }
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf(
        "%s NetTcpTransport: not setting TCP keepalive idle = %d secs, interval = %d secs "
        "because both must be positive\n",
        Mark(), idle, interval);
}

void NetTcpTransport::SetNagle(int mode) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetTcpTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Mark(), socket_,
                     reload_, mode);
  NetUtils::SetNagle(socket_, mode);
  nagleOn_ = -1;
}

void NetTcpTransport::PushHeldOutput() {
  sentSinceWait_ = false;
  if (socket_ < 0) return;
  if (nagleOn_ < 0) {
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    if (getsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) < 0) return;
    nagleOn_ = noDelay == 0 ? 1 : 0;
  }
  if (nagleOn_ == 0) return;
  // Turning the option on sends what is queued at once; turning it off again restores the
  // algorithm for later sends. A failure leaves only the delay this avoids.
  int on = 1, off = 0;
  if (setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  if (DebugOn(kDebugNet, 4)) DebugOut::Printf("%s NetTcpTransport pushed held output\n", Mark());
}

void NetTcpTransport::SetQuickAck(int socket, bool enable) {
  if (DebugOn(kDebugNet, 2))
    DebugOut::Printf("%s NetTcpTransport::SetQuickAck(fd=%d, TCP_QUICKACK, enable=%d, reload=%d)\n",
                     Mark(), socket, enable, reload_);
  NetUtils::SetQuickAck(socket, enable ? 1 : 0);
}

void NetTcpTransport::ReapplyQuickAck(int socket) { SetQuickAck(socket, quickAck_); }

void NetTcpTransport::AfterReceive() {
  // The kernel leaves quick-acknowledgement mode by itself after a while, so a connection that
  // wants it asks again after every receive.
  if (quickAck_ && socket_ >= 0) ReapplyQuickAck(socket_);
}

int NetTcpTransport::PeekOne() {
  if (socket_ < 0) return -1;
  char c;
  ssize_t n = recv(socket_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? 1 : static_cast<int>(n);
}

bool NetTcpTransport::PrepareReceiveWait(int ms) {
  if (!socketBlocking_) {
    int nonBlocking = 0;
    if (ioctl(socket_, FIONBIO, &nonBlocking) < 0) return false;
    socketBlocking_ = true;
  }
  if (ms != receiveTimeoutMs_) {
    // Zero is no limit to SO_RCVTIMEO; a limit below a millisecond would round to it.
    timeval tv{};
    if (ms > 0) {
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
    }
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return false;
    receiveTimeoutMs_ = ms;
  }
  return true;
}

int NetTcpTransport::OwnStep(int maxwait) {
  return (maxwait != 0 && maxwait <= kStepMs) ? maxwait : kStepMs;
}

int NetTcpTransport::AskWhenDue() {
  // Before the first step the maximum wait is not read yet; it only shortens the transport's own
  // step, which a callback with a period of its own does not use.
  return keepAlive_.GoOnWhenDue(OwnStep(timeout_ < 0 ? 0 : timeout_)) ? 1 : 0;
}

int NetTcpTransport::SendOrReceive(NetIoWindow& w, Error* sendError, Error* recvError) {
  const bool recvFailed = recvError->Test();
  if (socket_ < 0) return 0;
  const bool wantRecv = w.HasRoom() && (!recvFailed || PeekOne() == 1);
  const bool wantSend = w.HasOutput() && !sendError->Test();
  if (timeout_ < 0) {
    int64_t ms = static_cast<int64_t>(TunableTable::Value(kTuneNetMaxwait)) * 1000;
    timeout_ = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }
  const int maxwait = timeout_;
  const int autotune = TunableTable::Value(kTuneNetAutotune);
  TickTimer timer;
  if (maxwait != 0) timer.Start();
  if (!wantRecv && !wantSend) return 0;
  const int step = OwnStep(maxwait);
  // A peer that streams faster than we take its bytes never makes a step wait, so the questions
  // after the waits below would never come: once a period has passed since the last question, one
  // is asked here, before anything moves (a stop leaves the input unread).
  if (wantRecv && !keepAlive_.GoOnWhenDue(step)) {
    lastRead_ = false;
    recvError->Set(MsgNet::TcpRecvInterrupted);
    return 0;
  }

  bool moved = false;
  // How a half of a pass ends: go on with the pass, a soft failure that ends it, or a result.
  enum Outcome { kGoOn, kSoft, kDone };
  int result = 0;

  auto sendPart = [&](bool recvFollows) -> Outcome {
    ssize_t n = send(socket_, w.sendStart, static_cast<size_t>(w.sendEnd - w.sendStart),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (DebugOn(kDebugNet, 4))
        DebugOut::Printf("%s NetTcpTransport send %d bytes\n", Mark(), static_cast<int>(n));
      lastRead_ = false;
      w.sendStart += n;
      moved = true;
      sentSinceWait_ = true;
      if (autotune != 0 && !recvFollows) {
        result = 1;
        return kDone;
      }
      return kGoOn;
    }
    if (n == 0 || IsSoftFailure(GetSocketError())) return kSoft;
    sendError->SetSocketError("write", "socket").Set(MsgNet::TcpSendFailed);
    if (recvFollows) return kGoOn;
    result = moved ? 1 : 0;
    return kDone;
  };

  // What a receive that did not fail took: n bytes, or the end of the peer's stream.
  auto received = [&](ssize_t n, bool sendFollows) -> Outcome {
    AfterReceive();
    if (n == 0) {
      // The peer ended its stream. With autotune the receive goes first in every pass that finds
      // the socket readable, which it now always is, so output waiting here goes out in no later
      // step either: it is not sent, and the send error says so, so that queued bytes are never
      // taken for delivered ones.
      if (autotune != 0 && w.HasOutput() && !sendError->Test())
        sendError->SetSocketError("write", "socket", EPIPE).Set(MsgNet::TcpSendFailed);
      result = moved ? 1 : 0;
      return kDone;
    }
    if (DebugOn(kDebugNet, 4))
      DebugOut::Printf("%s NetTcpTransport recv %d bytes\n", Mark(), static_cast<int>(n));
    lastRead_ = recvFailed ? PeekOne() == 1 : true;
    w.recvEnd += n;
    moved = true;
    if (sendFollows) return kGoOn;
    result = 1;
    return kDone;
  };

  auto recvPart = [&](bool sendFollows) -> Outcome {
    ssize_t n =
        recv(socket_, w.recvEnd, static_cast<size_t>(w.recvLimit - w.recvEnd), MSG_DONTWAIT);
    if (n < 0 && (idleReceives_ == 0 || idleReceives_ >= kReceiveRetry) &&
        IsSoftFailure(GetSocketError())) {
      idleReceives_ = 1;
    }
    if (n >= 0) idleReceives_ = 0;
    if (n < 0) {
      // Met again by the next step if it persists; the send of this pass goes first.
      if (sendFollows) return kGoOn;
      if (IsSoftFailure(GetSocketError())) return kSoft;
      recvError->SetSocketError("read", "socket").Set(MsgNet::TcpRecvFailed);
      result = moved ? 1 : 0;
      return kDone;
    }
    return received(n, sendFollows);
  };

  // One pass over the directions taken as ready: a failure that only means "not now" ends it.
  auto pass = [&](bool readable, bool writable) -> Outcome {
    Outcome o = kGoOn;
    if (autotune != 0 && readable) {
      // Drain input first so the peer never stalls on a full window while we send.
      o = recvPart(writable);
      if (o == kGoOn && writable) o = sendPart(false);
    } else {
      if (writable) o = sendPart(readable);
      if (o == kGoOn && readable) o = recvPart(false);
    }
    return o;
  };

  // The first pass goes without waiting: on a busy connection the socket is nearly always ready,
  // and a poll before every transfer costs a system call each time. Only a pass that moved nothing
  // waits below, with the time-out and the keep-alive question of every wait. A callback counts
  // its questions as elapsed poll periods: one asked at every pass that moves bytes at once would
  // stop a receive early, so the pass asks only when a period is due (above).
  Outcome first;
  if (autotune != 0 && wantSend && wantRecv && idleReceives_ > 0 && idleReceives_ < kReceiveRetry) {
    // The last receives found nothing: on a bulk send one would cost a system call on every step.
    // Input that arrives meanwhile is read on a later retry or as soon as a send would block.
    ++idleReceives_;
    first = sendPart(false);
    if (first == kSoft) first = recvPart(false);
  } else {
    first = pass(wantRecv, wantSend);
  }
  if (first == kDone) return result;
  if (moved) return 1;

  // Waiting for input alone: our own bytes must not be what the peer waits for.
  if (sentSinceWait_ && wantRecv && !wantSend) PushHeldOutput();
  for (;;) {
    int waitMs = -1;
    if ((wantRecv && keepAlive_.IsSet()) || maxwait != 0) waitMs = keepAlive_.Period(step);
    if (wantRecv && !wantSend && waitInReceive_ && PrepareReceiveWait(waitMs)) {
      // The same wait as the poll below, in the receive itself: a time-out or an interrupted wait
      // is a poll that found nothing, and the keep-alive question still follows every wait.
      ssize_t n = recv(socket_, w.recvEnd, static_cast<size_t>(w.recvLimit - w.recvEnd), 0);
      const int code = n < 0 ? GetSocketError() : 0;
      const bool nothing = n < 0 && IsSoftFailure(code);
      if (nothing && maxwait != 0 && timer.Elapsed() >= maxwait) {
        lastRead_ = false;
        recvError->Set(MsgNet::TcpMaxWait).AddTextArg("receive").AddIntArg(maxwait / 1000);
        return 0;
      }
      if (keepAlive_.IsSet() && !keepAlive_.Ask()) {
        // What the receive took is dropped with the connection, as the poll would have left it
        // unread.
        lastRead_ = false;
        recvError->Set(MsgNet::TcpRecvInterrupted);
        return 0;
      }
      if (nothing) continue;
      if (n < 0) {
        recvError->SetSocketError("read", "socket", code).Set(MsgNet::TcpRecvFailed);
        return 0;
      }
      idleReceives_ = 0;
      received(n, false);
      return result;
    }
    bool readable = wantRecv;
    bool writable = wantSend;
    int ready = selector_->Wait(&readable, &writable, waitMs);
    if (ready < 0) {
      recvError->SetOsError("select", "socket");
      return 0;
    }
    if (ready == 0 && maxwait != 0 && timer.Elapsed() >= maxwait) {
      lastRead_ = false;
      recvError->Set(MsgNet::TcpMaxWait)
          .AddTextArg(wantRecv ? "receive" : "send")
          .AddIntArg(maxwait / 1000);
      return 0;
    }
    // Asked after every wait, also when data is ready, so a stop request is never starved.
    if (wantRecv && keepAlive_.IsSet() && !keepAlive_.Ask()) {
      lastRead_ = false;
      recvError->Set(MsgNet::TcpRecvInterrupted);
      return 0;
    }
    if (!readable && !writable) continue;
    if (pass(readable, writable) == kDone) return result;
    if (moved) return 1;
  }
}

void NetTcpTransport::Send(const char* data, int n, Error* e) {
  NetIoWindow w;
  w.sendStart = const_cast<char*>(data);
  w.sendEnd = const_cast<char*>(data) + n;
  while (w.HasOutput() && SendOrReceive(w, e, e) == 1) {
  }
}

int NetTcpTransport::Receive(char* dst, int n, Error* e) {
  NetIoWindow w;
  w.recvEnd = dst;
  w.recvLimit = dst + n;
  if (SendOrReceive(w, e, e) == 1) return static_cast<int>(w.recvEnd - dst);
  return e->Test() ? -1 : 0;
}

int NetTcpTransport::ShouldContinue() {
  if (socket_ < 0) return 0;
  bool readable = true;
  int ready = selector_->Wait(&readable, nullptr, 0);
  if (ready < 0) return 0;
  if (ready == 0 || !readable) return 1;
  return PeekOne() == 1 ? 1 : 0;
}

int NetTcpTransport::Peek(int socket, char* buf, int n) {
  if (!socketBlocking_) SetSockBlocking(socket_, true);
  ssize_t r = recv(socket, buf, static_cast<size_t>(n), MSG_PEEK);
  int code = GetSocketError();
  if (!socketBlocking_) SetSockBlocking(socket_, false);
  if (r == -1 && DebugOn(kDebugSsl, 1)) DebugOut::Printf("%s Peek error is: %d\n", Mark(), code);
  return static_cast<int>(r);
}

int NetTcpTransport::CheckAcceptHandshake(Error* e) {
  int r = CheckForHandshake(socket_);
  if (r == 1) {
    e->SetSocketError("accept", "socket").Set(MsgNet::TcpNotSsl);
    if (socket_ >= 0) {
      Shutdown();
      close(socket_);
    }
    socket_ = -1;
  }
  return r;
}

StrBuf* NetTcpTransport::LocalAddressText(int flags) {
  NetUtils::SocketAddressText(socket_, flags & (kAddrHostName | kAddrWithPort), &localText_);
  return &localText_;
}

StrBuf* NetTcpTransport::PeerAddressText(int flags) {
  if (flags & kAddrAsWritten) {
    peerText_.Set((flags & kAddrWithPort) ? address_.HostPort() : address_.Host());
    return &peerText_;
  }
  sockaddr_storage addr;
  if (NetUtils::SocketName(socket_, true, &addr)) {
    NetUtils::AddressText(addr.ss_family, reinterpret_cast<sockaddr*>(&addr),
                          flags & (kAddrHostName | kAddrWithPort), &peerText_);
    return &peerText_;
  }
  if (DebugOn(kDebugNet, 1)) {
    if (errno == 0)
      DebugOut::Printf("Unable to get peer address since addrlen > sizeof addr.\n");
    else
      DebugOut::Printf("Unable to get peer address: %s\n", SocketErrorText().Text());
  }
  peerText_.Set("unknown");
  return &peerText_;
}

bool NetTcpTransport::OwnAddress(sockaddr_storage* addr) {
  if (NetUtils::SocketName(socket_, false, addr)) return true;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("Unable to get sockname: %s\n", SocketErrorText().Text());
  return false;
}

int NetTcpTransport::LocalPort() {
  sockaddr_storage addr;
  return OwnAddress(&addr) ? NetUtils::PortOf(reinterpret_cast<sockaddr*>(&addr)) : -1;
}

bool NetTcpTransport::IsIPv6() {
  sockaddr_storage addr;
  return OwnAddress(&addr) && NetUtils::IsIPv6Address(reinterpret_cast<sockaddr*>(&addr));
}

int NetTcpTransport::SendBufferSize() {
  int size = 4096;
  socklen_t len = sizeof size;
  if (socket_ < 0 || getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0) size = 4096;
  int low = 0;
  len = sizeof low;
  if (socket_ >= 0 && getsockopt(socket_, SOL_SOCKET, SO_SNDLOWAT, &low, &len) == 0) size -= low;
  return size;
}

int NetTcpTransport::ReceiveBufferSize() {
  int size = 4096;
  socklen_t len = sizeof size;
  if (socket_ < 0 || getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, &len) < 0) size = 4096;
  return size;
}

bool NetTcpTransport::CanSendWithoutWaiting() {
  if (socket_ < 0) return false;
  pollfd p{socket_, POLLOUT, 0};
  // Writable means room in the socket's send buffer: a send takes bytes at once.
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
         (p.revents & (POLLERR | POLLHUP)) == 0;
}

bool NetTcpTransport::ReceiveMayBlock() { return TunableTable::Value(kTuneNetAutotune) < 2; }

void NetTcpTransport::Shutdown() {
  if (DebugOn(kDebugNet, 1)) {
    const char* local = LocalAddressText(kAddrWithPort)->Text();
    DebugOut::Printf("%s *** NetTcpTransport::Shutdown(): t=%d, shutdownCalled=%d, %s <--> %s\n",
                     Mark(), socket_, shutdownCalled_, local,
                     PeerAddressText(kAddrWithPort)->Text());
  }
  // Only the connecting side half-closes; the accepting side leaves the FIN to the client.
  if (shutdownCalled_ || socket_ < 0 || IsAccepted()) return;
  if (DebugOn(kDebugNet, 1)) {
    const char* local = LocalAddressText(kAddrWithPort)->Text();
    DebugOut::Printf("%s NetTcpTransport shutting down connection: %s <--> %s\n", Mark(), local,
                     PeerAddressText(kAddrWithPort)->Text());
  }
  shutdownCalled_ = true;
  shutdown(socket_, SHUT_WR);
}

int NetTcpTransport::Close() {
  if (socket_ < 0) return 0;
  if (DebugOn(kDebugNet, 1)) {
    const char* local = LocalAddressText(kAddrWithPort)->Text();
    DebugOut::Printf("%s NetTcpTransport %s closing %s\n", Mark(), local,
                     PeerAddressText(kAddrWithPort)->Text());
    DebugOut::Printf("%s NetTcpTransport lastRead=%d\n", Mark(), lastRead_);
  }
  if (lastRead_) {
    // The peer is expected to close after our last read; give its FIN a bounded time to arrive so
    // our close does not reset a connection that still has it in flight.
    bool readable = true;
    if (selector_->Wait(&readable, nullptr, TunableTable::Value(kTuneNetMaxclosewait)) == 1 &&
        readable) {
      char c;
      ssize_t n = recv(socket_, &c, 1, MSG_DONTWAIT);
      if (n < 0) {
        if (DebugOn(kDebugSsl, 1))
          DebugOut::Printf("%s NetTcpTransport::Close: read of FIN packet failed (ignored): %s\n",
                           Mark(), SocketErrorText().Text());
      } else {
        AfterReceive();
      }
    }
  }
  StrBuf info;
  if (DebugOn(kDebugNet, 2) && InfoText(&info)) DebugOut::Printf("tcp info: %s", info.Text());
  Shutdown();
  int rc = close(socket_);
  socket_ = -1;
  return rc;
}
