// The tick count and the stopwatch over it.
#include "support/ticktimer.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<TickSource> tick_source{&SystemTickCount};

// 2^32 milliseconds, as the seconds and microseconds a wrap adds.
constexpr int64_t kWrapSeconds = 4294967;
constexpr int64_t kWrapMicros = 296000;

}  // namespace

uint32_t SystemTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

TickSource SetTickSource(TickSource source) {
  return tick_source.exchange(source ? source : &SystemTickCount);
}

void TickTimer::Read(uint32_t* seconds, uint32_t* micros) {
  uint32_t t = tick_source.load()();
  *seconds = t / 1000;
  *micros = (t % 1000) * 1000;
}

void TickTimer::Start() {
  Read(&startSeconds_, &startMicros_);
  lastSeconds_ = startSeconds_;
  lastMicros_ = startMicros_;
}

int64_t TickTimer::Elapsed() {
  Read(&lastSeconds_, &lastMicros_);
  int64_t seconds = lastSeconds_;
  int64_t micros = lastMicros_;
  // Fewer seconds than at the start mean the count has wrapped once. From 4294966000 to 5000 the
  // seconds come to 5 + 4294967 - 4294966 = 6 and the microseconds to 296000, which makes 6296 ms.
  if (lastSeconds_ < startSeconds_) {
    seconds += kWrapSeconds;
    micros += kWrapMicros;
  }
  // The microsecond difference may be negative: 1900 to 2100 gives 1000 - 800 = 200.
  return (seconds - startSeconds_) * 1000 + (micros - static_cast<int64_t>(startMicros_)) / 1000;
}

void TickTimer::Restart() {
  // No new reading is taken, so time passing between Elapsed and Restart counts towards the next
  // interval.
  startSeconds_ = lastSeconds_;
  startMicros_ = lastMicros_;
}
