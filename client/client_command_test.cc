// Tests of connecting and running commands against the scripted test server: what goes on the wire
// (over TCP and over "rsh:"), the ring of outstanding commands, the fatal path that drops the
// connection, a failed connect, and the error count that Final reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "client/testing/connected_api.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "net/rpc/rpc.h"
#include "net/testing/nettestutil.h"
#include "platform/platform.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::Funcs;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingUser;
using client::testing::ScriptedServer;

// What the test's own services saw: for each "client-Mirror", the user the Client reported to and
// the "tag" the request carried.
struct Seen {
  ClientUser* user;
  std::string tag;
};
std::vector<Seen>* seen = nullptr;

void TestMirror(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  const StrPtr* tag = client->Find("tag");
  if (seen) seen->push_back({client->CurrentUser(), tag ? tag->ToString() : "<none>"});
}

// A service that fails with a warning and reports it through the common error tail.
void TestFail(Rpc* rpc, Error* e) {
  e->Set(MsgClient::UnknownCharset).AddTextArg("from-a-service");
  static_cast<Client*>(rpc)->ReportHandlerError(e);
}

// A service that moves a file each way, as the file services count them.
void TestCount(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  client->AddSent(5);
  client->AddReceived(10);
}

// A service that answers through "confirm" with a variable of its own.
void TestConfirm(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  client->Store("answer", "42");
  client->InvokeConfirm("dm-Reply");
}

const RpcDispatch kTestServices[] = {
    {"client-TestConfirm", &TestConfirm},
    {"client-TestCount", &TestCount},
    {"client-Mirror", &TestMirror},
    {"client-TestFail", &TestFail},
    {nullptr, nullptr},
};

class ClientCommandTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    seen = &seen_;
  }
  void TearDown() override {
    seen = nullptr;
    ScriptedServerTest::TearDown();
  }

  // A ClientApi pointed at the server, with the test's services registered.
  void Prepare(ClientApi* api, const std::string& address) {
    api->SetPort(address.c_str());
    api->GetClientObject()->GetService()->AddDispatchTable(kTestServices);
  }

  std::vector<Seen> seen_;
};

// --- The wire, over TCP and over standard streams

class TranscriptTest : public ClientCommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TranscriptTest, OpeningAndPerCommandVariablesInOrder) {
  bool rsh = GetParam();
  ScriptedServer server;
  if (rsh) {
    server.UseRsh(transcript_, {"--scenario", "engine"});
  } else {
    ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  }
  {
    ClientApi api;
    Prepare(&api, server.Address());
    api.SetUser("first last");
    api.SetClient("ws1");
    api.SetHost("host1");
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    // Nothing goes out until the first command.
    EXPECT_TRUE(ClientMessages(ReadTranscript(transcript_)).empty()) << Dump();

    const char* args[] = {"a1", "a 2"};
    api.SetArguments(2, args);
    api.Store("tag", "t1");
    RecordingUser user;
    api.Run("mirror", &user);
    EXPECT_EQ(user.lines, std::vector<std::string>{"done"});
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].tag, "t1");
    EXPECT_EQ(seen_[0].user, &user);

    Error fe;
    EXPECT_EQ(api.Final(&fe), 0) << fe.FmtText().ToString();
  }
  EXPECT_EQ(server.Wait(), 0) << Dump();

  std::vector<Record> sent = ClientMessages(ReadTranscript(transcript_));
  ASSERT_EQ(Funcs(sent), (std::vector<std::string>{"protocol", "user-mirror", "release2"}))
      << Dump();

  const Record& opening = sent[0];
  std::vector<std::string> names = opening.Names();
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8),
            (std::vector<std::string>{"cmpfile", "altSync", "client", "chunking", "host", "port",
                                      "sndbuf", "rcvbuf"}));
  EXPECT_EQ(opening.Get("client"), "100");
  EXPECT_EQ(opening.Get("host"), "host1");
  EXPECT_EQ(opening.Get("port"), server.Address());
  if (rsh) {
    // Over TCP the kernel reports its own (doubled) buffer sizes; pipes report ours.
    EXPECT_EQ(opening.Get("sndbuf"), "2048");
    EXPECT_EQ(opening.Get("rcvbuf"), "2048");
  }

  const Record& command = sent[1];
  EXPECT_EQ(command.args, (std::vector<std::string>{"a1", "a 2"}));
  std::vector<std::string> order;
  for (const std::string& n : command.Names())
    if (n != "tag" && n != "charset") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"prog", "client", "cwd", "host", "os", "locale",
                                             "user", "utf8bom", "clientCase", "func"}));
  EXPECT_EQ(command.Get("tag"), "t1");
  EXPECT_EQ(command.Get("client"), "ws1");
  EXPECT_EQ(command.Get("host"), "host1");
  EXPECT_EQ(command.Get("user"), "first_last");
  EXPECT_EQ(command.Get("os"), platform::kOsName);
  EXPECT_EQ(command.Get("clientCase"), "0");
  EXPECT_EQ(command.Get("utf8bom"), "1");
  EXPECT_EQ(command.Get("prog").rfind("Z7API/LINUXX64/", 0), 0u) << command.Get("prog");
}

