// Tests of the time values and their text forms under fixed time zones, the millisecond text, ids
// and the random range.
#include "support/datetime.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace {

// Sets TZ for the test and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied into a string, because the setenv below may overwrite or free the storage getenv
    // returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so tzset makes the new zone take effect; the
    // destructor calls it for the same reason.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Keeps an unset TZ apart from one set to an empty string, since the two can select different
  // zones.
  bool had_ = false;
  std::string old_;
};

TEST(MillisecondsTextTest, CutsToThreeSignificantDigits) {
  struct Row {
    int64_t ms;
    const char* text;
  };
  // The rows sit on both sides of the limits 1000, 10000 and 100000, where the layout changes.
  // 1999 shows the cut: 1999 % 1000 / 10 is 99, so the text is "1.99" and not "2.00". The minimum
  // int64_t has no positive counterpart, so its magnitude is taken in unsigned arithmetic.
  const Row rows[] = {
      {0, ".000"},      {5, ".005"},
      {999, ".999"},    {1000, "1.00"},
      {1234, "1.23"},   {1999, "1.99"},
      {9999, "9.99"},   {10000, "10.0"},
      {12345, "12.3"},  {99999, "99.9"},
      {100000, "100"},  {123456, "123"},
      {-1234, "-1.23"}, {std::numeric_limits<int64_t>::min(), "-9223372036854775"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(MillisecondsText(r.ms), r.text);
  }
  StrBuf reused("old text");
  // 42 also proves that the output form clears the buffer before it appends.
  MillisecondsText(42, &reused);
  EXPECT_EQ(reused, ".042");
}

TEST(PreciseTimeTest, IsAfterComparesSecondsThenNanoseconds) {
  struct Row {
    PreciseTime a, b;
    bool after;
  };
  // The first two rows would fail if nanoseconds were weighed before seconds; the equal pair pins
  // the comparison as strict.
  const Row rows[] = {
      {{10, 0}, {9, 999999999}, true}, {{9, 999999999}, {10, 0}, false}, {{10, 6}, {10, 5}, true},
      {{10, 5}, {10, 6}, false},       {{10, 5}, {10, 5}, false},        {{-1, 0}, {-2, 0}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.a.Seconds()) + "." + std::to_string(r.a.Nanoseconds()) + " vs " +
                 std::to_string(r.b.Seconds()) + "." + std::to_string(r.b.Nanoseconds()));
    EXPECT_EQ(r.a.IsAfter(r.b), r.after);
  }
  PreciseTime copy;
  copy.CopyFrom(PreciseTime(7, 8));
  EXPECT_EQ(copy, PreciseTime(7, 8));
  EXPECT_EQ(copy.Nanoseconds(), 8u);
}

TEST(PreciseTimeTest, FormatsLocalTime) {
  struct Row {
    const char* tz;
    PreciseTime time;
    const char* text;
  };
  // In TZ strings a positive offset lies west of Greenwich: EST5 turns 22:13:20 into 17:13:20,
  // while JST-9 adds nine hours and passes midnight into the 15th.
  const Row rows[] = {
      {"UTC0", {0, 5}, "1970/01/01 00:00:00 000000005"},
      {"UTC0", {1700000000, 123456789}, "2023/11/14 22:13:20 123456789"},
      {"EST5", {1700000000, 0}, "2023/11/14 17:13:20 000000000"},
      {"JST-9", {1700000000, 999999999}, "2023/11/15 07:13:20 999999999"},
      {"UTC0", {-1, 0}, "1969/12/31 23:59:59 000000000"},
      {"UTC0", {std::numeric_limits<int64_t>::max(), 0}, "1970/01/01"},  // cannot be converted
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tz) + " " + r.text);
    // Built anew for each row, so the previous zone is back before the next row starts.
    ScopedTimeZone zone(r.tz);
    char text[PreciseTime::kFormatSize];
    r.time.Format(text, sizeof text);
    EXPECT_STREQ(text, r.text);
    StrBuf buf;
    r.time.Format(&buf);
    EXPECT_EQ(buf, r.text);
  }
  ScopedTimeZone zone("UTC0");
  // Ten characters of date and the NUL; the rest of the text is cut off.
  char small[11];
  PreciseTime(1700000000, 0).Format(small, sizeof small);
  EXPECT_STREQ(small, "2023/11/14");
}

TEST(PreciseTimeTest, NowAgreesWithTheSystemClock) {
  // The two readings can bracket Now because all three use the same clock, provided it is not set
  // back in between.
  int64_t before = CurrentTimeSeconds();
  PreciseTime now = PreciseTime::Now();
  int64_t after = CurrentTimeSeconds();
  EXPECT_GE(now.Seconds(), before);
  EXPECT_LE(now.Seconds(), after);
  EXPECT_LT(now.Nanoseconds(), 1000000000u);
  // The epoch correction converts the same calendar time twice, so it is 0 in every zone.
  ScopedTimeZone zone("EST5EDT");
  EXPECT_EQ(PreciseTime::ToLocal(1700000000), 1700000000);
  EXPECT_EQ(PreciseTime::FromLocal(1700000000), 1700000000);
}

TEST(RandomInRangeTest, StaysInsideTheRangeAndReachesBothEnds) {
  std::set<int> seen;
  // With 20000 even draws from 100 values, the chance of missing a given end is about 0.99^20000,
  // below 10^-87.
  for (int i = 0; i < 20000; ++i) {
    int v = RandomInRange(1, 100);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 100);
    seen.insert(v);
  }
  EXPECT_TRUE(seen.count(1));
  EXPECT_TRUE(seen.count(100));
  EXPECT_EQ(RandomInRange(5, 5), 5);
  // A reversed range returns low before anything is drawn.
  EXPECT_EQ(RandomInRange(7, 3), 7);
  for (int i = 0; i < 100; ++i) {
    int v = RandomInRange(-3, -1);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, -1);
  }
  // The span is computed without int overflow at the edges of the int range.
  for (int i = 0; i < 100; ++i) {
    // Only the lower bound needs a check here, as no int exceeds INT_MAX; the range at INT_MIN
    // mirrors this.
    int v = RandomInRange(INT_MAX - 1, INT_MAX);
    ASSERT_GE(v, INT_MAX - 1);
    int w = RandomInRange(INT_MIN, INT_MIN + 1);
    ASSERT_LE(w, INT_MIN + 1);
  }
}

TEST(HostFactsTest, IdsAndCounters) {
  EXPECT_EQ(CurrentProcessId(), static_cast<int>(getpid()));
  int main_thread = CurrentThreadId();
  int other_thread = 0;
  std::thread t([&] { other_thread = CurrentThreadId(); });
  // The join must come before other_thread is read, or the two threads would race on it.
  t.join();
  EXPECT_NE(other_thread, 0);
  EXPECT_NE(other_thread, main_thread);
  int64_t a = PerformanceCounter();
  int64_t b = PerformanceCounter();
  // Equal readings are allowed, since two calls may fall on the same tick.
  EXPECT_LE(a, b);
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
  EXPECT_FALSE(OsIsWindows10OrLater());
}

}  // namespace
