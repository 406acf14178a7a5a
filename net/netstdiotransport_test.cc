// Tests of the standard-streams transport: commands that echo, exit at once or stay silent, the
// break callback, the accepting side on this process's own descriptors, and the test server
// speaking the protocol over a child's standard streams.
#include "net/netstdiotransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/rpcservice.h"
#include "net/rpc/testing/rpctestutil.h"
#include "net/testing/nettestutil.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_paths.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgos.h"
#include "support/messages/msgrpc.h"
#include "support/testing/process_ended.h"

namespace {

using net::testing::CountingKeepAlive;
using net::testing::TraceRecorder;
using platform::testing::Python;
using platform::testing::SourceDir;

// A connection to a command: the endpoint that owns the child and the transport over its pipes,
// torn down transport first so the child sees the end of its input before anyone waits for it.
struct Connection {
  explicit Connection(const std::string& address) {
    endpoint = std::make_unique<NetStdioEndPoint>(false, &error);
    endpoint->SetAddress(NetPortParser(StrPtr(address.c_str())));
    transport.reset(endpoint->Connect(&error));
  }
  ~Connection() {
    transport.reset();
    endpoint.reset();
  }
  NetStdioTransport* Stdio() { return static_cast<NetStdioTransport*>(transport.get()); }

  Error error;
  std::unique_ptr<NetStdioEndPoint> endpoint;
  std::unique_ptr<NetTransport> transport;
};

// Receives until n bytes arrived or the stream ended.
std::string ReceiveUpTo(NetTransport* t, size_t n, Error* e) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    int k = t->Receive(buf, static_cast<int>(want), e);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

uint32_t ReadLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A protocol frame of the variables: a check byte (the XOR of the four length bytes), the
// little-endian body length and the body.
std::string Frame(const std::vector<std::pair<std::string, std::string>>& vars) {
  return net::testing::Frame(net::testing::Body(vars));
}

// Reads one frame and returns its named variables; false when the stream ends or breaks first.
bool ReadFrame(NetTransport* t, std::map<std::string, std::string>* vars, Error* e) {
  vars->clear();
  std::string header = ReceiveUpTo(t, 5, e);
  if (header.size() < 5) return false;
  const uint32_t length = ReadLe32(header, 1);
  EXPECT_EQ(header[0], static_cast<char>(header[1] ^ header[2] ^ header[3] ^ header[4]));
  std::string body = ReceiveUpTo(t, length, e);
  if (body.size() < length) return false;
  size_t at = 0;
  while (at < body.size()) {
    size_t nul = body.find('\0', at);
    if (nul == std::string::npos || nul + 5 > body.size()) return false;
    std::string name = body.substr(at, nul - at);
    uint32_t n = ReadLe32(body, nul + 1);
    if (nul + 5 + n + 1 > body.size()) return false;
    (*vars)[name] = body.substr(nul + 5, n);
    at = nul + 5 + n + 1;
  }
  return true;
}

// Puts the repository root on the module path of the children started meanwhile, and keeps them
// from writing compiled modules into the source tree.
class ScopedPythonPath {
 public:
  ScopedPythonPath()
      : path_("PYTHONPATH", SourceDir()), noBytecode_("PYTHONDONTWRITEBYTECODE", "1") {}

 private:
  platform::testing::ScopedEnv path_;
  platform::testing::ScopedEnv noBytecode_;
};

using support::testing::ProcessEnded;

}  // namespace

