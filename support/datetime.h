// Time values with nanoseconds and their text form, the current time, a millisecond count as
// seconds text, thread and process ids, cryptographic random integers and the host version test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/strbuf.h"

// Seconds since 1970-01-01 00:00:00 UTC and nanoseconds below one billion. Plain value.
class PreciseTime {
 public:
  PreciseTime() = default;
  PreciseTime(int64_t seconds, uint32_t nanoseconds)
      : seconds_(seconds), nanoseconds_(nanoseconds) {}

  // The current time.
  [[nodiscard]] static PreciseTime Now();

  // Local time as "YYYY/MM/DD hh:mm:ss nnnnnnnnn" (29 bytes and a NUL); "1970/01/01" alone when the
  // seconds cannot be converted. The text is cut to fit size (kFormatSize or more fits it all).
  static constexpr size_t kFormatSize = 30;
  void Format(char* out, size_t size) const;
  void Format(StrBuf* out) const;

  // True when this time is later: more seconds, or equal seconds and more nanoseconds.
  bool IsAfter(const PreciseTime& other) const {
    return seconds_ > other.seconds_ ||
           (seconds_ == other.seconds_ && nanoseconds_ > other.nanoseconds_);
  }
  void CopyFrom(const PreciseTime& other) { *this = other; }
  int64_t Seconds() const { return seconds_; }
  uint32_t Nanoseconds() const { return nanoseconds_; }
  void Set(int64_t seconds, uint32_t nanoseconds) {
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
  }

  // Seconds plus, and minus, the epoch correction (local conversion of 1970-01-02 without daylight
  // saving against the same calendar time taken from UTC). Both convert the same calendar time, so
  // the correction is 0; the file layer applies these to file times all the same.
  static int64_t ToLocal(int64_t seconds);
  static int64_t FromLocal(int64_t seconds);

  friend bool operator==(const PreciseTime& a, const PreciseTime& b) {
    return a.seconds_ == b.seconds_ && a.nanoseconds_ == b.nanoseconds_;
  }
  friend bool operator!=(const PreciseTime& a, const PreciseTime& b) { return !(a == b); }

 private:
  int64_t seconds_ = 0;
  uint32_t nanoseconds_ = 0;
};

// The current time in whole seconds since 1970.
int64_t CurrentTimeSeconds();

// A millisecond count as seconds text, digits cut rather than rounded: below 1000 ".ddd" (5 gives
// ".005"); below 10000 "d.dd"; below 100000 "dd.d"; from 100000 the whole seconds ("123").
// A negative count gets a '-' before the text of its magnitude.
StrBuf MillisecondsText(int64_t ms);
void MillisecondsText(int64_t ms, StrBuf* out);

// The operating system's ids of the calling thread and of the process.
int CurrentThreadId();
int CurrentProcessId();

// An integer from low to high inclusive, drawn from the kernel's cryptographic generator. A range
// with high below low answers low.
int RandomInRange(int low, int high);

// The high-resolution counter (nanoseconds of the monotonic clock) and its ticks per second.
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Whether the host is Windows 10 or later: never here. Callers use it to pick a Windows-only flag.
bool OsIsWindows10OrLater();
