// Tests of Rpc, one C++ connection against another over loopback: the opening "protocol" message,
// invoking both ways and dispatching until "release", nesting, the handler and "errorHandler"
// routes, flow control with the high and low marks, compression, the oversized body, the
// interrupt callback, traces and rpc.delay; and the built-in handlers on looped-back variables.
#include "net/rpc/rpc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/rpc/testing/rpcpair.h"
#include "net/rpc/testing/rpctestutil.h"
#include "net/testing/nettestutil.h"
#include "platform/eventlog.h"
#include "support/interrupts.h"
#include "support/keepalive.h"
#include "support/messagelog.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgrpc.h"
#include "support/messages/msgsupport.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::Call;
using net::testing::InvokeThenServe;
using net::testing::RpcPair;
using net::testing::TestRpc;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Every function the tests use goes to the recording handler; "errorHandler" too, so the route of
// a failed dispatch shows in the calls.
const RpcDispatch kTable[] = {
    {"client-A", &TestRpc::Record},
    {"client-Ack", &TestRpc::Record},
    {"client-B", &TestRpc::Record},
    {"client-Nest", &TestRpc::Record},
    {"client-Inner", &TestRpc::Record},
    {"client-After", &TestRpc::Record},
    {"client-Fail", &TestRpc::Record},
    {"client-Warn", &TestRpc::Record},
    {"client-Data", &TestRpc::Record},
    {"client-Message", &TestRpc::Record},
    {"protocol", &TestRpc::Record},
    {"errorHandler", &TestRpc::RecordErrorHandler},
    {nullptr, nullptr},
};
// The same without "errorHandler": failures then go to the MessageLog.
const RpcDispatch kTableWithoutErrorHandler[] = {
    {"client-A", &TestRpc::Record},
    {"client-Fail", &TestRpc::Record},
    {nullptr, nullptr},
};

const ErrorId kFatal = {0x40000001, "handler broke"};
const ErrorId kWarning = {0x20000002, "handler warns"};

// Bounds every wait, so a fault cannot hang the suite.
class RpcTest : public ::testing::Test {
 protected:
  support::testing::ScopedTunable maxWait_{"net.maxwait", 20};
};

TEST_F(RpcTest, OpeningProtocolThenInvocationsBothWaysUntilRelease) {
  RpcPair pair(kTable, kTable);
  pair.clientService_.SetProtocol("cmpfile", "");
  pair.clientService_.SetProtocolAssignment("client=100");
  pair.clientService_.SetProtocolAssignment("flag");
  // Given again, the service's variables keep their place and take the new value.
  pair.clientService_.SetProtocol("cmpfile", "x");
  pair.clientService_.SetProtocolAssignment("client=101");
  pair.client_.SetProtocol("host", "h1");
  pair.client_.SetProtocol("port", "p");
  pair.client_.SetProtocol("host", "h2");  // replaces, and moves to the end
  pair.server_.actions_["client-A"] = [](TestRpc* s, Error*) {
    s->StoreValue("echo", *s->Find("a"));
    s->StoreValue("", "pos");
    s->Invoke("client-B");
    s->Invoke("release");
  };
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  pair.client_.StoreValue("", "arg0");
  pair.client_.StoreValue("a", "1");
  int sent = pair.client_.Invoke("client-A");
  EXPECT_EQ(sent,
            5 + static_cast<int>(
                    net::testing::Body({{"", "arg0"}, {"a", "1"}, {"func", "client-A"}}).size()));
  EXPECT_TRUE(pair.client_.ProtocolSent());
  pair.client_.DispatchToEnd();
  EXPECT_FALSE(pair.client_.EndFlag()) << "the end flag is cleared when the dispatch returns";
  ASSERT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-B"}));
  EXPECT_EQ(pair.client_.Received()[0].vars, (Vars{{"echo", "1"}, {"func", "client-B"}}));
  EXPECT_EQ(pair.client_.Received()[0].args, (std::vector<std::string>{"pos"}));
  pair.Finish();

  ASSERT_EQ(pair.server_.Funcs(), (std::vector<std::string>{"client-A"}));
  const Call& opening = pair.server_.calls_[0];
  std::vector<std::string> names;
  for (const auto& [n, v] : opening.vars) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cmpfile", "client", "flag", "port", "host", "sndbuf",
                                             "rcvbuf", "autoTune", "func"}));
  EXPECT_EQ(opening.Get("cmpfile"), "x");
  EXPECT_EQ(opening.Get("client"), "101");
  EXPECT_EQ(opening.Get("host"), "h2");
  EXPECT_EQ(opening.Get("autoTune"), "1");
  EXPECT_GT(std::stoi(opening.Get("sndbuf")), 0);
  EXPECT_GT(std::stoi(opening.Get("rcvbuf")), 0);
  EXPECT_EQ(pair.server_.calls_[1].args, (std::vector<std::string>{"arg0"}));
  EXPECT_FALSE(pair.server_.RecvError()->Test());
  EXPECT_FALSE(pair.client_.RecvError()->Test());
}