TEST(NetStdioTransportTest, WhatIsSentToAnEchoingCommandComesBackUnchanged) {
  TraceRecorder trace(4);
  Connection c("rsh:cat");
  ASSERT_FALSE(c.error.Test()) << c.error.FmtText().Text();
  ASSERT_NE(c.transport, nullptr);
  EXPECT_NE(trace.Text().find("NetStdioEndPoint: cmd='cat'\n"), std::string::npos);

  const std::string odd("line\nend\x1a\0\r\n\xff", 13);
  c.transport->Send(odd.data(), static_cast<int>(odd.size()), &c.error);
  EXPECT_EQ(ReceiveUpTo(c.transport.get(), odd.size(), &c.error), odd);
  EXPECT_NE(trace.Text().find("NetStdioTransport send 13 bytes\n"), std::string::npos);
  EXPECT_NE(trace.Text().find("NetStdioTransport recv "), std::string::npos);

  // Megabytes each way, in pieces the command can echo while we wait for them.
  std::string sent;
  std::string got;
  for (int i = 0; i < 128; ++i) {
    std::string piece(32768, static_cast<char>('a' + i % 26));
    piece[i] = '\n';
    c.transport->Send(piece.data(), static_cast<int>(piece.size()), &c.error);
    sent += piece;
    got += ReceiveUpTo(c.transport.get(), piece.size(), &c.error);
  }
  EXPECT_FALSE(c.error.Test()) << c.error.FmtText().Text();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  EXPECT_EQ(c.transport->Close(), 0);
  EXPECT_EQ(c.endpoint->Runner()->Wait(), 0) << "cat saw the end of its input and ended";
}

TEST(NetStdioTransportTest, EndpointAndTransportFacts) {
  Connection c("jsh:cat");
  ASSERT_NE(c.transport, nullptr);
  NetStdioEndPoint& ep = *c.endpoint;
  EXPECT_EQ(*ep.AddressText(0), "unknown");
  EXPECT_EQ(ep.Host(), nullptr);
  StrBuf host("x");
  ep.HostText(&host);
  EXPECT_EQ(host, "");
  EXPECT_TRUE(ep.IsStdio());
  EXPECT_FALSE(ep.IsSsl());
  EXPECT_EQ(ep.SocketDescriptor(), -1);
  EXPECT_FALSE(ep.PortDiffers("1666"));
  EXPECT_EQ(ep.CheckListen(&c.error), 0);
  EXPECT_EQ(ep.Unlisten(), 0);
  EXPECT_FALSE(ep.IsListening());

  NetTransport& t = *c.transport;
  EXPECT_EQ(*t.LocalAddressText(0), "unknown");
  EXPECT_EQ(*t.PeerAddressText(NetTransport::kAddrAsWritten), "unknown");
  EXPECT_FALSE(t.IsAccepted());
  EXPECT_FALSE(t.IsSocket());
  EXPECT_EQ(t.SendBufferSize(), 2048);
  EXPECT_EQ(t.ReceiveBufferSize(), 2048);
  EXPECT_EQ(t.PollPeriod(), 500);
  EXPECT_TRUE(t.ReceiveMayBlock());
  EXPECT_EQ(t.SocketDescriptor(), -1);
  EXPECT_EQ(t.LocalPort(), -1);
  EXPECT_EQ(c.Stdio()->Address().Host(), "cat");
  EXPECT_FALSE(c.error.Test());
}

TEST(NetStdioTransportTest, ACommandThatCannotStartGivesNoTransport) {
  {
    Connection c("rsh:/no/such/program -x");
    EXPECT_EQ(c.transport, nullptr);
    EXPECT_TRUE(c.error.CheckId(MsgOs::OsError));
    EXPECT_EQ(c.error.FmtText(),
              (std::string("Execution Failed: /no/such/program -x: ") + strerror(ENOENT)).c_str());
  }
  {
    Connection c("rsh:");
    EXPECT_EQ(c.transport, nullptr);
    EXPECT_TRUE(c.error.CheckId(MsgOs::MissingCommand));
  }
}

TEST(NetStdioTransportTest, ACommandThatExitsAtOnceIsTheEndOfInput) {
  for (bool withCallback : {false, true}) {
    SCOPED_TRACE(withCallback);
    Connection c("rsh:true");
    ASSERT_NE(c.transport, nullptr);
    // Even a callback that says stop is not asked once the writer has gone: the end of input is
    // what the receive reports. Its long period keeps the wait from ending for any other reason.
    CountingKeepAlive stop(0, 600000);
    if (withCallback) c.transport->SetKeepAlive(&stop);
    char buf[16];
    Error e;
    EXPECT_EQ(c.transport->Receive(buf, sizeof buf, &e), 0);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(stop.Calls(), 0);
    EXPECT_EQ(c.transport->ShouldContinue(), 0) << "the writer has gone";
  }
}

