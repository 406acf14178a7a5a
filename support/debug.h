// The one writer every trace line goes through, the per-thread sink it may write to instead of
// standard output, and the time-stamped prefix of the RPC layer's timing lines.
#pragma once

#include "support/strbuf.h"
#include "support/tunables.h"

// A per-thread destination for debug text. DebugOut appends to Buffer(); when the buffer ends with
// a line feed it calls Emit() and then empties the buffer, so Emit always sees whole lines (one or
// more). A sink is used only by the thread it is installed on, so it needs no lock of its own.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  StrBuf& Buffer() { return buffer_; }
  // Takes over the buffered text (the whole of Buffer()); DebugOut clears the buffer afterwards.
  virtual void Emit() = 0;

 private:
  StrBuf buffer_;
};

// Stateless: every operation may be called from any thread. Without a sink, output goes to standard
// output, whose own locking keeps each call's text whole; a line built from several calls may
// interleave with other threads' lines.
class DebugOut {
 public:
  // printf-style. Never changes errno, so a trace between a failing call and the code that reads
  // its error leaves the error alone.
  static void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Replaces the text with "YYYY/MM/DD hh:mm:ss nnnnnnnnn pid T: " (local time with nanoseconds and
  // the calling thread's id, not the process id).
  static void MakePrefix(StrBuf* out);
  // Writes that prefix through Printf.
  static void PrintPrefix();

  // Installs a sink for the calling thread (null for none) and returns the one it replaces. The
  // sink is not owned and must outlive its installation. Nothing in the library installs one.
  static DebugSink* SetThreadSink(DebugSink* sink);
  static DebugSink* ThreadSink();
};

// The gate every trace statement passes first: formatting happens only when the area's effective
// level reaches the statement's threshold.
inline bool DebugOn(DebugArea area, int threshold) {
  return TunableTable::Value(area) >= threshold;
}
