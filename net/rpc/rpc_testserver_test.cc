// Tests of Rpc against the scripted test server (testserver/, scenario "rpc") over TCP: the opening
// "protocol" message, invocations both ways, "flush1"/"flush2", compression both ways, a connection
// dropped mid-message and a table of malformed frames. The server's JSON-lines transcript is what
// the tests read back for the server's view.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/testing/rpcpair.h"
#include "net/rpc/testing/rpctestutil.h"
#include "net/rpc/testing/testserverprocess.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::Call;
using net::testing::TestRpc;
using Vars = std::vector<std::pair<std::string, std::string>>;

// One message of the transcript: direction, function and variables (long values as "len:md5").
struct Record {
  std::string dir;
  std::string func;
  Vars vars;
  std::vector<std::string> args;
};

// Strings pass through unchanged. A value given by length and md5 becomes only its length, so
// 3145728 bytes read as "len:3145728" and a comparison on it checks the size, not the content.
// Numbers and other kinds fall through to their JSON text, because contains() is false for
// anything that is not an object.
std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.contains("md5")) return "len:" + std::to_string(v["len"].get<long>());
  if (v.contains("hex")) return "hex:" + v["hex"].get<std::string>();
  return v.dump();
}

// Keeps only the lines that carry a function, so connection events and unparsable lines never show
// up in Sequence() or Find(). Such a line must also have a string "dir", since get<std::string>()
// throws on anything else.
std::vector<Record> ReadTranscript(const std::string& path) {
  std::vector<Record> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a bad line comes back as a discarded value, which the next line
    // skips.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("func")) continue;
    Record r;
    r.dir = j["dir"].get<std::string>();
    r.func = j["func"].get<std::string>();
    // Variables are [name, value] pairs in an array rather than an object, which keeps their order
    // and any duplicates. The tests compare both order and position.
    for (const auto& pair : j["vars"])
      r.vars.emplace_back(pair[0].get<std::string>(), ValueText(pair[1]));
    // A missing "args" reads as null here, and looping over null does nothing, so args stays
    // empty.
    for (const auto& a : j["args"]) r.args.push_back(ValueText(a));
    out.push_back(r);
  }
  return out;
}

// The transcript as a person reads it, one line per message or event:
//   [1 0.004s] C> user-mirror  args=["first"] a="1" (52 bytes)
//   [1 0.005s] ** client closed its side
std::string ReadableTranscript(const std::string& path) {
  std::string out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // Unlike ReadTranscript(), this keeps a line that does not parse and prints it as it stands,
    // so a cut-off last line still shows in a failure report.
    if (j.is_discarded()) {
      out += line + "\n";
      continue;
    }
    char head[64];
    std::snprintf(head, sizeof head, "[%d %8.3fs] ", j.value("conn", 0), j.value("t", 0.0));
    out += head;
    std::string dir = j.value("dir", "?");
    if (dir == "*") {
      out += "** " + j.value("note", std::string()) + "\n";
      continue;
    }
    // A message may have no usable function name, and this output still has to show it.
    bool hasFunc = j.contains("func") && j["func"].is_string();
    out += dir + "> " + (hasFunc ? j["func"].get<std::string>() : "(no func)") + " ";
    if (j.contains("args") && !j["args"].empty()) {
      out += " args=[";
      for (size_t i = 0; i < j["args"].size(); ++i) out += (i ? ", " : "") + j["args"][i].dump();
      out += "]";
    }
    // "func" is also among the variables. It is skipped here because it was already printed after
    // the direction.
    for (const auto& pair : j.value("vars", nlohmann::json::array()))
      if (pair[0] != "func") out += " " + pair[0].get<std::string>() + "=" + pair[1].dump();
    if (j.contains("len") && j["len"].is_number()) out += " (" + j["len"].dump() + " bytes)";
    out += "\n";
  }
  return out;
}

// Gives one string per message, such as "C user-mirror" or "S release", so a whole exchange can be
// compared in a single assertion.
std::vector<std::string> Sequence(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.dir + " " + r.func);
  return out;
}

// Returns the first match, or nullptr if there is none. The pointer refers into records, so the
// vector must outlive it and stay unchanged.
const Record* Find(const std::vector<Record>& records, const std::string& dir,
                   const std::string& func) {
  for (const Record& r : records)
    if (r.dir == dir && r.func == func) return &r;
  return nullptr;
}

