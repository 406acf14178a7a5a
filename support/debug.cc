// The debug writer: formatting into a thread's sink or straight to standard output, with errno
// kept.
#include "support/debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "support/datetime.h"

namespace {

constinit thread_local DebugSink* t_sink = nullptr;

// The room tried first; most trace lines fit, and a longer text is formatted again at full length.
constexpr uint32_t kFirstRoom = 80;

// Room for the time text, " pid ", the widest int and ": " (a real prefix is under 50 bytes).
constexpr size_t kPrefixRoom = 64;

void AppendFormatted(StrBuf* buf, const char* format, va_list args) {
  uint32_t start = buf->Length();
  va_list again;
  va_copy(again, args);
  char* room = buf->AddSpace(kFirstRoom + 1);
  int n = std::vsnprintf(room, kFirstRoom + 1, format, args);
  if (n < 0) {
    buf->SetLength(start);
  } else if (static_cast<uint32_t>(n) <= kFirstRoom) {
    buf->SetLength(start + static_cast<uint32_t>(n));
  } else {
    buf->SetLength(start);
    room = buf->AddSpace(static_cast<uint32_t>(n) + 1);
    std::vsnprintf(room, static_cast<size_t>(n) + 1, format, again);
    buf->SetLength(start + static_cast<uint32_t>(n));
  }
  va_end(again);
  buf->PutTerminator();
}

}  // namespace

void DebugOut::Printf(const char* format, ...) {
  int saved_errno = errno;
  va_list args;
  va_start(args, format);
  if (DebugSink* sink = t_sink) {
    StrBuf& buf = sink->Buffer();
    AppendFormatted(&buf, format, args);
    if (buf.Length() > 0 && buf.Text()[buf.Length() - 1] == '\n') {
      sink->Emit();
      buf.SetLength(0);
      buf.PutTerminator();
    }
  } else {
    std::vfprintf(stdout, format, args);
  }
  va_end(args);
  errno = saved_errno;
}

void DebugOut::MakePrefix(StrBuf* out) {
  int saved_errno = errno;
  char time_text[PreciseTime::kFormatSize];
  PreciseTime::Now().Format(time_text, sizeof time_text);
  char prefix[kPrefixRoom];
  std::snprintf(prefix, sizeof prefix, "%s pid %d: ", time_text, CurrentThreadId());
  out->Set(prefix);
  errno = saved_errno;
}

void DebugOut::PrintPrefix() {
  StrBuf prefix;
  MakePrefix(&prefix);
  Printf("%s", prefix.Text());
}

DebugSink* DebugOut::SetThreadSink(DebugSink* sink) {
  DebugSink* old = t_sink;
  t_sink = sink;
  return old;
}

DebugSink* DebugOut::ThreadSink() { return t_sink; }