TEST(NetStdioTransportTest, TheBreakCallbackIsAskedAfterEveryPeriodAndCanStopTheWait) {
  Connection c("rsh:cat");
  ASSERT_NE(c.transport, nullptr);
  EXPECT_EQ(c.transport->ShouldContinue(), 1);
  CountingKeepAlive twice(2, 1);
  c.transport->SetKeepAlive(&twice);
  char buf[16];
  Error e;
  EXPECT_EQ(c.transport->Receive(buf, sizeof buf, &e), 0);
  EXPECT_TRUE(e.CheckId(MsgNet::TcpRecvInterrupted));
  EXPECT_EQ(twice.Calls(), 3);
}

// Input that waits is read without a wait, so without a question while the callback's period has
// not passed since it was set or last asked; once it has, the callback is asked first, and a stop
// leaves the input unread.
TEST(NetStdioTransportTest, WaitingInputIsAskedAboutOnlyOnceAPeriodHasPassed) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  NetStdioTransport t(sv[0], sv[0], false);
  ASSERT_EQ(write(sv[1], "ab", 2), 2);
  CountingKeepAlive stop(0, 20);
  t.SetKeepAlive(&stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char buf[16];
  Error e;
  EXPECT_EQ(t.Receive(buf, sizeof buf, &e), 0);
  EXPECT_TRUE(e.CheckId(MsgNet::TcpRecvInterrupted));
  EXPECT_EQ(stop.Calls(), 1);
  CountingKeepAlive goOn(1000, 600000);
  t.SetKeepAlive(&goOn);
  e.Clear();
  EXPECT_EQ(ReceiveUpTo(&t, 2, &e), "ab");
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(goOn.Calls(), 0);
  close(sv[1]);
}

// A command that writes faster than the client reads never makes a receive wait: the break
// callback is asked once a poll period of real time has passed since its last question, not at
// every read, so its questions count periods, and a stop is seen within about one.
TEST(NetStdioTransportTest, AFloodThatNeverWaitsIsAskedOncePerPeriod) {
  for (const net::testing::FloodCase& k : net::testing::kFloodCases) {
    SCOPED_TRACE(k.name);
    Connection c("rsh:yes");
    ASSERT_NE(c.transport, nullptr) << c.error.FmtText().Text();
    CountingKeepAlive keepAlive(k.GoOnAnswers(), net::testing::kFloodPeriodMs);
    Error e;
    const net::testing::FloodReading r =
        net::testing::ReadFlood(c.transport.get(), &keepAlive, 1, k.limitMs, &e);
    c.transport->SetKeepAlive(nullptr);
    net::testing::ExpectFloodQuestions(k, r, e, keepAlive.Calls());
  }
}

TEST(NetStdioTransportTest, OutputLeftByAChildThatEndedIsReadBeforeTheEnd) {
  Connection c("rsh:printf \"last words\"");
  ASSERT_NE(c.transport, nullptr);
  ASSERT_TRUE(c.endpoint->Runner()->PollDone(60000));
  EXPECT_EQ(c.transport->ShouldContinue(), 1) << "bytes still wait";
  CountingKeepAlive goOn(1000, 600000);
  c.transport->SetKeepAlive(&goOn);
  Error e;
  EXPECT_EQ(ReceiveUpTo(c.transport.get(), 100, &e), "last words");
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(c.transport->ShouldContinue(), 0);
}

TEST(NetStdioTransportTest, SendingToACommandThatHasGoneFailsWithoutSigpipe) {
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  Connection c("rsh:true");
  ASSERT_NE(c.transport, nullptr);
  ASSERT_TRUE(c.endpoint->Runner()->PollDone(60000));
  std::string data(100000, 'd');
  Error e;
  c.transport->Send(data.data(), static_cast<int>(data.size()), &e);
  ASSERT_EQ(e.GetErrorCount(), 2);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_TRUE(e.CheckIds(MsgNet::TcpSendFailed));
  EXPECT_EQ(e.FmtText(),
            (std::string("TCP send failed.\nwrite: socket stdio: ") + strerror(EPIPE)).c_str());
}