// The functions the server may invoke on this client. The table is passed without a count, and the
// null row marks its end.
const RpcDispatch kClientTable[] = {
    {"client-Mirror", &TestRpc::Record},
    {"client-Replay", &TestRpc::Record},
    {"client-Message", &TestRpc::Record},
    {"errorHandler", &TestRpc::RecordErrorHandler},
    {nullptr, nullptr},
};

// A client connected to a fresh server; the opening variables of a real client are set.
class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name contains a slash, as in
    // "ExactErrorAndADeadConnection/bad_check", which would point the path into a directory that
    // does not exist. The suite name is not part of the path, so tests of the same name in two
    // suites would share a transcript file.
    for (char& c : name)
      if (c == '/') c = '_';
    transcript_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                  "/rpc-transcript-" + name + ".jsonl";
    // The server has to start first, because Address() needs its port. A fatal failure here skips
    // the test body, but TearDown() still runs.
    ASSERT_TRUE(server_.Start(transcript_, {"--scenario", "rpc", "--sessions", "1", "--timeout",
                                            "20", "--max-seconds", "120"}))
        << "the test server did not start";
    service_.AddDispatchTable(kClientTable);
    // The order of these calls matters: the opening test expects these three first in the
    // "protocol" message, followed by the client's own "host" and "port", and it checks some of
    // them by index.
    service_.SetProtocol("cmpfile", "");
    service_.SetProtocol("altSync", "");
    service_.SetProtocol("client", "100");
    Error e;
    service_.SetEndpoint(Address().c_str(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    client_.SetProtocol("host", "ws1");
    client_.SetProtocol("port", Address().c_str());
    client_.Connect(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  }

  // A failed test shows what the server saw and sent.
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "--- test server transcript (%s) ---\n%s--- end of transcript ---\n",
                   transcript_.c_str(), ReadableTranscript(transcript_).c_str());
  }

  // Runs one command: invokes "user-" + name with the stored variables and dispatches until the
  // server's "release" (or the receive side ends).
  void Command(const char* name) {
    client_.Invoke((std::string("user-") + name).c_str());
    client_.DispatchToEnd();
  }

  // Ends the session and returns the transcript; the server must have exited cleanly.
  std::vector<Record> Finish() {
    // The order matters: "release2" needs a live connection, and waiting for the server to exit
    // before reading means the transcript is complete. Tests whose connection is already dead skip
    // this method and call Disconnect() and Wait() themselves.
    client_.InvokeRelease2();
    client_.Disconnect();
    EXPECT_EQ(server_.Wait(), 0) << "see the transcript on standard error";
    return ReadTranscript(transcript_);
  }

  std::string Address() const { return "127.0.0.1:" + server_.Port(); }

  // Declared first, so it is in place before the service and client are constructed and lasts
  // until after they are destroyed.
  support::testing::ScopedTunable maxWait_{"net.maxwait", 20};
  net::testing::TestServerProcess server_;
  std::string transcript_;
  RpcService service_;
  // Must stay below service_, whose address it takes: members are destroyed in reverse order, so
  // the client goes first.
  TestRpc client_{&service_};
};

TEST_F(TestServerTest, OpeningProtocolAndAFunctionInvokedBothWays) {
  // Runs inside Command(), while the client dispatches the server's call. "answer" is stored
  // before the received variables are copied, which is why it comes first in the reply checked
  // below.
  client_.actions_["client-Mirror"] = [](TestRpc* c, Error*) {
    c->StoreValue("answer", "42");
    c->CopyReceivedVars();
    c->Invoke("peer-reply");
  };
  // Named and positional values are mixed on purpose: "first" and "second" must come back as args
  // in their stored order, and "a" and "expect" as vars.
  client_.StoreValue("", "first");
  client_.StoreValue("a", "1");
  client_.StoreValue("", "second");
  client_.StoreValue("expect", "peer-reply");
  Command("mirror");
  EXPECT_EQ(client_.ServerLevel(), 60) << "from the server's \"protocol\" reply";
  ASSERT_EQ(client_.Funcs(), (std::vector<std::string>{"client-Mirror"}));
  EXPECT_EQ(client_.Received()[0].args, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(client_.Received()[0].vars,
            (Vars{{"a", "1"}, {"expect", "peer-reply"}, {"func", "client-Mirror"}}));
  EXPECT_FALSE(client_.EndFlag());
  std::vector<Record> t = Finish();

  EXPECT_EQ(Sequence(t), (std::vector<std::string>{"C protocol", "S protocol", "C user-mirror",
                                                   "S client-Mirror", "C peer-reply", "S release",
                                                   "C release2"}));
  // Names are compared in full, but values only at fixed positions: 2 is "client", 4 is "port" and
  // 7 is "autoTune". The values of "sndbuf" and "rcvbuf" are left unchecked.
  std::vector<std::string> names;
  for (const auto& [n, v] : t[0].vars) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cmpfile", "altSync", "client", "host", "port",
                                             "sndbuf", "rcvbuf", "autoTune", "func"}));
  EXPECT_EQ(t[0].vars[2].second, "100");
  EXPECT_EQ(t[0].vars[4].second, Address());
  EXPECT_EQ(t[0].vars[7].second, "1");
  const Record* reply = Find(t, "C", "peer-reply");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->vars,
            (Vars{{"answer", "42"}, {"a", "1"}, {"expect", "peer-reply"}, {"func", "peer-reply"}}));
  EXPECT_TRUE(reply->args.empty()) << "positional arguments are not echoed";
}