INSTANTIATE_TEST_SUITE_P(TcpAndRsh, TranscriptTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rsh" : "Tcp"; });

// A Client connected twice sends each opening variable once on each connection.
TEST_F(ClientCommandTest, ReconnectKeepsOpeningMessageTheSame) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine", "--sessions", "2"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    api.SetProtocol("extra", "1");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
      RecordingUser user;
      api.Run("mirror", &user);
      Error fe;
      EXPECT_EQ(api.Final(&fe), 0);
    }
  }
  EXPECT_EQ(server.Wait(), 0) << Dump();
  std::vector<Record> openings;
  for (const Record& r : ClientMessages(ReadTranscript(transcript_)))
    if (r.func == "protocol") openings.push_back(r);
  ASSERT_EQ(openings.size(), 2u) << Dump();
  EXPECT_EQ(openings[0].Names(), openings[1].Names());
  for (const Record& o : openings) {
    std::vector<std::string> names = o.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("chunking")), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("extra")), 1);
  }
}

// Connecting again over "rsh:" waits for the program the earlier connection started only as long
// as the keep-alive lets it: one that ignores the end of its input is stopped, and the new
// connection is made, instead of waiting for that program to end by itself.
TEST_F(ClientCommandTest, ReconnectOverRshWaitsForTheEarlierProgramOnlyWhileTheKeepAliveLetsIt) {
  ClientApi api;
  api.SetPort("rsh:/bin/sleep 100");
  Error e;
  api.Init(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  ASSERT_EQ(api.Final(&e), 0) << e.FmtText().Text();
  // Asked every 20 ms; the third question says stop.
  net::testing::CountingKeepAlive stop(2, 20);
  api.SetKeepAlive(&stop);
  const auto start = std::chrono::steady_clock::now();
  api.SetPort("rsh:/bin/cat");
  api.Init(&e);
  // Well below the earlier program's own 100 s, far above a few periods and the stop's grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GE(stop.Calls(), 3);
  api.SetKeepAlive(nullptr);
  Error fe;
  api.Final(&fe);
}

// --- The ring of outstanding commands

TEST_F(ClientCommandTest, RingKeepsThreeOutstandingAndRepliesReachTheirOwnUser) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    Client* client = api.GetClientObject();
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));

    // The first command after Init is waited for at once.
    RecordingUser first;
    api.Store("tag", "0");
    client->RunTag("mirror", &first);
    EXPECT_EQ(client->OutstandingCommands(), 0);
    ASSERT_EQ(seen_.size(), 1u);

    RecordingUser users[4];
    const int outstandingAfter[4] = {1, 2, 3, 3};
    const size_t seenAfter[4] = {1, 1, 1, 2};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      api.Store("tag", std::to_string(i + 1).c_str());
      client->RunTag("mirror", &users[i]);
      EXPECT_EQ(client->OutstandingCommands(), outstandingAfter[i]);
      EXPECT_EQ(seen_.size(), seenAfter[i]);
    }
    client->WaitTag(nullptr);
    EXPECT_EQ(client->OutstandingCommands(), 0);
    ASSERT_EQ(seen_.size(), 5u);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen_[i + 1].tag, std::to_string(i + 1));
      EXPECT_EQ(seen_[i + 1].user, &users[i]);
      EXPECT_EQ(users[i].lines, std::vector<std::string>{"done"});
    }

    // A new user or password makes the next command wait at once again.
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(which);
      if (which == 0) {
        api.SetUser("someone");
      } else {
        api.SetPassword("pw");
      }
      RecordingUser again;
      client->RunTag("mirror", &again);
      EXPECT_EQ(client->OutstandingCommands(), 0);
      EXPECT_EQ(again.lines, std::vector<std::string>{"done"});
    }
    Error fe;
    EXPECT_EQ(api.Final(&fe), 0);
  }
  EXPECT_EQ(server.Wait(), 0) << Dump();
}

