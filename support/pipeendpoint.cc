// The agent channel over a Unix-domain stream socket: connect by path, bytes waiting by FIONREAD,
// line reads and whole writes with MSG_NOSIGNAL.
#include "support/pipeendpoint.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/error.h"

namespace {

// The agent's queue of waiting connections may be full for a moment; an open waits this many times
// this long for a place before it gives up, as a busy named pipe would be waited for.
constexpr int kBusyRetries = 20;
constexpr int kBusyWaitMs = 50;

constexpr const char kOpenOperation[] = "open for read/write";

}  // namespace

PipeEndpoint::PipeEndpoint(const StrPtr& path) : path_(path) {}

PipeEndpoint::~PipeEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeEndpoint::Open(Error* e) {
  if (fd_ >= 0) Close(e);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path_.Empty() || path_.Length() >= sizeof addr.sun_path ||
      std::memchr(path_.Text(), 0, path_.Length())) {
    e->SetOsError(kOpenOperation, path_.Text(), path_.Empty() ? ENOENT : ENAMETOOLONG);
    return true;
  }
  std::memcpy(addr.sun_path, path_.Text(), path_.Length());

  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      e->SetOsError(kOpenOperation, path_.Text());
      return true;
    }
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return false;
    }
    const int err = errno;
    ::close(fd);
    if ((err == EAGAIN || err == EINTR) && attempt < kBusyRetries) {
      if (err == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
      continue;
    }
    e->SetOsError(kOpenOperation, path_.Text(), err);
    return true;
  }
}

void PipeEndpoint::Close(Error* e) {
  if (fd_ < 0) return;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) e->SetOsError("close", path_.Text());
}

int PipeEndpoint::Available(Error* e) {
  if (fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) == 0) return n;
  if (errno == EBADF || errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET) return 0;
  e->SetOsError("PeekNamedPipe", "stdio");
  return 0;
}

int PipeEndpoint::ReadLine(StrBuf* line, StrBuf* pending, Error* e) {
  line->Clear();
  line->PutTerminator();
  if (fd_ < 0) return 0;
  while (!std::memchr(pending->Text(), '\n', pending->Length())) {
    const uint32_t old = pending->Length();
    uint32_t room = pending->Size() > old + 1 ? pending->Size() - old - 1 : 0;
    if (room < 4096) room = 4096;
    char* dst = pending->AddSpace(room);
    ssize_t n = ::read(fd_, dst, room);
    pending->SetLength(old + (n > 0 ? static_cast<uint32_t>(n) : 0));
    pending->PutTerminator();
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // A reset connection is an agent that went away mid-stream: the end of input, like a close.
    if (n < 0 && errno != ECONNRESET) e->SetOsError("read", path_.Text());
    pending->AppendChar('\n');
  }
  const char* text = pending->Text();
  const uint32_t len = static_cast<uint32_t>(
      static_cast<const char*>(std::memchr(text, '\n', pending->Length())) - text);
  line->Set(text, len);
  if (len + 1 == pending->Length()) {
    pending->Clear();
    pending->PutTerminator();
  } else {
    pending->Set(StrPtr(text + len + 1, pending->Length() - len - 1));
  }
  return static_cast<int>(len);
}

void PipeEndpoint::Write(const StrPtr& text, Error* e) {
  if (fd_ < 0) return;
  uint32_t done = 0;
  while (done < text.Length()) {
    ssize_t n = ::send(fd_, text.Text() + done, text.Length() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      e->SetOsError("write", path_.Text());
      return;
    }
    done += static_cast<uint32_t>(n);
  }
}
