// Tests of the look at buffered messages: a walk that the interrupt callback's flush meets in the
// middle still sees every body as it arrived.
#include "net/rpc/rpcpeek.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/testing/rpcpair.h"
#include "net/rpc/testing/rpctestutil.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::BodyValue;
using net::testing::RpcPair;
using net::testing::TestRpc;
using support::testing::ScopedTunable;

const RpcDispatch kTable[] = {
    {"client-Big", &TestRpc::Record},
    {"client-Small", &TestRpc::Record},
    {"client-Reply", &TestRpc::Record},
    {nullptr, nullptr},
};

// The number of a small message, as its "n" carries it: always the same width, so every small
// frame has the same length.
std::string Number(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", i);
  return text;
}

StrPtr View(const std::string& s) { return StrPtr(s.c_str(), static_cast<uint32_t>(s.size())); }

// The client's receive buffer is full of small messages behind a large one, and a reply waits in
// its send buffer, when the interrupt callback runs in the middle of a walk: a flush then would
// move the unread input to the front of the buffer and receive more behind it, under the walk's
// feet. The two steps are ordered by relaxed flags only, which ThreadSanitizer does not take for
// synchronisation: a walk and a flush that do not exclude each other are reported as a race.
TEST(RpcPeekTest, AnInterruptFlushInTheMiddleOfAWalkLeavesItsBodiesWhole) {
  constexpr int kBuffer = 16384;
  ScopedTunable maxWait("net.maxwait", 20);
  ScopedTunable bufferSize("net.rcvbufsize", kBuffer);
  // Without the tidying between messages the buffer stays full until the flush makes room.
  ScopedTunable autotune("net.autotune", 0);
  constexpr int kSmall = 3 * kBuffer / 100;
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start([](TestRpc* s) {
    const std::string big(kBuffer / 2, 'b'), pad(64, 'p');
    s->StoreValue("data", View(big));
    s->Invoke("client-Big");
    for (int i = 0; i < kSmall; ++i) {
      const std::string n = Number(i);
      s->StoreValue("n", View(n));
      s->StoreValue("pad", View(pad));
      s->Invoke("client-Small");
    }
    s->DispatchToEnd();
  })) << pair.error_;

  // Everything the server sends waits on the client's socket, so the first refill fills the buffer.
  const int fd = pair.client_.Transport()->SocketDescriptor();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    if (queued >= 2 * kBuffer) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(queued, 2 * kBuffer);

  std::vector<std::string> walked;
  uint32_t unread = 0;
  pair.client_.actions_["client-Big"] = [&](TestRpc* rpc, Error*) {
    rpc->SetEndFlag();
    // Small: it waits in the send buffer for the next flush.
    rpc->Invoke("client-Reply");
    unread = rpc->Transport()->UnreadInput().Length();
    std::atomic<bool> walking{false}, interrupted{false};
    std::thread interrupter([&] {
      while (!walking.load(std::memory_order_relaxed)) std::this_thread::yield();
      Rpc::OnInterrupt(rpc);
      interrupted.store(true, std::memory_order_relaxed);
    });
    rpc::peek::ForEachBufferedBody(*rpc, [&](const StrPtr& body) {
      StrPtr n;
      walked.push_back(BodyValue(body, "n", &n) ? std::string(n.Text(), n.Length()) : "<none>");
      if (walked.size() == 1) {
        walking.store(true, std::memory_order_relaxed);
        while (!interrupted.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
      return true;
    });
    interrupter.join();
  };
  pair.client_.DispatchToEnd();
  ASSERT_EQ(pair.client_.Funcs().size(), 1u);
  EXPECT_EQ(pair.client_.Funcs()[0], "client-Big");

  // Every whole frame that lay unread when the walk began, in order.
  const size_t frame = RpcTransport::kHeaderSize + std::string("n").size() + 6 + 6 +
                       std::string("pad").size() + 64 + 6 + std::string("func").size() +
                       std::string("client-Small").size() + 6;
  std::vector<std::string> want;
  for (size_t i = 0; i < unread / frame; ++i) want.push_back(Number(static_cast<int>(i)));
  ASSERT_GE(want.size(), 3u);
  EXPECT_EQ(walked, want);
  // The interrupt still ended the connection.
  pair.client_.Disconnect();
  pair.Join();
}

// Without a connection there is nothing to walk.
TEST(RpcPeekTest, AConnectionWithoutATransportHasNoBodies) {
  RpcService service;
  Rpc rpc(&service);
  int calls = 0;
  rpc::peek::ForEachBufferedBody(rpc, [&](const StrPtr&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
}

}  // namespace
