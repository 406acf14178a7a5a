// Tests of the parallel transfer ("client-ReceiveFiles", ThreadedTransfer) against the scripted
// test server's "transfer" scenario: the serving command asks for extra connections, each of which
// runs "transmit", reports what it was opened with and writes its share of the files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/api/clientapi.h"
#include "client/services/threadedtransfer.h"
#include "client/testing/transfer_fixture.h"
#include "net/testing/nettestutil.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/keepalive.h"
#include "support/strarray.h"
#include "support/testing/scoped_tunable.h"

namespace {

namespace fs = std::filesystem;
using client::testing::ReadFile;
using client::testing::RecordingUser;
using client::testing::ScriptedServer;
using client::testing::TransferTest;
using platform::testing::ScopedEnv;
using support::testing::ScopedTunable;

// Records like RecordingUser and notes whether two calls were ever inside it at once.
class OverlapCheckingUser : public RecordingUser {
 public:
  void OutputInfo(char level, const char* text) override {
    if (inside_.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    RecordingUser::OutputInfo(level, text);
    inside_.fetch_sub(1);
  }
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> inside_{0};
};

// A threaded transfer whose second task's thread cannot start; counts its transfers.
class SecondStartFails : public ThreadedTransfer {
 public:
  int Transfer(ClientApi* api, ClientUser* user, const char* command, StrArray* arguments,
               StrDict* variables, int threads, Error* e) override {
    ++transfers;
    return ThreadedTransfer::Transfer(api, user, command, arguments, variables, threads, e);
  }
  int transfers = 0;

 protected:
  bool StartThread(int index, std::function<void()> body, std::thread* thread) override {
    if (index == 1) return false;
    return ThreadedTransfer::StartThread(index, std::move(body), thread);
  }
};

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The server's lines "transmit args=..." so far: each is a transmit whose command runs.
int TransmitsRunning(const std::string& transcript) {
  int n = 0;
  for (const auto& r : client::testing::ReadTranscript(transcript))
    if (r.dir == "S" && r.func == "client-OutputInfo" &&
        r.Get("data").rfind("transmit args=", 0) == 0)
      ++n;
  return n;
}

class ParallelTest : public TransferTest {
 protected:
  // Three connections' worth of files: two each.
  std::string Files() {
    std::string out = "[";
    for (int t = 0; t < 3; ++t) {
      out += t ? ",[" : "[";
      for (int f = 0; f < 2; ++f) {
        const std::string name = "t" + std::to_string(t) + "f" + std::to_string(f);
        out += (f ? "," : "") + std::string(R"({"path":"$WS/)") + name + R"(","data":")" + name +
               R"( content\n"})";
      }
      out += "]";
    }
    return out + "]";
  }
  std::vector<std::string> Parallel(const std::string& vars, RecordingUser* user,
                                    const std::string& extra = "", int sessions = 4,
                                    int* errors = nullptr,
                                    const std::function<void(ClientApi*)>& setup = nullptr) {
    return RunTransfer("parallel", R"([{"vars":)" + vars + R"(,"files":)" + Files() + extra + "}]",
                       user, {{"--sessions", std::to_string(sessions)}, setup, errors});
  }
};

TEST_F(ParallelTest, EachConnectionRunsTransmitWithTheRequestAndTheParentsIdentity) {
  OverlapCheckingUser user;
  int errors = -1;
  const auto lines = Parallel(
      R"([["token","T1"],["peer","3"],["blockCount","8"],["scanSize","100"],["clientSend",""],)"
      R"(["doPublish",""],["proxyload",""],["proxyverbose",""],["app","myapp"]])",
      &user, "", 4, &errors, [](ClientApi* api) {
        api->SetUser("bob");
        api->SetClient("ws1");
      });
  EXPECT_EQ(Count(lines,
                  "info: transmit args=-tT1,-b8,-s100,-r,-p user=bob client=ws1 "
                  "password=- app=myapp proxyload= proxyverbose= api=99999 "
                  "enableStreams= tag="),
            3)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, "info: wrote "), 6);
  EXPECT_EQ(lines.back(), "info: receive: no reply transmits=3");
  EXPECT_FALSE(user.overlapped.load());
  EXPECT_EQ(errors, 0);
  for (int t = 0; t < 3; ++t)
    for (int f = 0; f < 2; ++f) {
      const std::string name = "t" + std::to_string(t) + "f" + std::to_string(f);
      EXPECT_EQ(ReadFile(Path("ws/" + name)), name + " content\n");
    }
}

