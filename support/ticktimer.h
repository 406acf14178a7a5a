// TickTimer: a millisecond stopwatch over the 32-bit millisecond tick count, correct across one
// wrap of the count; the tick source can be replaced so the wrap can be exercised.
#pragma once

#include <cstdint>

// Milliseconds since some fixed point (boot), truncated to 32 bits, so it wraps after ~49.7 days.
using TickSource = uint32_t (*)();

// The process-wide tick source every TickTimer reads; the default is the monotonic clock.
uint32_t SystemTickCount();
// Installs a tick source (null puts the default back) and returns the previous one. For tests; not
// meant to be changed while timers run on other threads.
TickSource SetTickSource(TickSource source);

// Installs a tick source for its lifetime.
class ScopedTickSource {
 public:
  explicit ScopedTickSource(TickSource source) : saved_(SetTickSource(source)) {}
  ~ScopedTickSource() { SetTickSource(saved_); }
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;

 private:
  TickSource saved_;
};

// Belongs to one thread. Readings are kept as seconds and microseconds of the tick count.
class TickTimer {
 public:
  TickTimer() = default;

  // start := now.
  void Start();
  // Milliseconds since the start; keeps now as the last reading. A reading below the start is taken
  // as one wrap of the 32-bit count.
  int64_t Elapsed();
  // start := the last reading taken by Elapsed.
  void Restart();

 private:
  // One reading of the tick source, as seconds and microseconds.
  static void Read(uint32_t* seconds, uint32_t* micros);

  uint32_t startSeconds_ = 0;
  uint32_t startMicros_ = 0;
  uint32_t lastSeconds_ = 0;
  uint32_t lastMicros_ = 0;
};
