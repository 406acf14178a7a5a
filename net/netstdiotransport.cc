// The standard-streams transport and its endpoint: a child's pipes (or our own standard streams)
// read with poll and FIONREAD so the break callback is asked while nothing arrives.
#include "net/netstdiotransport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/commandrunner.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgnet.h"

namespace {

constexpr const char kUnknown[] = "unknown";

// Closes fd, or, for a standard descriptor, points it at /dev/null so the number stays taken.
int CloseStream(int fd) {
  if (fd > 2) return ::close(fd);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return ::close(fd);
  int rc = ::dup2(null, fd) < 0 ? -1 : 0;
  ::close(null);
  return rc;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// --- NetStdioTransport

NetStdioTransport::NetStdioTransport(int readFd, int writeFd, bool accepted)
    : readFd_(readFd), writeFd_(writeFd), accepted_(accepted), addressText_(kUnknown) {}

NetStdioTransport::~NetStdioTransport() { Close(); }

int NetStdioTransport::Close() {
  int rc = 0;
  if (readFd_ >= 0) rc = CloseStream(readFd_);
  if (writeFd_ != readFd_ && writeFd_ >= 0) rc = CloseStream(writeFd_);
  readFd_ = writeFd_ = -1;
  return rc;
}

int NetStdioTransport::LookForInput(int ms, Error* e) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    struct pollfd p = {readFd_, POLLIN, 0};
    int r = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (r < 0) {
      if (errno == EINTR) {
        if (MillisecondsLeft(deadline) > 0) continue;
        return 0;
      }
      e->SetOsError("PeekNamedPipe", "stdio");
      return -1;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return 2;
    int waiting = 0;
    if (::ioctl(readFd_, FIONREAD, &waiting) != 0) {
      // A descriptor that cannot count its bytes (a regular file): readable is all we learn.
      return (p.revents & POLLIN) ? 1 : 2;
    }
    if (waiting > 0) return 1;
    // Woken with nothing to read: the writer closed its end (a pipe says POLLHUP, a socket POLLIN
    // with no bytes). The read that follows sees the end of input.
    return 2;
  }
}

int NetStdioTransport::ShouldContinue() {
  if (readFd_ < 0) return 0;
  struct pollfd p = {readFd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || (p.revents & POLLNVAL)) return 0;
  if (!(p.revents & (POLLHUP | POLLERR))) return 1;
  int waiting = 0;
  return ::ioctl(readFd_, FIONREAD, &waiting) == 0 && waiting > 0 ? 1 : 0;
}

int NetStdioTransport::AskWhenDue() { return keepAlive_.GoOnWhenDue() ? 1 : 0; }

int NetStdioTransport::Receive(char* dst, int n, Error* e) {
  // A closed transport has nothing to wait for; its read reports the bad descriptor.
  if (keepAlive_.IsSet() && readFd_ >= 0) {
    // Input that waits is read without a wait, and so without a question unless a period has
    // passed since the last one: a command that writes faster than we read never makes us wait.
    int state = LookForInput(0, e);
    bool ask = state == 1 && keepAlive_.Due();
    while (state == 0 || ask) {
      if (state == 0) {
        state = LookForInput(keepAlive_.Period(), e);
        if (state < 0 || state == 2) break;
      }
      ask = false;
      if (!keepAlive_.Ask()) {
        e->Set(MsgNet::TcpRecvInterrupted);
        return 0;
      }
    }
    if (state < 0) return 0;
  }
  ssize_t got;
  do {
    got = ::read(readFd_, dst, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    e->SetOsError("read", "socket stdio");
    e->Set(MsgNet::TcpRecvFailed);
    return -1;
  }
  if (DebugOn(kDebugNet, 4)) DebugOut::Printf("NetStdioTransport recv %d bytes\n", int(got));
  return static_cast<int>(got);
}

void NetStdioTransport::Send(const char* data, int n, Error* e) {
  if (DebugOn(kDebugNet, 4)) DebugOut::Printf("NetStdioTransport send %d bytes\n", n);
  int err = EBADF;
  if (writeFd_ >= 0) {
    if (WriteAllNoSigPipe(writeFd_, data, n) == n) return;
    err = errno;
  }
  e->SetOsError("write", "socket stdio", err);
  e->Set(MsgNet::TcpSendFailed);
}

// --- NetStdioEndPoint

NetStdioEndPoint::NetStdioEndPoint(bool commandFlag, Error* e)
    : commandFlag_(commandFlag), addressText_(kUnknown) {
  StartNetwork(e);
}

NetStdioEndPoint::~NetStdioEndPoint() {
  delete runner_;
  StopNetwork();
}

void NetStdioEndPoint::Listen(Error*) {
  listening_ = true;
  ::signal(SIGINT, SIG_IGN);
}

int NetStdioEndPoint::WaitForChild(KeepAlive* keepAlive) {
  if (!runner_) return 0;
  runner_->SetKeepAlive(keepAlive);
  const int code = runner_->Wait();
  runner_->SetKeepAlive(nullptr);
  return code;
}

NetTransport* NetStdioEndPoint::Connect(KeepAlive*, Error* e) {
  const StrBuf& command = address_.Host();
  if (DebugOn(kDebugNet, 1)) DebugOut::Printf("NetStdioEndPoint: cmd='%s'\n", command.Text());
  delete runner_;
  runner_ = new CommandRunner;
  int fds[2] = {-1, -1};
  runner_->StartText(
      command, CommandRunner::kStartSharedError | (commandFlag_ ? CommandRunner::kStartNone : 0),
      fds, e);
  if (e->Test()) {
    // An error held from before the start leaves a child running: let it see the end of its input.
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return nullptr;
  }
  auto* transport = new NetStdioTransport(fds[0], fds[1], false);
  transport->SetAddress(address_);
  return transport;
}

NetTransport* NetStdioEndPoint::Accept(KeepAlive*, Error*) {
  // Descriptors carry bytes unchanged here; there is no text mode to switch off.
  auto* transport = new NetStdioTransport(0, 1, true);
  transport->SetAddress(address_);
  return transport;
}