// Invoking "protocol" itself sends only what was stored; the opening additions are not made.
TEST_F(RpcTest, InvokingProtocolSendsOnlyTheStoredVariables) {
  RpcPair pair(kTable, kTable);
  pair.clientService_.SetProtocol("cmpfile", "");
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  pair.client_.StoreValue("server2", "44");
  pair.client_.Invoke("protocol");
  pair.Finish();
  ASSERT_EQ(pair.server_.calls_.size(), 1u);
  EXPECT_EQ(pair.server_.calls_[0].vars, (Vars{{"server2", "44"}, {"func", "protocol"}}));
}

// A handler that dispatches again finds its own variables afterwards; a third level returns at
// once; "release" in the nested dispatch ends the outer one too, and the flag is clear afterwards.
TEST_F(RpcTest, NestedDispatchKeepsTheHandlersVariables) {
  RpcPair pair(kTable, kTable);
  std::string seenAfter;
  int thirdLevelCalls = -1;
  pair.client_.actions_["client-Nest"] = [&](TestRpc* c, Error*) {
    c->DispatchToEnd();
    seenAfter = c->Find("v") ? c->Find("v")->ToString() : "<absent>";
  };
  pair.client_.actions_["client-Inner"] = [&](TestRpc* c, Error*) {
    size_t before = c->calls_.size();
    c->DispatchToEnd();
    thirdLevelCalls = static_cast<int>(c->calls_.size() - before);
  };
  ASSERT_TRUE(pair.Start([](TestRpc* s) {
    s->StoreValue("v", "outer");
    s->Invoke("client-Nest");
    s->StoreValue("v", "inner");
    s->Invoke("client-Inner");
    s->Invoke("release");
    s->Invoke("client-After");
    s->Invoke("release");
    s->DispatchToEnd();
  })) << pair.error_;
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-Nest", "client-Inner"}));
  EXPECT_EQ(seenAfter, "outer");
  EXPECT_EQ(thirdLevelCalls, 0);
  EXPECT_FALSE(pair.client_.EndFlag());
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.Funcs(),
            (std::vector<std::string>{"client-Nest", "client-Inner", "client-After"}));
  pair.Finish();
}

// Unknown functions and failing handlers go to "errorHandler" with the messages added on the way;
// a warning goes there unchanged; a nested (mode 4) dispatch does not run it.
TEST_F(RpcTest, FailuresTakeTheErrorHandlerRoute) {
  RpcPair pair(kTable, kTable);
  pair.client_.actions_["client-Fail"] = [](TestRpc*, Error* e) { e->Set(kFatal); };
  pair.client_.actions_["client-Warn"] = [](TestRpc*, Error* e) { e->Set(kWarning); };
  std::vector<std::string> handled;
  pair.client_.actions_["errorHandler"] = [&](TestRpc*, Error* e) {
    handled.push_back(e->FmtText().ToString());
  };
  ASSERT_TRUE(pair.Start(
      InvokeThenServe({"client-Unknown", "client-Fail", "client-Warn", "client-A", "release"})))
      << pair.error_;
  pair.client_.DispatchToEnd();
  EXPECT_EQ(handled, (std::vector<std::string>{
                         "Internal function 'client-Unknown' unregistered!",
                         "Operation 'client-Fail' failed.\nhandler broke",
                         "handler warns",
                     }));
  EXPECT_FALSE(pair.client_.RecvError()->Test()) << "handler failures leave the connection alone";
  pair.Finish();
}

TEST_F(RpcTest, NestedDispatchRunsUntilAHandlerLeavesAnErrorWithoutErrorHandler) {
  RpcPair pair(kTable, kTable);
  pair.client_.actions_["client-Fail"] = [](TestRpc*, Error* e) { e->Set(kFatal); };
  ASSERT_TRUE(pair.Start(InvokeThenServe({"client-A", "client-Fail", "client-B", "release"})))
      << pair.error_;
  pair.client_.Dispatch(Rpc::kDispatchNested, pair.clientService_.Dispatchers());
  EXPECT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-A", "client-Fail"}));
  pair.client_.LastHandlerError()->Clear();
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.Funcs(),
            (std::vector<std::string>{"client-A", "client-Fail", "client-B"}));
  pair.Finish();
}