TEST(NetStdioTransportTest, OneDescriptorForBothDirectionsIsClosedOnce) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  NetStdioTransport t(sv[0], sv[0], false);
  Error e;
  t.Send("ping", 4, &e);
  char buf[8];
  ASSERT_EQ(read(sv[1], buf, sizeof buf), 4);
  ASSERT_EQ(write(sv[1], "pong", 4), 4);
  EXPECT_EQ(ReceiveUpTo(&t, 4, &e), "pong");

  // A socket peer that shuts down reads as the end of input through the callback's wait too.
  shutdown(sv[1], SHUT_WR);
  CountingKeepAlive stop(0, 600000);
  t.SetKeepAlive(&stop);
  EXPECT_EQ(t.Receive(buf, sizeof buf, &e), 0);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(stop.Calls(), 0);

  EXPECT_EQ(t.Close(), 0) << "a second close of the same descriptor would fail";
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
  EXPECT_EQ(t.Close(), 0);
  close(sv[1]);

  // A closed transport neither waits nor goes on.
  EXPECT_EQ(t.ShouldContinue(), 0);
  EXPECT_EQ(t.Receive(buf, sizeof buf, &e), -1);
  EXPECT_TRUE(e.CheckIds(MsgNet::TcpRecvFailed));
  EXPECT_EQ(stop.Calls(), 0);
}

TEST(NetStdioTransportTest, TheAcceptingSideSpeaksOverDescriptorsZeroAndOne) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fflush(stdout);
  const int savedIn = dup(0);
  const int savedOut = dup(1);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  dup2(in[0], 0);
  dup2(out[1], 1);
  close(in[0]);
  close(out[1]);

  // Nothing below may print until the descriptors are back.
  Error e;
  NetStdioEndPoint ep(false, &e);
  std::unique_ptr<NetTransport> t(ep.Accept(nullptr, &e));
  const std::string bytes("\n\x1a\r\n\0end", 8);
  ssize_t wrote = write(in[1], bytes.data(), bytes.size());
  close(in[1]);
  std::string got = ReceiveUpTo(t.get(), 100, &e);
  t->Send(bytes.data(), static_cast<int>(bytes.size()), &e);
  const bool accepted = t->IsAccepted();
  const int closed = t->Close();
  char back[32];
  ssize_t echoed = read(out[0], back, sizeof back);
  ssize_t after = read(out[0], back + (echoed > 0 ? echoed : 0), 1);
  const bool zeroStillOpen = fcntl(0, F_GETFD) >= 0;
  char c;
  const ssize_t fromNull = read(0, &c, 1);

  dup2(savedIn, 0);
  dup2(savedOut, 1);
  close(savedIn);
  close(savedOut);
  close(out[0]);

  EXPECT_EQ(wrote, 8);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(got, bytes) << "line ends and 0x1A travel unchanged";
  EXPECT_EQ(echoed, 8);
  EXPECT_EQ(std::string(back, 8), bytes);
  EXPECT_EQ(after, 0) << "closing the transport ended the stream for the peer";
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(zeroStillOpen) << "descriptor 0 stays taken, on /dev/null";
  EXPECT_EQ(fromNull, 0);
}

