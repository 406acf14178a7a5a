// Tests of the agent channel against a small Unix-socket agent run by the test itself.
#include "support/pipeendpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgos.h"

namespace {

// Listens at a fresh path and runs the script with the first connection on a thread of its own.
class Agent {
 public:
  // Binding and listening happen here, not in Serve's thread, so a client may connect as soon as
  // the constructor returns and waits in the queue until accept. A failure is kept in ok_ for the
  // test to assert.
  explicit Agent(const std::string& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the last byte of the zeroed address as the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ >= 0 &&
          bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 4) == 0;
  }
  ~Agent() {
    // The thread uses listener_ in accept, so it must have ended before the descriptor is closed.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

  // Serves one connection and may be called once per Agent, since assigning to a thread that is
  // still joinable ends the process. When the script returns, the connection is closed, which the
  // endpoint sees as the agent going away.
  void Serve(std::function<void(int)> script) {
    thread_ = std::thread([this, script] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }

  static void Send(int fd, const std::string& s) {
    // A blocking send waits for room until the whole text is queued, so one call is expected to
    // take it all. A failed ASSERT leaves only this function, and the script goes on.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads up to and including the next line feed.
  static std::string ReceiveLine(int fd) {
    std::string s;
    char c;
    // Reading one byte at a time leaves whatever follows the line feed in the socket. A close or
    // an error ends the loop, and the partial line is returned.
    while (recv(fd, &c, 1, 0) == 1) {
      s += c;
      if (c == '\n') break;
    }
    return s;
  }

 private:
  std::string path_;
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

class PipeEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // Only the name is made here. The socket file appears when something binds to it, so a test
    // without an Agent starts with nothing at the path.
    path_ = dir_ + "/agent";
  }

  platform::testing::TempDir temp_;
  std::string dir_;
  std::string path_;
};

}  // namespace

TEST_F(PipeEndpointTest, AnEndpointThatIsNotOpenDoesNothingAndReportsNothing) {
  PipeEndpoint p(StrPtr(path_.c_str()));
  Error e;
  EXPECT_FALSE(p.IsOpen());
  EXPECT_EQ(p.Available(&e), 0);
  StrBuf line;
  // Pending already holds a whole line, yet ReadLine must answer 0, because it checks for an open
  // connection before it looks at pending.
  StrBuf pending("held\n");
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 0);
  p.Write("text\n", &e);
  p.Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
}

// The first row fails in connect. The second is refused by the length check before a socket is
// made, because 200 characters do not fit in sun_path.
TEST_F(PipeEndpointTest, OpenFailures) {
  struct Row {
    std::string path;
    int err;
  } rows[] = {
      {path_, ENOENT},
      {dir_ + "/" + std::string(200, 'n'), ENAMETOOLONG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    PipeEndpoint p(StrPtr(row.path.c_str()));
    Error e;
    EXPECT_TRUE(p.Open(&e));
    EXPECT_FALSE(p.IsOpen());
    EXPECT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText(), ("open for read/write: " + row.path + ": " + strerror(row.err)).c_str());
  }
  {
    // A socket file nobody listens on.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    // Closing the socket leaves its file behind, so connect finds the path but no listener.
    // ECONNREFUSED is not among the errors Open retries, so the failure comes at once.
    close(s);
    PipeEndpoint p(StrPtr(path_.c_str()));
    Error e;
    EXPECT_TRUE(p.Open(&e));
    EXPECT_EQ(e.FmtText(),
              ("open for read/write: " + path_ + ": " + strerror(ECONNREFUSED)).c_str());
    unlink(path_.c_str());
  }
}

TEST_F(PipeEndpointTest, LinesBothWaysAndTheAgentGoingAway) {
  Agent agent(path_);
  ASSERT_TRUE(agent.ok());
  std::promise<std::string> heard;
  // The two void promises hold both sides in step around the count: the test counts after the five
  // bytes are sent, and the agent sends the rest after the count. Without them Available could see
  // fewer or more than 5.
  std::promise<void> sentFive;
  std::promise<void> countedFive;
  agent.Serve([&](int fd) {
    Agent::Send(fd, "first\nsecond\n");
    heard.set_value(Agent::ReceiveLine(fd));
    Agent::Send(fd, "abcde");
    sentFive.set_value();
    countedFive.get_future().wait();
    Agent::Send(fd, "\nunterminated");
  });

  PipeEndpoint p(StrPtr(path_.c_str()));
  Error e;
  ASSERT_FALSE(p.Open(&e)) << e.FmtText().Text();
  ASSERT_TRUE(p.IsOpen());

  StrBuf line;
  StrBuf pending;
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 5);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(pending, "second\n") << "both lines came in one read";
  // The agent says nothing more until it hears from us, so this cannot have read the socket.
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 6);
  EXPECT_EQ(line, "second");
  EXPECT_EQ(p.Available(&e), 0);

  p.Write("ping {\"json\": 1}\n", &e);
  EXPECT_EQ(heard.get_future().get(), "ping {\"json\": 1}\n");
  sentFive.get_future().wait();
  EXPECT_EQ(p.Available(&e), 5) << "counted without being read";
  EXPECT_EQ(p.Available(&e), 5);
  countedFive.set_value();

  // Pending is empty and "abcde" has no line feed yet, so ReadLine keeps reading until the agent's
  // next send supplies one.
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 5);
  EXPECT_EQ(line, "abcde");
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 12) << "the last line needs no line feed";
  EXPECT_EQ(line, "unterminated");
  EXPECT_EQ(p.Available(&e), 0) << "the agent has gone";
  // Another read at the end of input brings nothing. ReadLine adds a line feed to the empty
  // pending text, and the result is an empty line of length 0 without an error.
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 0);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();

  // Writing to the vanished agent is an error of its own, and never a SIGPIPE.
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  // The default action of SIGPIPE ends the process, so only under this setting does surviving the
  // write below show that no signal was raised.
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  p.Write("anyone?\n", &e);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText(), ("write: " + path_ + ": " + strerror(EPIPE)).c_str());

  // The write error is cleared first, so the last check speaks for Close alone.
  e.Clear();
  p.Close(&e);
  EXPECT_FALSE(p.IsOpen());
  EXPECT_FALSE(e.Test());
}

TEST_F(PipeEndpointTest, ALongLineGrowsThePendingText) {
  Agent agent(path_);
  ASSERT_TRUE(agent.ok());
  // Far longer than the 4096 bytes ReadLine makes room for at the least, so the line may arrive
  // over many reads, with pending growing and keeping what came before. The agent's send may block
  // until the test reads, which works because it runs on its own thread.
  const std::string longLine(300000, 'L');
  agent.Serve([&](int fd) { Agent::Send(fd, longLine + "\nnext\n"); });
  PipeEndpoint p(StrPtr(path_.c_str()));
  Error e;
  ASSERT_FALSE(p.Open(&e));
  StrBuf line;
  StrBuf pending;
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), static_cast<int>(longLine.size()));
  EXPECT_TRUE(line.View() == longLine);
  EXPECT_EQ(p.ReadLine(&line, &pending, &e), 4);
  EXPECT_EQ(line, "next");
}