// "flush1" from the server is answered by "flush2" with its variables; nothing changes here. An
// unsolicited "flush2" changes no counter either.
TEST_F(TestServerTest, FlushRequestsAreEchoedAndCountersStayPut) {
  client_.StoreValue("himark", "2000");
  Command("flush");
  // Makes the mirror command answer with a "flush2" that no "flush1" asked for. Its nonzero
  // numbers must leave all four counters below at 0.
  client_.StoreValue("reply", "flush2");
  client_.StoreValue("fseq", "5060");
  client_.StoreValue("rseq", "7");
  Command("mirror");
  EXPECT_EQ(client_.Outstanding(), 0);
  EXPECT_EQ(client_.ReverseOutstanding(), 0);
  EXPECT_EQ(client_.ForwardCount(), 0);
  EXPECT_EQ(client_.FlushesPending(), 0);
  EXPECT_FALSE(client_.RecvError()->Test());
  std::vector<Record> t = Finish();
  const Record* request = Find(t, "S", "flush1");
  const Record* answer = Find(t, "C", "flush2");
  ASSERT_NE(request, nullptr);
  ASSERT_NE(answer, nullptr);
  // Guards the index and the end() - 1 below, which need a non-empty list.
  ASSERT_EQ(request->vars.size(), 3u);
  EXPECT_EQ(request->vars[0], (std::pair<std::string, std::string>{"himark", "2000"}));
  // The last variable is "func", so the expected answer is the request with only that one
  // replaced: himark=2000 and the second variable stay, and func=flush1 becomes func=flush2.
  Vars expected(request->vars.begin(), request->vars.end() - 1);
  expected.emplace_back("func", "flush2");
  EXPECT_EQ(answer->vars, expected);
  EXPECT_EQ(Sequence(t).back(), "C release2");
}

TEST_F(TestServerTest, CompressionBothWaysMovesMegabytesByteExact) {
  Command("compress");
  ASSERT_NE(client_.Transport(), nullptr);
  EXPECT_TRUE(client_.Transport()->RecvCompressed());
  EXPECT_TRUE(client_.Transport()->SendCompressed());
  std::vector<std::string> payloads;
  // Different seeds give different payloads, so a repeated or swapped reply would not match.
  for (uint32_t seed : {1u, 2u}) {
    std::vector<char> bytes = net::testing::TestBytes(3 << 20, seed);
    payloads.emplace_back(bytes.begin(), bytes.end());
    // This reference is used only within the iteration, since the next emplace_back may move the
    // strings.
    const std::string& p = payloads.back();
    // The explicit length lets the data contain zero bytes.
    client_.StoreValue("data", StrPtr(p.data(), static_cast<uint32_t>(p.size())));
    Command("mirror");
  }
  ASSERT_EQ(client_.Funcs(), (std::vector<std::string>{"client-Mirror", "client-Mirror"}));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MB each.
    EXPECT_TRUE(client_.Received()[i].Get("data") == payloads[i]) << "mirrored data differs";
  }
  EXPECT_FALSE(client_.RecvError()->Test()) << client_.RecvError()->FmtText().Text();
  std::vector<Record> t = Finish();
  // The two directions interleave as the threads run; each keeps its own order.
  std::vector<std::string> fromClient, fromServer;
  // The first letter of each entry, C or S, selects the list it is added to.
  for (const std::string& s : Sequence(t)) (s[0] == 'C' ? fromClient : fromServer).push_back(s);
  EXPECT_EQ(fromClient, (std::vector<std::string>{"C protocol", "C user-compress", "C compress2",
                                                  "C user-mirror", "C user-mirror", "C release2"}));
  // One "release" for each of the three commands; "compress1" comes before the first and is
  // answered by the client's "compress2".
  EXPECT_EQ(fromServer,
            (std::vector<std::string>{"S protocol", "S compress1", "S release", "S client-Mirror",
                                      "S release", "S client-Mirror", "S release"}));
  const Record* mirror = Find(t, "C", "user-mirror");
  ASSERT_NE(mirror, nullptr);
  // The transcript shows only the length here, "len:3145728". The content was checked above on the
  // mirrored copy.
  EXPECT_EQ(mirror->vars[0].second, "len:" + std::to_string(3 << 20));
}

