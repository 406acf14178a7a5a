// Tests of starting a thread that may be refused: the body runs on a thread when one starts, and
// not at all when none can (the system has none, or a test refuses it), so the caller's own
// fallback is the only one to run it; and of the rule at the top of a worker.
#include "support/trythread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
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

// A test grants a number of starts; every one after them is refused like the system's refusal, for
// both kinds of start, until the grant is put back to none.
TEST(TryThreadTest, StartsATestRefusesAreRefusedLikeTheSystemsOwn) {
  std::atomic<int> ran{0};
  ThreadStartFaults::startsLeft = 1;
  std::thread granted;
  EXPECT_TRUE(TryStartThread(&granted, [&] { ran.fetch_add(1); }));
  std::thread refused;
  EXPECT_FALSE(TryStartThread(&refused, [&] { ran.fetch_add(1); }));
  EXPECT_FALSE(refused.joinable());
  EXPECT_FALSE(TryDetachThread([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ThreadStartFaults::startsLeft.load(), 0);
  ThreadStartFaults::startsLeft = -1;
  granted.join();
  EXPECT_EQ(ran.load(), 1);

  std::thread again;
  EXPECT_TRUE(TryStartThread(&again, [&] { ran.fetch_add(1); }));
  again.join();
  EXPECT_EQ(ran.load(), 2);
}

// Whatever the work throws stays on the worker as a false answer; a thread being ended (its
// unwind) passes through, so the thread ends instead of the process aborting, and nothing after
// the work runs on it.
TEST(TryThreadTest, AWorkerCatchesWhatTheWorkThrowsAndLetsAnEndedThreadGo) {
  struct Case {
    const char* name;
    void (*work)();
    bool returns;
    bool answer;
  };
  const Case cases[] = {
      {"returns", [] {}, true, true},
      {"throws an exception", [] { throw std::runtime_error("work"); }, true, false},
      {"runs out of memory", [] { throw std::bad_alloc(); }, true, false},
      {"throws something else", [] { throw 7; }, true, false},
      {"is ended", [] { pthread_exit(nullptr); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool returned = false;
    bool answer = false;
    std::thread worker([&] {
      answer = RunOnWorker(c.work);
      returned = true;
    });
    worker.join();
    EXPECT_EQ(returned, c.returns);
    if (c.returns) {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

}  // namespace