// --- Failures

TEST_F(ClientCommandTest, UnknownFunctionDropsTheConnectionAndNothingStaleReachesTheNextCommand) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));

    RecordingUser user;
    api.Run("lacking", &user);
    ASSERT_EQ(user.lines.size(), 2u);
    // Newest message first: the fatal report, then why.
    EXPECT_EQ(user.lines[0],
              "error: Fatal client error; disconnecting!\n"
              "Internal function 'client-Lacking' unregistered!");
    EXPECT_EQ(user.lines[1], "done");
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_EQ(api.ConnectionDropped(), 1);

    // The rest of the aborted command is never read as another command's reply.
    RecordingUser next;
    api.Store("tag", "fresh");
    api.Run("mirror", &next);
    EXPECT_TRUE(seen_.empty());
    ASSERT_EQ(next.codes.size(), 1u);
    EXPECT_EQ(next.codes[0], MsgClient::NotConnected.code);
    EXPECT_EQ(api.GetErrors(), 2);

    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
  }
  server.Wait();
  std::vector<Record> sent = ClientMessages(ReadTranscript(transcript_));
  EXPECT_EQ(Funcs(sent), (std::vector<std::string>{"protocol", "user-lacking"})) << Dump();
}

// A user whose calls run out of memory at one point of a command: as the command is being sent
// (the engine gives the user the output character set) or once the command is done.
class OutOfMemoryUser : public client::testing::RecordingClientUser {
 public:
  enum class Where { kNowhere, kSending, kDone };
  explicit OutOfMemoryUser(Where where) : where_(where) {}
  void SetTerminalCharSet(int charset) override {
    if (where_ == Where::kSending) throw std::bad_alloc();
    RecordingClientUser::SetTerminalCharSet(charset);
  }
  void CommandDone() override {
    if (where_ == Where::kDone) throw std::length_error("result list");
    RecordingClientUser::CommandDone();
  }

 private:
  Where where_;
};

// Running out of memory inside Run, outside any handler, ends the command with a fatal error to its
// user and drops the connection; the process and the ClientApi carry on, and a new Init connects.
TEST_F(ClientCommandTest, OutOfMemoryInRunEndsTheCommandNotTheProcess) {
  using Where = OutOfMemoryUser::Where;
  const std::string kFatal =
      "error error Fatal client error; disconnecting!\nClient out of memory.";
  struct Row {
    const char* name;
    Where where;
    std::vector<std::string> events;
  } rows[] = {
      {"as it is sent", Where::kSending, {kFatal}},
      {"once done", Where::kDone, {"info 0 hello", kFatal}},
  };
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine", "--sessions", "4"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    // With translation on, each command gives its user the output character set.
    api.SetCharset("iso8859-1");
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
      int errorsBefore = api.GetErrors();
      OutOfMemoryUser user(r.where);
      const char* argv[] = {"hello"};
      api.SetArguments(1, argv);
      api.Run("say", &user);
      EXPECT_EQ(user.Events(), r.events);
      EXPECT_EQ(api.GetErrors(), errorsBefore + 1);
      EXPECT_EQ(api.ConnectionDropped(), 1);

      // Until the next Init, commands report the dropped connection and send nothing.
      OutOfMemoryUser later(Where::kNowhere);
      api.Run("say", &later);
      ASSERT_EQ(later.Errors().size(), 1u);
      EXPECT_TRUE(later.Errors()[0]->CheckId(MsgClient::NotConnected));

      ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
      OutOfMemoryUser fine(Where::kNowhere);
      api.SetArguments(1, argv);
      api.Run("say", &fine);
      EXPECT_EQ(fine.Events(), (std::vector<std::string>{"info 0 hello", "done"}));
    }
    Error fe;
    api.Final(&fe);
  }
  server.Wait();
}

TEST_F(ClientCommandTest, FailedConnectReportsAndLaterRunSendsNothing) {
  ClientApi api;
  // A privileged port nothing on a test machine listens on.
  api.SetPort("127.0.0.1:1");
  Error e;
  api.Init(&e);
  ASSERT_TRUE(e.Test());
  ASSERT_GE(e.GetErrorCount(), 2);
  EXPECT_EQ(e.GetId(e.GetErrorCount() - 1)->code, MsgClient::ConnectFailed.code);
  EXPECT_NE(e.GetId(0)->code, MsgClient::ConnectFailed.code);

  RecordingUser user;
  api.Store("leftover", "x");
  api.Run("info", &user);
  ASSERT_EQ(user.lines.size(), 1u);
  EXPECT_EQ(user.lines[0], "error: Programming error:  RunTag() before Init()");
  EXPECT_EQ(api.GetErrors(), 1);
}