TEST(NetStdioTransportTest, ListeningMakesTheProcessIgnoreInterrupts) {
  // Changes the whole process, so it runs in a child of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Error e;
    NetStdioEndPoint ep(false, &e);
    ep.Listen(&e);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    _exit(ep.IsListening() && now.sa_handler == SIG_IGN && !e.Test() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetStdioTransportTest, TheTestServerMirrorsMegabytesOverStandardStreams) {
  ScopedPythonPath path;
  Connection c("rsh:" + Python() + " -m testserver --stdio --scenario rpc");
  ASSERT_NE(c.transport, nullptr) << c.error.FmtText().Text();
  CountingKeepAlive goOn(1 << 30, 500);
  c.transport->SetKeepAlive(&goOn);

  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  std::string out = Frame({{"func", "protocol"}});
  out += Frame({{"", "arg1"}, {"data", data}, {"func", "user-mirror"}});
  Error e;
  c.transport->Send(out.data(), static_cast<int>(out.size()), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();

  std::map<std::string, std::string> msg;
  ASSERT_TRUE(ReadFrame(c.transport.get(), &msg, &e));
  EXPECT_EQ(msg["func"], "protocol");
  ASSERT_TRUE(ReadFrame(c.transport.get(), &msg, &e));
  EXPECT_EQ(msg["func"], "client-Mirror");
  EXPECT_EQ(msg["data"].size(), data.size());
  EXPECT_TRUE(msg["data"] == data);
  ASSERT_TRUE(ReadFrame(c.transport.get(), &msg, &e));
  EXPECT_EQ(msg["func"], "release");
  out = Frame({{"func", "release2"}});
  c.transport->Send(out.data(), static_cast<int>(out.size()), &e);
  EXPECT_FALSE(ReadFrame(c.transport.get(), &msg, &e)) << "the server ends after release2";
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  c.transport->Close();
  EXPECT_EQ(c.endpoint->Runner()->Wait(), 0) << "the server found nothing wrong";
}

TEST(NetStdioTransportTest, AServerThatExitsMidMessageEndsTheInputWithoutAnError) {
  ScopedPythonPath path;
  Connection c("rsh:" + Python() + " -m testserver --stdio --scenario rpc");
  ASSERT_NE(c.transport, nullptr) << c.error.FmtText().Text();
  CountingKeepAlive goOn(1 << 30, 500);
  c.transport->SetKeepAlive(&goOn);

  std::string out = Frame({{"func", "protocol"}});
  out += Frame({{"size", "2000000"}, {"func", "user-drop"}});
  Error e;
  c.transport->Send(out.data(), static_cast<int>(out.size()), &e);
  std::map<std::string, std::string> msg;
  ASSERT_TRUE(ReadFrame(c.transport.get(), &msg, &e));
  EXPECT_EQ(msg["func"], "protocol");

  std::string header = ReceiveUpTo(c.transport.get(), 5, &e);
  ASSERT_EQ(header.size(), 5u);
  const uint32_t length = ReadLe32(header, 1);
  EXPECT_GT(length, 2000000u);
  std::string part = ReceiveUpTo(c.transport.get(), length, &e);
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), length) << "only part of the frame came before the end";
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  char buf[8];
  EXPECT_EQ(c.transport->Receive(buf, sizeof buf, &e), 0) << "the end stays the end";
  c.transport->Close();
  EXPECT_EQ(c.endpoint->Runner()->Wait(), 0);
}

namespace {

// What the test server's "client-Mirror" invocations carried.
struct Mirrored {
  std::vector<std::string> data;
  std::vector<std::string> args;
};
Mirrored* mirrored = nullptr;

void OnMirror(Rpc* rpc, Error*) {
  const StrPtr* data = rpc->Find("data");
  mirrored->data.push_back(data ? data->ToString() : "<none>");
  for (int i = 0; i < rpc->ArgCount(); ++i) mirrored->args.push_back(rpc->Arg(i)->ToString());
}

const RpcDispatch kMirrorTable[] = {{"client-Mirror", &OnMirror}, {nullptr, nullptr}};

std::string TestServerAddress() {
  return "rsh:" + Python() + " -m testserver --stdio --scenario rpc";
}

}  // namespace

