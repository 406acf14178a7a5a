// The TLS transport's socket BIO: SIGPIPE-free sends, buffered receives, and the one receive that
// may wait in the kernel.
#include "net/tls/netsslsocketbio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tls::internal {
namespace {

struct State {
  int fd = -1;
  Waits waits = Waits::kNone;
  // Received bytes [start, end) not yet taken; allocated at the first receive.
  std::unique_ptr<char[]> buffer;
  size_t start = 0;
  size_t end = 0;
};

State* StateOf(BIO* b) { return static_cast<State*>(BIO_get_data(b)); }

int Flags(const State* s, bool receive) {
  const bool wait = s->waits == Waits::kAll || (receive && s->waits == Waits::kNextReceive);
  return wait ? 0 : MSG_DONTWAIT;
}

int BioWrite(BIO* b, const char* data, int n) {
  State* s = StateOf(b);
  // OpenSSL's own socket BIO writes with write(2), which kills a process that has not ignored
  // SIGPIPE when the peer has gone.
  ssize_t r = send(s->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | Flags(s, false));
  BIO_clear_retry_flags(b);
  if (r < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

// One receive into dst; the BIO's flags and the wait as a receive's result asks.
ssize_t Receive(BIO* b, State* s, char* dst, size_t n) {
  ssize_t r = recv(s->fd, dst, n, Flags(s, true));
  if (r > 0 && s->waits == Waits::kNextReceive) s->waits = Waits::kNone;
  if (r < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_read(b);
  if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return r;
}

// The library reads a record's 5-byte header, then its body: two system calls a record without
// the buffer, one for several records with it. The copy out of the buffer costs less than the
// calls it saves.
int BioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  if (!data || n <= 0) return 0;
  State* s = StateOf(b);
  const size_t want = static_cast<size_t>(n);
  if (s->start == s->end) {
    if (want >= kReadAhead) return static_cast<int>(Receive(b, s, data, want));
    if (!s->buffer) s->buffer = std::make_unique_for_overwrite<char[]>(kReadAhead);
    ssize_t r = Receive(b, s, s->buffer.get(), kReadAhead);
    if (r <= 0) return static_cast<int>(r);
    s->start = 0;
    s->end = static_cast<size_t>(r);
  }
  const size_t k = std::min(want, s->end - s->start);
  std::memcpy(data, s->buffer.get() + s->start, k);
  s->start += k;
  return static_cast<int>(k);
}

int BioPuts(BIO* b, const char* text) { return BioWrite(b, text, static_cast<int>(strlen(text))); }

long BioCtrl(BIO* b, int cmd, long num, void* ptr) {
  State* s = StateOf(b);
  switch (cmd) {
    case BIO_C_SET_FD:
      s->fd = *static_cast<int*>(ptr);
      BIO_set_shutdown(b, static_cast<int>(num));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(b)) return -1;
      if (ptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->end - s->start);
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s->start == s->end && BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_data(b, new State());
  BIO_set_init(b, 0);
  return 1;
}

int BioDestroy(BIO* b) {
  delete StateOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "z7 socket");
    if (!m) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO_METHOD* m = Method();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

size_t BufferedInput(BIO* bio) {
  const State* s = StateOf(bio);
  return s ? s->end - s->start : 0;
}

void SetWaits(BIO* bio, Waits waits) {
  if (State* s = StateOf(bio)) s->waits = waits;
}

}  // namespace tls::internal