TEST_F(ParallelTest, AnyFailedTaskMeansOneErrorAndOneConfirm) {
  {
    SCOPED_TRACE("one connection's command fails");
    RecordingUser user;
    int errors = -1;
    const auto lines =
        Parallel(R"([["token","T3"],["peer","3"]])", &user, R"(,"mode":"fail")", 4, &errors);
    EXPECT_EQ(lines.back(), "info: receive: dm-ReceiveFilesFailed transmits=3")
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "message: transmit failed"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(errors, 1);
  }
  {
    SCOPED_TRACE("a thread that cannot start, in an attached transfer");
    RecordingUser user;
    auto* attached = new SecondStartFails;
    user.AttachTransfer(attached);
    int errors = -1;
    const auto lines = Parallel(R"([["token","T4"],["peer","3"]])", &user, "", 3, &errors);
    EXPECT_EQ(lines.back(), "info: receive: dm-ReceiveFilesFailed transmits=2")
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "error: Parallel transfer task 2 could not be started."), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(errors, 1);
    // Used, and still the user's.
    EXPECT_EQ(attached->transfers, 1);
    EXPECT_EQ(user.AttachedTransfer(), attached);
  }
}

TEST_F(ParallelTest, ThePeerCountIsReadStrictlyAndCapped) {
  struct Row {
    const char* peer;
    int cap;
    int transmits;
  };
  const Row rows[] = {{"0", 100, 0},  {"-2", 100, 0}, {"x3", 100, 0},
                      {"3x", 100, 0}, {"5", 2, 2},    {"99999999999", 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.peer);
    ScopedTunable cap("net.parallel.peers.max", r.cap);
    RecordingUser user;
    const auto lines = Parallel(std::string(R"([["token","T5"],["peer",")") + r.peer + "\"]]",
                                &user, "", 1 + r.transmits);
    EXPECT_EQ(lines.back(), "info: receive: no reply transmits=" + std::to_string(r.transmits))
        << ::testing::PrintToString(lines);
  }
}

TEST_F(ParallelTest, InterruptEndsAHungTransferAndALaterOneStillRuns) {
  // Raises SIGINT once both extra connections hold their commands; only while interrupts are
  // blocked, so the test process itself is never ended by it.
  std::atomic<bool> stop{false};
  std::atomic<bool> raised{false};
  std::chrono::steady_clock::time_point raisedAt;
  std::thread interrupter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      if (TransmitsRunning(transcript_) == 2 && InterruptDispatcher::BlockCount() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (InterruptDispatcher::BlockCount() > 0) {
          raisedAt = std::chrono::steady_clock::now();
          ::kill(::getpid(), SIGINT);
          raised = true;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RecordingUser user;
  auto lines =
      Parallel(R"([["token","T6"],["peer","2"]])", &user, R"(,"mode":"hang","ack_after":true)", 3);
  stop = true;
  interrupter.join();
  ASSERT_TRUE(raised.load());
  // The server would hold the transmits for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - raisedAt, std::chrono::seconds(10));
  EXPECT_EQ(Count(lines, "info: receive: dm-ReceiveFilesFailed transmits=2"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "info: after: dm-Acked");
  EXPECT_FALSE(InterruptDispatcher::InterruptPending());

  RecordingUser later;
  lines = Parallel(R"([["token","T7"],["peer","2"]])", &later, "", 3);
  EXPECT_EQ(lines.back(), "info: receive: no reply transmits=2") << ::testing::PrintToString(lines);
}

// The console defaults of a task read the variables and settings of the task's own connection: each
// of three connections diffs its own workspace file while all three run their commands, and the
// diff program gets the name that connection sent with that file.
TEST_F(ParallelTest, EachTaskReadsTheVariablesOfItsOwnConnection) {
  const std::string tools = platform::testing::SourceDir() + "/testserver/faketools";
  const std::string log = Path("tools.log");
  const char* path = std::getenv("PATH");
  ScopedEnv searchPath("PATH", tools + ":" + (path ? path : ""));
  ScopedEnv toolLog("FAKETOOL_LOG", log);
  ScopedEnv diff("Z7DIFF", "z7diff %leftName% %rightPath%");
  std::string shares = "[";
  for (int t = 0; t < 3; ++t) {
    const std::string name = "w" + std::to_string(t);
    client::testing::WriteFile(Path("ws/" + name), "workspace " + name + "\n", 0644, 0);
    shares += std::string(t ? "," : "") + R"([{"path":"$WS/)" + name + R"(","data":"server\n",)" +
              R"("name":"left-)" + name + R"("}])";
  }
  shares += "]";
  RecordingUser user;
  int errors = -1;
  const auto lines = RunTransfer(
      "parallel",
      R"([{"vars":[["token","T8"],["peer","3"]],"mode":"diff","files":)" + shares + "}]", &user,
      {{"--sessions", "4"}, nullptr, &errors});
  EXPECT_EQ(Count(lines, "info: diffed left-w"), 3) << ::testing::PrintToString(lines);
  EXPECT_EQ(errors, 0) << ::testing::PrintToString(lines);

  std::vector<std::string> seen;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);
    const auto& args = record["args"];
    ASSERT_EQ(args.size(), 2u) << line;
    seen.push_back(args[0].get<std::string>() + " " +
                   fs::path(args[1].get<std::string>()).filename().string());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"left-w0 w0", "left-w1 w1", "left-w2 w2"}));
}

