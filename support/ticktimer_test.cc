// Tests of TickTimer over a tick source the test drives, including the 32-bit wrap of the count.
#include "support/ticktimer.h"

#include <gtest/gtest.h>

namespace {

uint32_t fake_ticks = 0;
uint32_t FakeTicks() { return fake_ticks; }

TEST(TickTimerTest, ElapsedAcrossTheWrap) {
  ScopedTickSource source(&FakeTicks);
  struct Row {
    uint32_t start, now;
    int64_t elapsed;
  };
  const Row rows[] = {
      {1000, 1500, 500},
      {0, 0, 0},
      {1999, 2001, 2},
      {1900, 2100, 200},  // microseconds of the later reading are below the start's
      {4294967040u, 16, 272},
      {4294967295u, 0, 1},
      {4294966000u, 5000, 6296},
      {4294967295u, 4294967295u, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.start) + " -> " + std::to_string(r.now));
    TickTimer timer;
    fake_ticks = r.start;
    timer.Start();
    fake_ticks = r.now;
    EXPECT_EQ(timer.Elapsed(), r.elapsed);
  }
}

TEST(TickTimerTest, RestartBeginsAtTheLastReading) {
  ScopedTickSource source(&FakeTicks);
  TickTimer timer;
  fake_ticks = 100;
  timer.Start();
  fake_ticks = 700;
  EXPECT_EQ(timer.Elapsed(), 600);
  fake_ticks = 800;  // a tick later than the reading: Restart must use the reading, not now
  timer.Restart();
  fake_ticks = 900;
  EXPECT_EQ(timer.Elapsed(), 200);

  // Restart after a reading taken across the wrap, then measure on from there.
  fake_ticks = 4294967000u;
  timer.Start();
  fake_ticks = 300;
  EXPECT_EQ(timer.Elapsed(), 596);
  timer.Restart();
  fake_ticks = 1300;
  EXPECT_EQ(timer.Elapsed(), 1000);
}

TEST(TickTimerTest, SetTickSourceReturnsThePreviousOne) {
  TickSource before = SetTickSource(&FakeTicks);
  EXPECT_EQ(before, &SystemTickCount);
  EXPECT_EQ(SetTickSource(nullptr), &FakeTicks);
  EXPECT_EQ(SetTickSource(before), &SystemTickCount);
  {
    ScopedTickSource scoped(&FakeTicks);
    EXPECT_EQ(SetTickSource(&FakeTicks), &FakeTicks);
  }
  EXPECT_EQ(SetTickSource(before), before);
}

}  // namespace