TEST_F(RpcTest, WithoutErrorHandlerTheFailureGoesToTheMessageLog) {
  platform::RecordingEventLogSink events;
  platform::ScopedEventLogSink install(&events);
  MessageLog::SetOutputMode(MessageLog::kEventLog);
  RpcPair pair(kTableWithoutErrorHandler, kTableWithoutErrorHandler);
  pair.client_.actions_["client-Fail"] = [](TestRpc*, Error* e) { e->Set(kFatal); };
  ASSERT_TRUE(pair.Start(InvokeThenServe({"client-Fail", "client-Nothing", "release"})))
      << pair.error_;
  pair.client_.DispatchToEnd();
  pair.Finish();
  MessageLog::Reset();
  auto entries = events.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "Error");
  EXPECT_EQ(entries[0].text, "\tOperation 'client-Fail' failed.\n\thandler broke\n");
  EXPECT_EQ(entries[1].text, "\tInternal function 'client-Nothing' unregistered!\n");
}

// With the reverse outstanding count set (as a peer that asks for flow control would), every send
// is counted; past the low mark a "flush1" goes out, and past the high mark the sender reads
// "flush2" answers until it is below again. The server's table records each "flush1" and answers
// it as the built-in would.
const RpcDispatch kFlushTable[] = {
    {"flush1", &TestRpc::Record},
    {"client-Data", &TestRpc::Record},
    {nullptr, nullptr},
};

TEST_F(RpcTest, FlowControlKeepsTheOutstandingCountUnderTheHighMark) {
  RpcPair pair(kFlushTable, kTable);
  pair.server_.actions_["flush1"] = [](TestRpc* s, Error*) {
    s->CopyReceivedVars();
    s->InvokeWithFlowControl("flush2");
  };
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  pair.client_.reverseOutstanding_ = 1;
  int32_t high = pair.client_.HighMark(1);
  ASSERT_EQ(high, 2000);
  ASSERT_EQ(pair.client_.LowMark(), 700);
  int64_t total = 0;
  int32_t maxOutstanding = 0;
  for (int i = 0; i < 400; ++i) {
    pair.client_.StoreValue("i", std::to_string(i).c_str());
    pair.client_.StoreValue("pad", std::string(40, 'p').c_str());
    int n = pair.client_.InvokeWithFlowControl("client-Data");
    ASSERT_GT(n, 0);
    total += n;
    maxOutstanding = std::max(maxOutstanding, pair.client_.Outstanding());
    EXPECT_LE(pair.client_.ForwardCount(), pair.client_.LowMark());
    EXPECT_LE(pair.client_.Outstanding(), high);
  }
  EXPECT_GT(maxOutstanding, pair.client_.LowMark());
  // Flush hard: everything sent is acknowledged.
  pair.client_.Dispatch(Rpc::kDispatchFlushHard, pair.clientService_.Dispatchers());
  EXPECT_EQ(pair.client_.Outstanding(), 0);
  EXPECT_EQ(pair.client_.ForwardCount(), 0);
  EXPECT_EQ(pair.client_.FlushesPending(), 0);
  pair.client_.reverseOutstanding_ = 0;
  pair.Finish();

  int data = 0;
  int64_t fseqSum = 0;
  std::vector<const Call*> flushes;
  for (const Call& c : pair.server_.calls_) {
    if (c.func == "client-Data") ++data;
    if (c.func == "flush1") {
      flushes.push_back(&c);
      fseqSum += std::stoll(c.Get("fseq"));
    }
  }
  EXPECT_EQ(data, 400);
  ASSERT_GE(flushes.size(), 2u);
  // Every byte sent under flow control, plus the allowance of each request, was asked for.
  EXPECT_EQ(fseqSum, total + Rpc::kFlushAllowance * static_cast<int64_t>(flushes.size()));
  for (size_t i = 0; i + 1 < flushes.size(); ++i) {
    EXPECT_EQ(flushes[i]->Get("himark"), "2000");
    EXPECT_EQ(flushes[i]->Get("flushHard"), "<absent>");
  }
  EXPECT_EQ(flushes.back()->Get("himark"), "0");
  EXPECT_EQ(flushes.back()->Get("flushHard"), "");
}

TEST_F(RpcTest, InvokeWithFlowControlIsPlainInvokeWithoutReverseCount) {
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start(InvokeThenServe({"client-A", "release"}))) << pair.error_;
  for (int i = 0; i < 50; ++i) ASSERT_GT(pair.client_.InvokeWithFlowControl("client-B"), 0);
  EXPECT_EQ(pair.client_.Outstanding(), 0);
  EXPECT_EQ(pair.client_.ForwardCount(), 0);
  EXPECT_TRUE(pair.client_.calls_.empty()) << "nothing was read";
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-A"}));
  pair.Finish();
}

