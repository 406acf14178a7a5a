// Tests of starting a thread that may be refused: the body runs on a thread when one starts, and
// not at all when none can, so the caller's own fallback is the only one to run it.
#include "support/trythread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/testing/address_limit.h"

namespace {

TEST(TryThreadTest, RunsTheBodyOnAThreadOfItsOwn) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread joined;
  ASSERT_TRUE(TryStartThread(&joined, [&] { ranOn = std::this_thread::get_id(); }));
  ASSERT_TRUE(joined.joinable());
  joined.join();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, caller);

  std::promise<std::thread::id> detachedOn;
  std::future<std::thread::id> answer = detachedOn.get_future();
  ASSERT_TRUE(TryDetachThread([&] { detachedOn.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(answer.get(), caller);
}

// With too little address space left for a thread's stack, both answer false and neither runs the
// body, so the caller's fallback runs it exactly once. The check runs in a fresh process: one that
// ran threads before keeps their stacks for reuse, and a thread would start on one of those.
TEST(TryThreadTest, AnswersFalseAndRunsNothingWhenNoThreadCanStart) {
  if (support::testing::kSanitized) {
    GTEST_SKIP() << "a sanitizer's allocator does not run under an address limit";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto refused = [] {
    std::atomic<int> ran{0};
    std::thread thread;
    if (!support::testing::LimitAddressSpace(size_t{256} << 10)) _exit(2);
    const bool started = TryStartThread(&thread, [&] { ran.fetch_add(1); });
    const bool detached = TryDetachThread([&] { ran.fetch_add(1); });
    if (started || detached) _exit(3);
    if (thread.joinable()) _exit(4);
    _exit(ran.load() == 0 ? 0 : 5);
  };
  EXPECT_EXIT(refused(), testing::ExitedWithCode(0), "");
}

}  // namespace