TEST_F(ClientCommandTest, FinalReturnsOneAfterACountedErrorWithAnEmptyError) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    RecordingUser user;
    api.Store("reply", "client-TestFail");
    api.Run("mirror", &user);
    EXPECT_EQ(user.lines,
              (std::vector<std::string>{"error: Unknown Z7CHARSET from-a-service.", "done"}));
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_EQ(api.ConnectionDropped(), 0);

    // A handled error leaves the connection in use.
    RecordingUser second;
    api.Store("tag", "after");
    api.Run("mirror", &second);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].tag, "after");

    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
    EXPECT_FALSE(fe.Test()) << fe.FmtText().ToString();
  }
  EXPECT_EQ(server.Wait(), 0) << Dump();
  std::vector<Record> sent = ClientMessages(ReadTranscript(transcript_));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().func, "release2");
}

TEST_F(ClientCommandTest, ProgrammingErrorsAreCountedAndSendNothing) {
  struct Case {
    const char* name;
    bool init;
    bool final;
    bool useRunTag;
    const char* expected;
  };
  const Case cases[] = {
      {"run before init", false, false, false, "Programming error:  RunTag() before Init()"},
      {"run after final", true, true, false, "Programming error:  Run() after Final()"},
      {"runtag after final", true, true, true, "Programming error:  RunTag() after Final()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    ClientApi api;
    if (c.init) {
      ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
      Prepare(&api, server.Address());
    } else {
      Prepare(&api, "127.0.0.1:1");
    }
    Error e;
    if (c.init) api.Init(&e);
    ASSERT_FALSE(e.Test());
    if (c.final) api.Final(&e);
    RecordingUser user;
    if (c.useRunTag) {
      api.GetClientObject()->RunTag("info", &user);
    } else {
      api.Run("info", &user);
    }
    ASSERT_EQ(user.lines.size(), 1u);
    EXPECT_EQ(user.lines[0], std::string("error: ") + c.expected);
    EXPECT_EQ(api.GetErrors(), 1);
    if (!c.init) continue;
    server.Wait();
    for (const Record& r : ClientMessages(ReadTranscript(transcript_)))
      EXPECT_NE(r.func, "user-info");
  }
}

}  // namespace

namespace {

// Output lines reach the command's user in order, with their level; a line without "data" is a
// fatal error of the command.
TEST_F(ClientCommandTest, OutputInfoReachesTheUser) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    const char* words[] = {"first line", "second"};
    api.SetArguments(2, words);
    RecordingUser user;
    api.Run("say", &user);
    EXPECT_EQ(user.lines, (std::vector<std::string>{"info: first line", "info: second", "done"}));

    RecordingUser broken;
    api.Store("reply", "client-OutputData");
    api.Run("mirror", &broken);
    ASSERT_EQ(broken.lines.size(), 2u);
    EXPECT_EQ(broken.lines[0],
              "error: Fatal client error; disconnecting!\n"
              "Operation 'client-OutputData' failed.\n"
              "Required parameter 'data' not set!");
    EXPECT_EQ(api.ConnectionDropped(), 1);
    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
  }
  server.Wait();
}

}  // namespace

namespace {

// "release" sends the transfer statistics the server asked for, only the counters above 0 and only
// when something moved; a command that moved nothing sends none.
TEST_F(ClientCommandTest, ReleaseSendsStatisticsOnlyWhenSomethingMoved) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine", "--server-var", "server2=60",
                                            "--server-var", "clientStatsFunc=client-Stats"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    RecordingUser user;
    api.Store("reply", "client-TestCount");
    api.Run("mirror", &user);
    api.Run("mirror", &user);
    // A missing user is never called through: the command reports into a quiet one.
    api.GetClientObject()->RunTag("mirror", nullptr);
    api.GetClientObject()->WaitTag(nullptr);
    EXPECT_EQ(api.GetErrors(), 0);
    Error fe;
    EXPECT_EQ(api.Final(&fe), 0);
  }
  EXPECT_EQ(server.Wait(), 0) << Dump();
  std::vector<Record> sent = ClientMessages(ReadTranscript(transcript_));
  EXPECT_EQ(Funcs(sent), (std::vector<std::string>{"protocol", "user-mirror", "client-Stats",
                                                   "user-mirror", "user-mirror", "release2"}))
      << Dump();
  const Record& stats = sent[2];
  EXPECT_EQ(stats.Names(), (std::vector<std::string>{"sendFileCount", "recvFileCount",
                                                     "sendFileBytes", "recvFileBytes", "func"}));
  EXPECT_EQ(stats.Get("sendFileCount"), "1");
  EXPECT_EQ(stats.Get("recvFileBytes"), "10");
}

}  // namespace