// Replies to messages that are all here already leave together, in pieces as large as the stream's
// buffer rather than one send whenever net.sendlimit bytes are pending; the last goes out once the
// dispatch waits for more, or the peer, which answers only when it has every reply, would wait for
// ever.
TEST_F(RpcTest, RepliesToMessagesAlreadyHereLeaveTogether) {
  constexpr int kMessages = 40;
  const std::string data(2000, 'd');
  RpcPair pair(kTable, kTable);
  int replies = 0;
  pair.server_.actions_["client-B"] = [&](TestRpc* s, Error*) {
    if (++replies == kMessages) s->Invoke("release");
  };
  pair.client_.actions_["client-Data"] = [](TestRpc* c, Error*) {
    c->StoreValue("d", *c->Find("d"));
    c->Invoke("client-B");
  };
  ASSERT_TRUE(pair.Start([&](TestRpc* s) {
    for (int i = 0; i < kMessages; ++i) {
      s->StoreValue("d", StrPtr(data.data(), static_cast<uint32_t>(data.size())));
      s->Invoke("client-Data");
    }
    s->DispatchToEnd();
  })) << pair.error_;
  // Every request is in the socket before the dispatch begins.
  const int fd = pair.client_.Transport()->SocketDescriptor();
  for (int i = 0, ready = 0; i < 2000 && ready < kMessages * 2000; ++i) {
    if (ioctl(fd, FIONREAD, &ready) != 0) break;
    if (ready < kMessages * 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int sends = 0;
  {
    net::testing::TraceRecorder trace(4);
    pair.client_.DispatchToEnd();
    for (size_t at = trace.Text().find("NetTcpTransport send "); at != std::string::npos;
         at = trace.Text().find("NetTcpTransport send ", at + 1))
      ++sends;
  }
  pair.Finish();
  // About 80,000 bytes: twenty sends at the limit, two at the buffer's size.
  EXPECT_LE(sends, 4);
  EXPECT_GE(sends, 1);
  std::vector<Call> got = pair.server_.Received();
  ASSERT_GE(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].func, "client-B");
    EXPECT_EQ(got[static_cast<size_t>(i)].Get("d"), data);
  }
}

// "compress1" from the accepting side: the client inflates after it, answers "compress2" plain and
// deflates from then on; megabytes then cross both ways byte for byte.
TEST_F(RpcTest, CompressionSwitchedOnFromThePeerCarriesDataBothWays) {
  RpcPair pair(kTable, kTable);
  std::vector<char> bytes = net::testing::TestBytes(3 << 20, 11);
  std::string payload(bytes.begin(), bytes.end());
  pair.server_.actions_["client-Data"] = [](TestRpc* s, Error*) {
    s->StoreValue("data", *s->Find("data"));
    s->Invoke("client-Data");
    s->Invoke("release");
  };
  ASSERT_TRUE(pair.Start([](TestRpc* s) {
    s->Invoke("compress1");
    Error e;
    s->Transport()->StartSendCompression(&e);
    s->Invoke("release");
    s->DispatchToEnd();  // the client's "compress2" switches this side's input
    s->DispatchToEnd();
  })) << pair.error_;
  pair.client_.DispatchToEnd();
  ASSERT_NE(pair.client_.Transport(), nullptr);
  EXPECT_TRUE(pair.client_.Transport()->RecvCompressed());
  EXPECT_TRUE(pair.client_.Transport()->SendCompressed());
  pair.client_.Invoke("release");
  pair.client_.StoreValue("data", StrPtr(payload.data(), static_cast<uint32_t>(payload.size())));
  pair.client_.Invoke("client-Data");
  pair.client_.DispatchToEnd();
  ASSERT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-Data"}));
  EXPECT_TRUE(pair.client_.Received()[0].Get("data") == payload);
  EXPECT_FALSE(pair.client_.RecvError()->Test()) << pair.client_.RecvError()->FmtText().Text();
  pair.Finish();
  EXPECT_TRUE(pair.server_.Transport() == nullptr || pair.server_.Transport()->RecvCompressed());
}

