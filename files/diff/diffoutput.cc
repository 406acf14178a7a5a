// The growing output stream of a diff, a stream over the C library's custom-stream hooks.
#include "files/diff/diffoutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct GrowingOutput {
  int fd = -1;
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  size_t maxSize = 0;
  // The first failed write's error; once set nothing more reaches the file, so it never holds
  // output with a piece missing from its middle.
  int error = 0;
};

bool WriteAll(GrowingOutput* o, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(o->fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      o->error = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Drain(GrowingOutput* o) {
  if (o->error) return false;
  if (!WriteAll(o, o->data, o->used)) return false;
  o->used = 0;
  return true;
}

// Doubles the buffer until n more bytes fit or it reaches its limit. A buffer that cannot grow
// keeps the size it has and becomes the limit: short of memory, the output is written in smaller
// blocks rather than lost.
void Grow(GrowingOutput* o, size_t n) {
  size_t want = o->capacity;
  while (want < o->maxSize && want - o->used < n) want = std::min(want * 2, o->maxSize);
  if (want == o->capacity) return;
  char* p = static_cast<char*>(std::realloc(o->data, want));
  if (!p) {
    o->maxSize = o->capacity;
    return;
  }
  o->data = p;
  o->capacity = want;
}

// The count taken, or 0 with errno set on failure: the C library reads a negative count as a
// huge one.
ssize_t OutputWrite(void* cookie, const char* p, size_t n) {
  auto* o = static_cast<GrowingOutput*>(cookie);
  if (o->error) {
    errno = o->error;
    return 0;
  }
  if (n > o->capacity - o->used) Grow(o, n);
  if (n > o->capacity - o->used) {
    // At the limit: what is held goes out first, then a piece that would fill the buffer on its
    // own goes straight to the file.
    if (!Drain(o)) {
      errno = o->error;
      return 0;
    }
    if (n >= o->capacity) {
      if (!WriteAll(o, p, n)) {
        errno = o->error;
        return 0;
      }
      return static_cast<ssize_t>(n);
    }
  }
  std::memcpy(o->data + o->used, p, n);
  o->used += n;
  return static_cast<ssize_t>(n);
}

int OutputClose(void* cookie) {
  auto* o = static_cast<GrowingOutput*>(cookie);
  int code = Drain(o) ? 0 : o->error;
  if (::close(o->fd) != 0 && !code) code = errno;
  std::free(o->data);
  delete o;
  if (!code) return 0;
  errno = code;
  return -1;
}

}  // namespace

FILE* OpenGrowingOutput(const char* path, size_t initialSize, size_t maxSize) {
  assert(initialSize > 0 && initialSize <= maxSize);
  auto* o = new GrowingOutput;
  o->maxSize = maxSize;
  o->data = static_cast<char*>(std::malloc(initialSize));
  if (!o->data) {
    delete o;
    errno = ENOMEM;
    return nullptr;
  }
  o->capacity = initialSize;
  o->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (o->fd < 0) {
    const int code = errno;
    std::free(o->data);
    delete o;
    errno = code;
    return nullptr;
  }
  FILE* f = fopencookie(o, "wb", {nullptr, OutputWrite, nullptr, OutputClose});
  if (!f) {
    const int code = errno;
    ::close(o->fd);
    std::free(o->data);
    delete o;
    errno = code;
    return nullptr;
  }
  // The C library's own buffer stays in front: the writers hand over lines in pieces of a few
  // bytes, and a call into the hooks for each piece costs more than copying the bytes twice.
  return f;
}