// A keep-alive that answers 0 once, at its first question after a number of transmits run, and
// notes every thread it was asked on and when it answered 0.
class StopsOnceTransmitsRun : public KeepAlive {
 public:
  StopsOnceTransmitsRun(std::string transcript, int transmits)
      : transcript_(std::move(transcript)), transmits_(transmits) {}
  int ShouldContinue() override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.insert(std::this_thread::get_id());
    if (answered_ || TransmitsRunning(transcript_) < transmits_) return 1;
    answered_ = true;
    stoppedAt_ = std::chrono::steady_clock::now();
    return 0;
  }
  int PollPeriod() override { return 50; }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  // When it answered 0; nullopt when it never did.
  std::optional<std::chrono::steady_clock::time_point> StoppedAt() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!answered_) return std::nullopt;
    return stoppedAt_;
  }

 private:
  std::string transcript_;
  int transmits_;
  std::mutex mu_;
  std::set<std::thread::id> threads_;
  bool answered_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
};

// The invoking command's keep-alive is asked on the thread that owns its connection, also while the
// tasks run, and its stop ends every task, however long the server would hold them (30 s).
TEST_F(ParallelTest, TheInvokingKeepAliveIsAskedOnItsThreadAndStopsEveryTask) {
  StopsOnceTransmitsRun keepAlive(transcript_, 2);
  RecordingUser user;
  const auto lines = Parallel(R"([["token","T9"],["peer","2"]])", &user, R"(,"mode":"hang")", 3,
                              nullptr, [&](ClientApi* api) { api->SetKeepAlive(&keepAlive); });
  const auto stoppedAt = keepAlive.StoppedAt();
  ASSERT_TRUE(stoppedAt.has_value()) << ::testing::PrintToString(lines);
  EXPECT_LT(std::chrono::steady_clock::now() - *stoppedAt, std::chrono::seconds(10));
  EXPECT_EQ(Count(lines, "info: receive: dm-ReceiveFilesFailed transmits=2"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(keepAlive.Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

// A TLS server that takes connections and never answers a handshake: its listening queue holds
// them, nothing reads them.
class SilentTlsServer {
 public:
  SilentTlsServer() {
    sockaddr_in a{};
    fd_ = net::testing::ListenSocketOnLoopback(16, &a);
    listening_ = fd_ >= 0;
    address_ = "ssl:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentTlsServer() { close(fd_); }
  SilentTlsServer(const SilentTlsServer&) = delete;
  SilentTlsServer& operator=(const SilentTlsServer&) = delete;
  bool Listening() const { return listening_; }
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  bool listening_ = false;
  std::string address_;
};

// Extra connections whose handshakes the server never answers: the invoking command's stop ends
// every set-up within about a poll period, each task failing with the receive's message, instead
// of each one waiting out ssl.client.timeout after the one before.
TEST_F(ParallelTest, AStopEndsEveryExtraConnectionStillInItsHandshake) {
  ScopedTunable handshakeTimeout("ssl.client.timeout", 4);
  SilentTlsServer server;
  ASSERT_TRUE(server.Listening());
  ClientApi api;
  api.SetPort(server.Address().c_str());
  // Asked every 50 ms on this thread; the fifth question says stop.
  net::testing::CountingKeepAlive stop(4, 50);
  api.SetKeepAlive(&stop);
  RecordingUser user;
  ThreadedTransfer transfer;
  StrArray arguments;
  Error e;
  EXPECT_EQ(transfer.Transfer(&api, &user, "transmit", &arguments, nullptr, 3, &e), 3);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(stop.Calls(), 5);
  EXPECT_EQ(user.lines, std::vector<std::string>(3, "error: TCP receive interrupted by client."));
}

// Ends the calling thread when it reports the line, as an interpreter ends a thread that asks for
// its lock while it finalizes (pthread_exit unwinds the stack as abi::__forced_unwind).
class EndsThreadAt : public RecordingUser {
 public:
  explicit EndsThreadAt(std::string line) : line_(std::move(line)) {}
  void OutputInfo(char level, const char* text) override {
    if (line_ == text) pthread_exit(nullptr);
    RecordingUser::OutputInfo(level, text);
  }

 private:
  std::string line_;
};

// A task whose thread is ended under it lets the unwind pass: the process goes on and the task
// counts as failed.
TEST_F(ParallelTest, ATaskWhoseThreadIsEndedCountsAsFailed) {
  EndsThreadAt user("wrote t0f1 ok");
  int errors = -1;
  const auto lines = Parallel(R"([["token","T10"],["peer","3"]])", &user, "", 4, &errors);
  // The ended task's connection is closed without its final exchange, which may keep the failure
  // from reaching the server in the time it waits for it: the count of the invoking command tells.
  EXPECT_EQ(Count(lines, "info: wrote "), 5) << ::testing::PrintToString(lines);
  EXPECT_EQ(errors, 1);
}

// Counts the tasks that run, however each one ends.
class CountsRunningTasks : public ThreadedTransfer {
 public:
  std::atomic<int> started{0};
  std::atomic<int> running{0};

 protected:
  bool StartThread(int index, std::function<void()> body, std::thread* thread) override {
    auto counted = [this, body = std::move(body)] {
      struct Ends {
        std::atomic<int>* running;
        ~Ends() { --*running; }
      };
      ++running;
      ++started;
      Ends ends{&running};
      body();
    };
    return ThreadedTransfer::StartThread(index, std::move(counted), thread);
  }
};

// Ends the thread that asks once every task runs, as an interpreter ends a thread that asks for its
// lock while it finalizes.
class EndsTheAskingThread : public KeepAlive {
 public:
  EndsTheAskingThread(const CountsRunningTasks* tasks, int count) : tasks_(tasks), count_(count) {}
  int ShouldContinue() override {
    if (tasks_->started.load() < count_) return 1;
    ended = true;
    pthread_exit(nullptr);
  }
  int PollPeriod() override { return 20; }
  std::atomic<bool> ended{false};

 private:
  const CountsRunningTasks* tasks_;
  int count_;
};

// The invoking command's thread ended while it waits for the tasks (no catch sees that unwind):
// the tasks, which use what the waiting frame holds, are stopped and joined before it goes.
TEST_F(ParallelTest, AWaitingThreadEndedUnderTheTransferStopsAndJoinsTheTasksFirst) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "transfer", "--sessions", "3"}));
  RecordingUser user;
  auto* tasks = new CountsRunningTasks;
  user.AttachTransfer(tasks);
  EndsTheAskingThread keepAlive(tasks, 2);
  const std::string steps = Expand(R"([{"vars":[["token","T11"],["peer","2"]],"files":)" + Files() +
                                   R"(,"mode":"hang"}])");
  ClientApi api;
  api.SetPort(server.Address().c_str());
  api.SetKeepAlive(&keepAlive);
  std::atomic<bool> returned{false};
  std::thread command([&] {
    Error e;
    api.Init(&e);
    if (e.Test()) return;
    const char* argv[] = {steps.c_str()};
    api.SetArguments(1, argv);
    api.Run("parallel", &user);
    returned = true;
  });
  command.join();
  EXPECT_TRUE(keepAlive.ended.load());
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(tasks->started.load(), 2);
  EXPECT_EQ(tasks->running.load(), 0);
}

}  // namespace