// A body too big to send never leaves; the peer gets the refusal as "client-Message" in the
// error's variable form, the send error is clear afterwards and the connection goes on.
TEST_F(RpcTest, OversizedBodyBecomesAClientMessage) {
  platform::RecordingEventLogSink events;
  platform::ScopedEventLogSink install(&events);
  MessageLog::SetOutputMode(MessageLog::kEventLog);
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  // The value's pages are never written, so the size costs address space only.
  pair.client_.MakeVar("data")->AddSpace(0x1FFFFFFF);
  EXPECT_EQ(pair.client_.Invoke("client-A"),
            5 + static_cast<int>(net::testing::Body({{"code0", "1076235282"},
                                                     {"fmt0", "Rpc buffer too big to send!"},
                                                     {"func", "client-Message"}})
                                     .size()));
  EXPECT_FALSE(pair.client_.SendError()->Test());
  pair.client_.Invoke("client-B");
  pair.Finish();
  MessageLog::Reset();
  ASSERT_EQ(pair.server_.Funcs(), (std::vector<std::string>{"client-Message", "client-B"}));
  EXPECT_EQ(pair.server_.calls_[1].vars, (Vars{{"code0", "1076235282"},
                                               {"fmt0", "Rpc buffer too big to send!"},
                                               {"func", "client-Message"}}));
  auto entries = events.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "\tRpc buffer too big to send!\n");
}

TEST_F(RpcTest, ConnectRefusalsLeaveBothErrorsAndNothingIsSent) {
  RpcService noEndpoint;
  Rpc rpc(&noEndpoint);
  Error e;
  rpc.Connect(&e);
  EXPECT_TRUE(e.CheckId(MsgRpc::Unopened));
  EXPECT_TRUE(rpc.SendError()->CheckId(MsgRpc::Unopened));
  EXPECT_TRUE(rpc.RecvError()->CheckId(MsgRpc::Unopened));
  rpc.StoreValue("x", "1");
  EXPECT_EQ(rpc.Invoke("client-A"), 0);
  EXPECT_EQ(rpc.Transport(), nullptr);

  RpcService odd;
  odd.SetType(7);
  Error se;
  odd.SetEndpoint("127.0.0.1:1", &se);
  Rpc oddRpc(&odd);
  Error e2;
  oddRpc.Connect(&e2);
  EXPECT_TRUE(e2.CheckId(MsgRpc::Unopened));

  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  Error again;
  pair.client_.Connect(&again);
  EXPECT_TRUE(again.CheckId(MsgRpc::Reconnect));
  EXPECT_EQ(again.FmtText().ToString(), "Can't connect an existing connection!");
  pair.client_.InvokeRelease2();
  pair.client_.Disconnect();
  pair.client_.Disconnect();
  EXPECT_EQ(pair.client_.Invoke("client-A"), 0);
}

// The peer closing makes the next receive fail once with "Partner exited unexpectedly."; the
// dispatch ends and later invocations send nothing.
TEST_F(RpcTest, PeerClosingEndsTheDispatch) {
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start([](TestRpc* s) {
    s->Invoke("client-A");
    s->Disconnect();
  })) << pair.error_;
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.Funcs(), (std::vector<std::string>{"client-A"}));
  EXPECT_TRUE(pair.client_.RecvError()->CheckId(MsgRpc::PartnerExited));
  EXPECT_EQ(pair.client_.RecvError()->GetErrorCount(), 1);
  EXPECT_TRUE(pair.client_.Dropped());
  EXPECT_EQ(pair.client_.Invoke("client-B"), 0);
  pair.client_.DispatchToEnd();
  EXPECT_EQ(pair.client_.RecvError()->GetErrorCount(), 1);
}

// The interrupt callback: between operations it flushes what is pending and shuts the socket
// down; while the owning thread waits for input it only shuts down, which ends the wait.
TEST_F(RpcTest, InterruptCallbackFlushesAndShutsDown) {
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
  pair.client_.Invoke("client-A");  // small: it waits in the buffer
  Rpc::OnInterrupt(&pair.client_);
  pair.Join();
  EXPECT_EQ(pair.server_.Funcs(), (std::vector<std::string>{"client-A"}));
  EXPECT_TRUE(pair.server_.RecvError()->CheckId(MsgRpc::PartnerExited));

  RpcPair waiting(kTable, kTable);
  ASSERT_TRUE(waiting.Start(InvokeThenServe({}))) << waiting.error_;
  std::thread owner([&] { waiting.client_.DispatchToEnd(); });
  // Most likely the owner is waiting inside its receive by now; if not, the callback flushes
  // instead and the owner's receive fails at once. Either way the dispatch ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Rpc::OnInterrupt(&waiting.client_);
  owner.join();
  EXPECT_TRUE(waiting.client_.RecvError()->Test());
  waiting.server_.Disconnect();
}

// A break callback that says stop at once, asked every 10 ms.
class StopAtOnce : public KeepAlive {
 public:
  int ShouldContinue() override {
    ++asked_;
    return 0;
  }
  int PollPeriod() override { return 10; }
  int asked_ = 0;
};