// The server sends half a frame and closes: the cut body is reported, the dispatch ends, and the
// connection is dead.
TEST_F(TestServerTest, ConnectionDroppedMidMessage) {
  client_.StoreValue("size", "100000");
  Command("drop");
  EXPECT_TRUE(client_.RecvError()->CheckId(MsgRpc::PartialMessage))
      << client_.RecvError()->FmtText().Text();
  EXPECT_TRUE(client_.Received().empty());
  // Invoke() returns 0 once the connection is dead. Finish() is not used for the same reason: its
  // "release2" could not be sent.
  EXPECT_EQ(client_.Invoke("user-mirror"), 0);
  client_.Disconnect();
  EXPECT_EQ(server_.Wait(), 0);
}

TEST_F(TestServerTest, ServerClosingIsPartnerExited) {
  // No "release" arrives, so the dispatch ends because the receive side does. The error differs
  // from the one for a connection cut inside a message.
  Command("close");
  EXPECT_TRUE(client_.RecvError()->CheckId(MsgRpc::PartnerExited));
  EXPECT_EQ(client_.RecvError()->FmtText().ToString(), "Partner exited unexpectedly.");
  client_.Disconnect();
  EXPECT_EQ(server_.Wait(), 0);
}

TEST_F(TestServerTest, ReplayedMessagesAllArrive) {
  client_.StoreValue("count", "3000");
  client_.StoreValue("size", "200");
  Command("replay");
  // Fatal on a mismatch, because back() below needs a non-empty list.
  ASSERT_EQ(client_.Received().size(), 3000u);
  EXPECT_EQ(client_.Received().back().Get("data"), std::string(200, 'r'));
  Finish();
}

// Each malformed frame from the server gives its exact error, runs no handler, and leaves the
// connection dead: nothing more is read or sent.
class MalformedFrameTest
    : public TestServerTest,
      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(MalformedFrameTest, ExactErrorAndADeadConnection) {
  // The parameter holds the name of the frame the server should send and the exact error text the
  // client must report.
  auto [name, expected] = GetParam();
  client_.StoreValue("", name);
  Command("malformed");
  EXPECT_EQ(client_.RecvError()->FmtText().ToString(), expected);
  EXPECT_TRUE(client_.Received().empty()) << "no handler, not even errorHandler, ran";
  EXPECT_EQ(client_.Invoke("user-mirror"), 0);
  // A second dispatch on the dead connection must return without reading, and must neither replace
  // the first error nor add to it.
  client_.DispatchToEnd();
  EXPECT_EQ(client_.RecvError()->FmtText().ToString(), expected) << "reported once";
  EXPECT_TRUE(client_.Received().empty());
  client_.Disconnect();
  EXPECT_EQ(server_.Wait(), 0);
}

constexpr char kNotClient[] = "RpcTransport: partner is not a Quorvale client/server.";

// Seven of the nine frames share one error. The exceptions are "cut-body", where the data ends
// early, and "missing-func", whose error is about the absent function name.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        std::pair<const char*, const char*>{"bad-check", kNotClient},
        std::pair<const char*, const char*>{"length-10", kNotClient},
        std::pair<const char*, const char*>{"length-1fffffff", kNotClient},
        std::pair<const char*, const char*>{"cut-body", "RpcTransport: partial message read"},
        std::pair<const char*, const char*>{"value-without-nul", kNotClient},
        std::pair<const char*, const char*>{"value-past-end", kNotClient},
        std::pair<const char*, const char*>{"value-length-2g", kNotClient},
        std::pair<const char*, const char*>{"name-without-nul", kNotClient},
        std::pair<const char*, const char*>{"missing-func", "Required parameter 'func' not set!"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so
      // "value-length-2g" becomes "value_length_2g".
      std::string n = info.param.first;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

}  // namespace