// Once its transport is closed, the endpoint's child is waited for as long as the keep-alive lets
// it: one that ends on its own gives its exit code, however long it takes; one that ignores the end
// of its input is ended, with what it started in its group, when the keep-alive says stop. Either
// way nothing is left for the endpoint's destruction to wait for.
TEST(NetStdioTransportTest, WaitForChildLastsAsLongAsTheKeepAliveLetsIt) {
  struct Row {
    const char* what;
    const char* address;
    int goOnFor;
    int code;
  } rows[] = {
      {"ends on its own", "rsh:sh -c \"echo 0; cat >/dev/null; sleep 0.3; exit 4\"", 1 << 30, 4},
      {"ignores the end of its input",
       "rsh:sh -c \"sleep 30 & echo $!; cat >/dev/null; exec sleep 30\"", 2, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Connection c(row.address);
    ASSERT_NE(c.transport, nullptr) << c.error.FmtText().Text();
    Error e;
    std::string first;
    while (first.find('\n') == std::string::npos) {
      const std::string more = ReceiveUpTo(c.transport.get(), 1, &e);
      if (more.empty()) break;
      first += more;
    }
    const pid_t grandchild = static_cast<pid_t>(std::atol(first.c_str()));
    c.transport.reset();
    CountingKeepAlive keepAlive(row.goOnFor, 20);
    EXPECT_EQ(c.endpoint->WaitForChild(&keepAlive), row.code);
    EXPECT_EQ(c.endpoint->Runner()->Pid(), -1);
    if (grandchild <= 0) continue;
    EXPECT_EQ(keepAlive.Calls(), row.goOnFor + 1);
    const auto start = std::chrono::steady_clock::now();
    while (!ProcessEnded(grandchild) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ProcessEnded(grandchild));
  }
}

TEST(NetStdioRpcTest, ConnectionToTheTestServerOverRsh) {
  ScopedPythonPath path;
  Mirrored seen;
  mirrored = &seen;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  {
    RpcService service;
    service.AddDispatchTable(kMirrorTable);
    Error e;
    service.SetEndpoint(TestServerAddress().c_str(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    Rpc rpc(&service);
    rpc.Connect(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(*rpc.PeerAddressText(0), "unknown");

    for (const std::string& data : {std::string("small"), big, std::string("\n\x1a\r\n", 4)}) {
      rpc.StoreValue("", "positional");
      rpc.StoreValue("data", StrPtr(data.data(), static_cast<uint32_t>(data.size())));
      EXPECT_GT(rpc.Invoke("user-mirror"), static_cast<int>(data.size()));
      rpc.DispatchToEnd();
    }
    EXPECT_FALSE(rpc.SendError()->Test()) << rpc.SendError()->FmtText().Text();
    EXPECT_FALSE(rpc.RecvError()->Test()) << rpc.RecvError()->FmtText().Text();
    rpc.InvokeRelease2();
    rpc.Disconnect();
    EXPECT_EQ(static_cast<NetStdioEndPoint*>(service.Endpoint())->Runner()->Wait(), 0)
        << "the server saw nothing wrong";
  }
  mirrored = nullptr;
  ASSERT_EQ(seen.data.size(), 3u);
  EXPECT_EQ(seen.data[0], "small");
  EXPECT_EQ(seen.data[1].size(), big.size());
  EXPECT_TRUE(seen.data[1] == big);
  EXPECT_EQ(seen.data[2], std::string("\n\x1a\r\n", 4));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"positional", "positional", "positional"}));
}

TEST(NetStdioRpcTest, AServerThatExitsEndsTheDispatchWithTheReceiveError) {
  ScopedPythonPath path;
  struct Row {
    const char* command;
    const ErrorId& error;
  } rows[] = {
      // Half of a 2 MB frame, then the end.
      {"user-drop", MsgRpc::PartialMessage},
      // The end between messages.
      {"user-close", MsgRpc::PartnerExited},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Mirrored seen;
    mirrored = &seen;
    {
      RpcService service;
      service.AddDispatchTable(kMirrorTable);
      Error e;
      service.SetEndpoint(TestServerAddress().c_str(), &e);
      Rpc rpc(&service);
      rpc.Connect(&e);
      ASSERT_FALSE(e.Test()) << e.FmtText().Text();
      rpc.StoreValue("size", "2000000");
      rpc.Invoke(row.command);
      rpc.DispatchToEnd();
      EXPECT_TRUE(rpc.RecvError()->CheckIds(row.error)) << rpc.RecvError()->FmtText().Text();
      rpc.Disconnect();
    }
    mirrored = nullptr;
    EXPECT_TRUE(seen.data.empty()) << "nothing was dispatched";
  }
}
