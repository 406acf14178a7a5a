// Time values, their local text form and the small host facts about time, ids and randomness.
#include "support/datetime.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

int64_t ComputeEpochCorrection() {
  tm local_day{};
  local_day.tm_year = 70;
  local_day.tm_mon = 0;
  local_day.tm_mday = 2;
  local_day.tm_isdst = 0;
  time_t from_local = mktime(&local_day);
  time_t second_day = 86400;
  tm utc_day{};
  if (!gmtime_r(&second_day, &utc_day)) return 0;
  time_t from_utc = mktime(&utc_day);
  if (from_local == static_cast<time_t>(-1) || from_utc == static_cast<time_t>(-1)) return 0;
  return static_cast<int64_t>(from_local) - static_cast<int64_t>(from_utc);
}

// Computed once; a racing first use computes the same value.
int64_t EpochCorrection() {
  static const int64_t correction = ComputeEpochCorrection();
  return correction;
}

// Fills the buffer from the kernel's generator; false only when no source at all could be read.
bool ReadRandomBytes(void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == size) return true;
  // Old kernels without getrandom: the device gives the same generator.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
  return done == size;
}

}  // namespace

PreciseTime PreciseTime::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return PreciseTime(static_cast<int64_t>(ts.tv_sec) + EpochCorrection(),
                     static_cast<uint32_t>(ts.tv_nsec));
}

void PreciseTime::Format(char* out, size_t size) const {
  if (size == 0) return;
  time_t t = static_cast<time_t>(seconds_);
  tm local{};
  if (static_cast<int64_t>(t) != seconds_ || !localtime_r(&t, &local)) {
    std::snprintf(out, size, "%s", "1970/01/01");
    return;
  }
  // long long so a far-off year cannot overflow the sum.
  long long year = static_cast<long long>(local.tm_year) + 1900;
  std::snprintf(out, size, "%04lld/%02d/%02d %02d:%02d:%02d %09u", year, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<unsigned>(nanoseconds_));
}

void PreciseTime::Format(StrBuf* out) const {
  char text[64];
  Format(text, sizeof text);
  out->Set(text);
}

int64_t PreciseTime::ToLocal(int64_t seconds) { return seconds + EpochCorrection(); }
int64_t PreciseTime::FromLocal(int64_t seconds) { return seconds - EpochCorrection(); }

// Read from the clock PreciseTime::Now uses: time() follows a coarser one that can still show the
// previous second for a moment after the precise clock has passed it.
int64_t CurrentTimeSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void MillisecondsText(int64_t ms, StrBuf* out) {
  out->Clear();
  uint64_t m = static_cast<uint64_t>(ms);
  if (ms < 0) {
    out->AppendChar('-');
    m = 0 - m;
  }
  char text[32];
  if (m < 1000) {
    std::snprintf(text, sizeof text, ".%03u", static_cast<unsigned>(m));
  } else if (m < 10000) {
    std::snprintf(text, sizeof text, "%u.%02u", static_cast<unsigned>(m / 1000),
                  static_cast<unsigned>(m % 1000 / 10));
  } else if (m < 100000) {
    std::snprintf(text, sizeof text, "%u.%u", static_cast<unsigned>(m / 1000),
                  static_cast<unsigned>(m % 1000 / 100));
  } else {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(m / 1000));
  }
  out->AppendCString(text);
}

StrBuf MillisecondsText(int64_t ms) {
  StrBuf text;
  MillisecondsText(ms, &text);
  return text;
}

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }
int CurrentProcessId() { return static_cast<int>(getpid()); }

int RandomInRange(int low, int high) {
  if (high <= low) return low;
  uint32_t r = 0;
  if (!ReadRandomBytes(&r, sizeof r)) {
    // No kernel source readable at all (no getrandom, no /dev/urandom): the library's device is the
    // last resort.
    std::random_device device;
    r = static_cast<uint32_t>(device());
  }
  int64_t span = static_cast<int64_t>(high) - low + 1;
  return static_cast<int>(low + static_cast<int64_t>(r / 4) % span);
}

int64_t PerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PerformanceFrequency() { return 1000000000; }

bool OsIsWindows10OrLater() { return false; }