namespace {

// A reply carries the service's own variables, then the per-command variables for servers below
// level 6, then the echo of the request without "func" and "data".
TEST_F(ClientCommandTest, ConfirmRepliesCarryTheirVariablesInOrder) {
  struct Case {
    const char* level;
    bool perCommand;
  };
  for (const Case& c : {Case{"5", true}, Case{"6", false}}) {
    SCOPED_TRACE(c.level);
    ScriptedServer server;
    ASSERT_TRUE(server.StartTcp(
        transcript_, {"--scenario", "engine", "--server-var", std::string("server2=") + c.level}));
    {
      ClientApi api;
      Prepare(&api, server.Address());
      api.SetClient("ws7");
      ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
      RecordingUser user;
      api.Store("reply", "client-TestConfirm");
      api.Store("expect", "dm-Reply");
      api.Store("data", "not echoed");
      api.Store("handle", "h1");
      api.Run("mirror", &user);
      EXPECT_EQ(user.lines, std::vector<std::string>{"done"});
      Error fe;
      EXPECT_EQ(api.Final(&fe), 0);
    }
    EXPECT_EQ(server.Wait(), 0) << Dump();
    std::vector<Record> sent = ClientMessages(ReadTranscript(transcript_));
    auto reply = std::find_if(sent.begin(), sent.end(),
                              [](const Record& r) { return r.func == "dm-Reply"; });
    ASSERT_NE(reply, sent.end()) << Dump();
    std::vector<std::string> names = reply->Names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "answer");
    EXPECT_EQ(reply->Get("data"), "<absent>");
    EXPECT_EQ(reply->Get("handle"), "h1");
    // The request echoed "client" (ws7) too: with the per-command variables it comes twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("client")), c.perCommand ? 2 : 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("clientCase")),
              c.perCommand ? 2 : 1);
  }
}

}  // namespace

namespace {

// Commands sent behind one that ends in a fatal error never see its leftovers: each is told the
// connection is gone, and each still finishes.
TEST_F(ClientCommandTest, OutstandingCommandsBehindAFatalOneReportTheDrop) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "engine"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    Client* client = api.GetClientObject();
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    RecordingUser first;
    api.Run("mirror", &first);
    ASSERT_EQ(seen_.size(), 1u);

    RecordingUser fatal, behind1, behind2;
    client->RunTag("lacking", &fatal);
    api.Store("tag", "behind1");
    client->RunTag("mirror", &behind1);
    api.Store("tag", "behind2");
    client->RunTag("mirror", &behind2);
    client->WaitTag(nullptr);

    ASSERT_EQ(fatal.lines.size(), 2u);
    EXPECT_EQ(fatal.lines[0].rfind("error: Fatal client error; disconnecting!", 0), 0u);
    const std::string gone = "message: Not connected: the connection to the server was dropped.";
    EXPECT_EQ(behind1.lines, (std::vector<std::string>{gone, "done"}));
    EXPECT_EQ(behind2.lines, (std::vector<std::string>{gone, "done"}));
    EXPECT_EQ(seen_.size(), 1u);
    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
  }
  server.Wait();
}

// A connection that breaks in the middle of a reply is given up: the command reports why, and the
// next one is refused without reaching the stream.
TEST_F(ClientCommandTest, BrokenReplyDropsTheConnection) {
  ScriptedServer server;
  ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "rpc"}));
  {
    ClientApi api;
    Prepare(&api, server.Address());
    ASSERT_TRUE(client::testing::Connect(&api, server.Address()));
    RecordingUser user;
    api.Run("drop", &user);
    ASSERT_EQ(user.lines.size(), 2u);
    EXPECT_EQ(user.lines[0].rfind("message: ", 0), 0u) << user.lines[0];
    EXPECT_EQ(api.ConnectionDropped(), 1);

    RecordingUser next;
    api.Run("mirror", &next);
    ASSERT_EQ(next.codes.size(), 1u);
    EXPECT_EQ(next.codes[0], MsgClient::NotConnected.code);
    EXPECT_TRUE(seen_.empty());
    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
  }
  server.Wait();
}

}  // namespace
