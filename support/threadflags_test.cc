// Tests of the per-thread flags: each thread starts at 0 and sees only its own value.
#include "support/threadflags.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadFlagsTest, NullSyncIsPerThreadAndStartsAtZero) {
  SetThreadNullSync(1);
  ASSERT_EQ(GetThreadNullSync(), 1);

  int seenAtStart = -1;
  int seenAfterSet = -1;
  std::thread other([&] {
    seenAtStart = GetThreadNullSync();
    SetThreadNullSync(7);
    seenAfterSet = GetThreadNullSync();
  });
  other.join();
  EXPECT_EQ(seenAtStart, 0);
  EXPECT_EQ(seenAfterSet, 7);
  // The other thread's set left this thread's flag alone.
  EXPECT_EQ(GetThreadNullSync(), 1);

  SetThreadNullSync(0);
  EXPECT_EQ(GetThreadNullSync(), 0);
}

}  // namespace