// The break callback reaches the transport whether it is set before or after Connect: a wait for
// the peer's next message ends with the transport's refusal, and the dispatch with it.
TEST_F(RpcTest, KeepAliveStopsAWaitingDispatch) {
  for (bool beforeConnect : {true, false}) {
    SCOPED_TRACE(beforeConnect ? "set before Connect" : "set after Connect");
    StopAtOnce stop;
    RpcPair pair(kTable, kTable);
    if (beforeConnect) pair.client_.SetKeepAlive(&stop);
    ASSERT_TRUE(pair.Start(InvokeThenServe({}))) << pair.error_;
    if (!beforeConnect) pair.client_.SetKeepAlive(&stop);
    EXPECT_EQ(pair.client_.GetKeepAlive(), &stop);
    pair.client_.DispatchToEnd();
    EXPECT_TRUE(pair.client_.RecvError()->CheckIds(MsgNet::TcpRecvInterrupted))
        << pair.client_.RecvError()->FmtText().Text();
    EXPECT_GT(stop.asked_, 0);
    EXPECT_TRUE(pair.client_.Funcs().empty());
    pair.client_.Disconnect();
  }
}

// On the accepting side the same callback ends the wait for a peer: Connect fails, with the error
// in both connection errors and no transport.
TEST_F(RpcTest, KeepAliveStopsTheWaitForAPeer) {
  StopAtOnce stop;
  RpcService service;
  Error e;
  net::testing::ListenOnLoopback(&service, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  Rpc rpc(&service);
  rpc.SetKeepAlive(&stop);
  rpc.Connect(&e);
  EXPECT_TRUE(e.CheckIds(MsgNet::TcpRecvInterrupted)) << e.FmtText().Text();
  EXPECT_TRUE(rpc.RecvError()->CheckIds(MsgNet::TcpRecvInterrupted));
  EXPECT_TRUE(rpc.SendError()->CheckIds(MsgNet::TcpRecvInterrupted));
  EXPECT_EQ(rpc.Transport(), nullptr);
  EXPECT_GT(stop.asked_, 0);
}

std::string JoinFuncs(const TestRpc& rpc) {
  std::string out;
  for (const std::string& f : rpc.Funcs()) out += (out.empty() ? "" : ",") + f;
  return out;
}

// Ctrl-C held off while interrupts were blocked (a file transfer) ends the dispatch at the next
// "client-Ack", ahead of the error route, so the command stops at a file boundary. The pending flag
// is process-wide and only the client's command loop takes it, so this runs in a child process; it
// prints what each dispatch handled.
[[noreturn]] void AckAfterHeldInterruptChild() {
  InterruptDispatcher::Block();
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  std::string out = InterruptDispatcher::InterruptPending() ? "pending;" : "not pending;";
  {
    RpcPair pair(kTable, kTable);
    pair.client_.actions_["client-Ack"] = [](TestRpc*, Error* e) { e->Set(kFatal); };
    if (pair.Start(InvokeThenServe({"client-Ack", "client-B", "release"}))) {
      pair.client_.DispatchToEnd();
      out += JoinFuncs(pair.client_) + ";";
      pair.client_.DispatchToEnd();
      out += JoinFuncs(pair.client_);
      pair.Finish();
    }
  }
  std::fprintf(stderr, "%s\n", out.c_str());
  std::_Exit(0);
}

class RpcDeathTest : public RpcTest {};

TEST_F(RpcDeathTest, HeldInterruptEndsTheDispatchAtClientAck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the held interrupt the fatal error would take the "errorHandler" route and the first
  // dispatch would run on to "release": "client-Ack,errorHandler,client-B".
  EXPECT_EXIT(AckAfterHeldInterruptChild(), ::testing::ExitedWithCode(0),
              "^pending;client-Ack;client-Ack,client-B\n$");
}

TEST_F(RpcTest, TracesAndDelayLines) {
  support::testing::ScopedTunable delay("rpc.delay", 1);
  RpcPair pair(kTable, kTable);
  ASSERT_TRUE(pair.Start(InvokeThenServe({"client-A", "release"}))) << pair.error_;
  {
    net::testing::RpcTraceRecorder trace(0);
    pair.client_.Invoke("client-B");
    pair.client_.DispatchToEnd();
    // Two sends (the opening message and client-B) and three receives (the server's opening
    // message, client-A and release), at debug level 0.
    const std::string send = "Delaying RPC send by 1ms configured with 'rpc.delay'\n";
    const std::string recv = "Delaying RPC receive by 1ms configured with 'rpc.delay'\n";
    size_t sends = 0, recvs = 0;
    for (size_t at = 0; (at = trace.Text().find(send, at)) != std::string::npos; ++at) ++sends;
    for (size_t at = 0; (at = trace.Text().find(recv, at)) != std::string::npos; ++at) ++recvs;
    EXPECT_EQ(sends, 2u) << trace.Text();
    EXPECT_EQ(recvs, 3u) << trace.Text();
    EXPECT_TRUE(trace.Has(" pid ")) << "each delay line has the time-stamped prefix";
  }
  {
    net::testing::RpcTraceRecorder trace(5);
    pair.client_.Invoke("client-B");
    EXPECT_TRUE(trace.Has("ukn: Rpc invoking client-B\n")) << trace.Text();
    EXPECT_TRUE(trace.Has("RpcSendBuffer func = client-B\n")) << trace.Text();
    pair.client_.Dispatch(Rpc::kDispatchFlushHard, pair.clientService_.Dispatchers());
    EXPECT_TRUE(trace.Has("ukn: >>> Dispatch(1) 0/0 0/0 2\n")) << trace.Text();
    EXPECT_TRUE(trace.Has("ukn: <<< Dispatch(1) 0/0 0/0 2\n")) << trace.Text();
  }
  pair.Finish();
}

TEST(RpcTracePrefixTest, RoleTable) {
  EXPECT_STREQ(RpcTracePrefix(0), "");
  EXPECT_STREQ(RpcTracePrefix(3), "");
  EXPECT_STREQ(RpcTracePrefix(1), "rmt: ");
  EXPECT_STREQ(RpcTracePrefix(12), "ukn: ");
  EXPECT_STREQ(RpcTracePrefix(13), "dmrpc: ");
  EXPECT_STREQ(RpcTracePrefix(14), "");
  EXPECT_STREQ(RpcTracePrefix(-1), "");
}

// The built-in handlers, run on variables made readable with LoopbackVars.
class BuiltinTest : public ::testing::Test {
 protected:
  void Run(const char* func, const Vars& vars) {
    for (const auto& [n, v] : vars) rpc_.StoreValue(n.c_str(), v.c_str());
    Error e;
    rpc_.LoopbackVars(&e);
    ASSERT_FALSE(e.Test());
    const RpcDispatch* row = service_.Dispatchers()->Find(func);
    ASSERT_NE(row, nullptr);
    row->handler(&rpc_, &e);
    EXPECT_FALSE(e.Test());
  }
  RpcService service_;
  TestRpc rpc_{&service_};
};

TEST_F(BuiltinTest, LoopbackMakesStoredVariablesReadable) {
  rpc_.StoreValue("a", "1");
  rpc_.StoreValue("", "p");
  Error e;
  rpc_.LoopbackVars(&e);
  EXPECT_EQ(rpc_.Find("a")->ToString(), "1");
  EXPECT_EQ(rpc_.ArgCount(), 1);
  rpc_.StoreValue("b", "2");
  rpc_.LoopbackVars(&e);
  EXPECT_EQ(rpc_.Find("a"), nullptr) << "the send buffer was emptied by the first loopback";
}

TEST_F(BuiltinTest, ProtocolReadsTheServerLevel) {
  struct Row {
    Vars vars;
    int level;
  } rows[] = {
      {{{"server2", "60"}, {"server", "5"}}, 60},
      {{{"server", "5"}}, 5},
      {{{"xfiles", "7"}}, 5},  // unchanged when both are absent
      {{{"server2", "99999999999"}}, 2147483647},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    Run("protocol", row.vars);
    EXPECT_EQ(rpc_.ServerLevel(), row.level);
  }
}

TEST_F(BuiltinTest, ReleaseSetsTheEndFlagAndEchoPrints) {
  Run("release2", {});
  EXPECT_TRUE(rpc_.EndFlag());
  testing::internal::CaptureStdout();
  Run("echo", {{"arg", "hello"}});
  Run("echo", {});
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\n\n");
}

// "flush2" counts only as the answer to a "flush1" of ours, and only with numbers that are plain
// decimal and in range; counters never go below 0.
TEST_F(BuiltinTest, Flush2ChangesCountersOnlyForAnOutstandingFlush1) {
  struct Row {
    const char* what;
    int32_t pending;
    Vars vars;
    int32_t outstanding, reverse, pendingAfter;
  } rows[] = {
      {"unsolicited", 0, {{"fseq", "100"}, {"rseq", "5"}}, 1000, 50, 0},
      {"answer", 1, {{"fseq", "100"}, {"rseq", "5"}}, 900, 45, 0},
      {"answer without numbers", 2, {}, 1000, 50, 1},
      {"larger than outstanding", 1, {{"fseq", "5000"}, {"rseq", "51"}}, 0, 0, 0},
      {"negative", 1, {{"fseq", "-100"}, {"rseq", "-5"}}, 1000, 50, 0},
      {"not a number", 1, {{"fseq", "12abc"}, {"rseq", " 5"}}, 1000, 50, 0},
      {"out of range", 1, {{"fseq", "4294967396"}, {"rseq", "2147483648"}}, 1000, 50, 0},
      {"largest", 1, {{"fseq", "2147483647"}}, 0, 50, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rpc_.outstanding_ = 1000;
    rpc_.reverseOutstanding_ = 50;
    rpc_.flushesPending_ = row.pending;
    Run("flush2", row.vars);
    EXPECT_EQ(rpc_.Outstanding(), row.outstanding);
    EXPECT_EQ(rpc_.ReverseOutstanding(), row.reverse);
    EXPECT_EQ(rpc_.FlushesPending(), row.pendingAfter);
  }
}

// A connection counts as dropped on any receive failure, but on a send failure only once nothing
// is outstanding; information is no failure.
TEST(RpcDroppedTest, ReceiveErrorOrSendErrorWithNothingOutstanding) {
  static const ErrorId kInfo = {0x10000001, "info"};
  static const ErrorId kWarning = {0x20000002, "warning"};
  static const ErrorId kFailed = {0x30000003, "failed"};
  static const ErrorId kFatal = {0x40000004, "fatal"};
  struct Row {
    const ErrorId* recv;
    const ErrorId* send;
    int32_t outstanding;
    bool dropped;
  } rows[] = {
      {nullptr, nullptr, 0, false},   {&kInfo, &kInfo, 0, false},   {&kWarning, nullptr, 0, true},
      {&kFailed, nullptr, 500, true}, {&kFatal, nullptr, 0, true},  {nullptr, &kWarning, 0, true},
      {nullptr, &kFailed, 0, true},   {nullptr, &kFatal, 1, false}, {nullptr, &kFailed, 500, false},
      {&kInfo, &kFailed, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("recv ") + (row.recv ? row.recv->fmt : "-") + ", send " +
                 (row.send ? row.send->fmt : "-") + ", outstanding " +
                 std::to_string(row.outstanding));
    RpcService service;
    TestRpc rpc(&service);
    if (row.recv) rpc.RecvError()->Set(*row.recv);
    if (row.send) rpc.SendError()->Set(*row.send);
    rpc.outstanding_ = row.outstanding;
    EXPECT_EQ(rpc.Dropped(), row.dropped);
  }
}

TEST(RpcDispatcherListTest, LastAddedTableFirstAndFirstRowWithinATable) {
  static const RpcDispatch first[] = {
      {"a", &TestRpc::Record}, {"b", &TestRpc::Record}, {nullptr, nullptr}};
  static const RpcDispatch second[] = {{"b", &TestRpc::Record},
                                       {"c", &TestRpc::Record},
                                       {"c", &TestRpc::Record},
                                       {nullptr, nullptr}};
  RpcDispatcherList list;
  list.Add(first);
  list.Add(second);
  EXPECT_EQ(list.Find("a"), &first[0]);
  EXPECT_EQ(list.Find("b"), &second[0]);
  EXPECT_EQ(list.Find("c"), &second[1]);
  EXPECT_EQ(list.Find("d"), nullptr);
  EXPECT_EQ(list.Find(StrPtr("a\0", 2)), nullptr) << "exact comparison by length";

  RpcService service;
  EXPECT_NE(service.Dispatchers()->Find("release"), nullptr);
  static const RpcDispatch client[] = {{"release", &TestRpc::Record}, {nullptr, nullptr}};
  service.AddDispatchTable(client);
  EXPECT_EQ(service.Dispatchers()->Find("release"), &client[0]);
  const RpcDispatch* builtin = RpcBuiltinDispatch();
  std::vector<std::string> names;
  for (const RpcDispatch* r = builtin; r->name; ++r) names.push_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string>{"compress1", "compress2", "echo", "flush1", "flush2",
                                             "protocol", "release", "release2"}));
}

// Every record's argument count matches the variables its format names.
TEST(MsgRpcTest, ArgumentCountsMatchTheFormats) {
  for (const ErrorId* id :
       {&MsgRpc::NotClientServer, &MsgRpc::PartialMessage, &MsgRpc::BufferTooBig,
        &MsgRpc::Reconnect, &MsgRpc::Unopened, &MsgRpc::PartnerExited, &MsgRpc::Unregistered,
        &MsgRpc::OperationFailed, &MsgRpc::MessageTooBig, &MsgRpc::TooManyVariables}) {
    SCOPED_TRACE(id->fmt);
    int vars = 0;
    for (const char* p = id->fmt; *p; ++p)
      if (*p == '%') ++vars;
    EXPECT_EQ(id->ArgCount(), vars / 2);
  }
}

}  // namespace
