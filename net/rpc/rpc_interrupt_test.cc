// Tests of the interrupt callback's flush, run on a thread of its own, against the owning thread's
// looks at the receive buffer between messages: every such look is ordered with the flush by the
// connection's stream lock. ThreadSanitizer reports one that is not.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/testing/rpcpair.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::RpcPair;
using net::testing::TestRpc;
using support::testing::ScopedTunable;

const RpcDispatch kTable[] = {
    {"client-A", &TestRpc::Record},
    {"client-B", &TestRpc::Record},
    {"client-Reply", &TestRpc::Record},
    {nullptr, nullptr},
};

// The interrupt callback, run on a thread of its own while the owning thread waits for it to
// finish. The two are ordered by relaxed flags only, which ThreadSanitizer does not take for
// synchronisation: what the owning thread reads of the stream afterwards without the stream lock
// is reported as a race with the flush.
class Interrupter {
 public:
  void Run(Rpc* rpc) {
    thread_ = std::thread([this, rpc] {
      Rpc::OnInterrupt(rpc);
      done_.store(true, std::memory_order_relaxed);
    });
    while (!done_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  ~Interrupter() { Join(); }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The server's opening message, A and B lie whole in the client's socket before it reads, so the
// first read takes all three and B is the last message in the receive buffer. A's handler leaves a
// reply in the send buffer; the interrupt comes after B is read, its flush sends the reply and,
// with every byte read, moves the empty input to the front of the buffer. Rows: the interrupt
// before B's handler, where the receive decides whether the replies may wait for more; or in B's
// handler under flow control, where the dispatch then decides whether to receive again.
TEST(RpcInterruptTest, AFlushBetweenMessagesIsOrderedWithTheLooksAtTheInput) {
  // Without the tidying between messages the read input stays where it is until the flush.
  ScopedTunable autotune("net.autotune", 0);
  ScopedTunable maxWait("net.maxwait", 20);
  const struct Row {
    const char* where;
    bool flowControl;
  } rows[] = {
      {"before the handler", false},
      {"in a handler under flow control", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    RpcPair pair(kTable, kTable);
    ASSERT_TRUE(pair.Start(net::testing::InvokeThenServe({"client-A", "client-B"}))) << pair.error_;

    // B's function closes the last frame.
    const int fd = pair.client_.Transport()->SocketDescriptor();
    const std::string last = std::string("client-B") + '\0';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
      char peeked[4096];
      const ssize_t n = ::recv(fd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
      arrived = n >= static_cast<ssize_t>(last.size()) &&
                std::memcmp(peeked + n - last.size(), last.data(), last.size()) == 0;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(arrived);

    Interrupter interrupter;
    bool flowDispatched = false;
    pair.client_.actions_["client-A"] = [&](TestRpc* rpc, Error*) {
      if (!row.flowControl) {
        // Small: it waits in the send buffer.
        rpc->Invoke("client-Reply");
        return;
      }
      // The peer asked for flow control and more is outstanding than the high mark allows: the
      // dispatch below receives while input is buffered or a receive may wait.
      rpc->reverseOutstanding_ = 1;
      rpc->outstanding_ = 1 << 20;
      rpc->forwardCount_ = 0;
      rpc->InvokeWithFlowControl("client-Reply");
      flowDispatched = true;
    };
    pair.client_.beforeHandler_ = [&](TestRpc* rpc, const std::string& function) {
      if (!row.flowControl && function == "client-B") interrupter.Run(rpc);
    };
    pair.client_.actions_["client-B"] = [&](TestRpc* rpc, Error*) {
      if (row.flowControl)
        interrupter.Run(rpc);
      else
        rpc->SetEndFlag();
    };
    pair.client_.DispatchToEnd();
    interrupter.Join();

    EXPECT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-A", "client-B"}));
    EXPECT_EQ(flowDispatched, row.flowControl);
    // The flush delivered the reply before the shutdown ended the connection.
    pair.Join();
    EXPECT_EQ(pair.server_.Funcs(), (std::vector<std::string>{"client-Reply"}));
    pair.client_.Disconnect();
  }
}

}  // namespace
