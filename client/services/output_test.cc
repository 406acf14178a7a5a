// Tests of the output services against the scripted test server: which ClientUser call each
// message reaches and how many errors it counts (one table), tagged records gathered in pieces, and
// what a reply carries at server levels 5 and 6.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "client/testing/connected_api.h"
#include "client/testing/dialogue_script.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/testing/heap_counter.h"
#include "support/testing/scoped_tunable.h"
#include "support/testing/settings_test_util.h"

namespace {

using client::testing::ClientMessages;
using client::testing::Connect;
using client::testing::ConnectedApi;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingClientUser;
using json = nlohmann::json;
using namespace client::testing::script;  // NOLINT: the script vocabulary

// Also records the pause and keeps the console quiet.
class OutputUser : public RecordingClientUser {
 public:
  void ErrorPause(const char* text, Error*) override { pauses.push_back(text); }
  std::vector<std::string> pauses;
};

using OutputServiceTest = client::testing::ScriptedServerTest;

TEST_F(OutputServiceTest, EachServiceReachesItsUserCallAndCountsItsErrors) {
  // Newest message first, as the user's HandleError formats them.
  auto missing = [](const std::string& func) {
    return "error error Fatal client error; disconnecting!\nOperation 'client-" + func +
           "' failed.\nRequired parameter 'data' not set!";
  };
  struct Row {
    const char* name;
    json script;
    std::vector<std::string> events;
    int errors;
    std::vector<std::string> pauses = {};
  } rows[] = {
      {"error counted", Script({Step("error", {{"data", "boom\n"}})}), {"outputError boom\n"}, 1},
      {"error with warning not counted",
       Script({Step("error", {{"data", "careful\n"}, {"warning", true}})}),
       {"outputError careful\n"},
       0},
      // Counted before "data" is read, then the missing variable is the dispatcher's: two.
      {"error without data", Script({Send("client-OutputError", {})}), {missing("OutputError")}, 2},
      {"warning error without data",
       Script({Send("client-OutputError", {{"warning", ""}})}),
       {missing("OutputError")},
       1},
      {"info without level", Script({Step("info", {{"data", "hello"}})}), {"info 0 hello"}, 0},
      {"info level",
       Script({Step("info", {{"data", "deeper"}, {"level", "2x"}})}),
       {"info 2 deeper"},
       0},
      {"data as info",
       Script({Send("client-OutputData", {{"data", "d"}, {"level", "1"}})}),
       {"info 1 d"},
       0},
      {"info without data",
       Script({Send("client-OutputInfo", {{"level", "1"}})}),
       {missing("OutputInfo")},
       1},
      {"text", Script({Step("text", {{"data", "a\nb"}})}), {"text a\nb"}, 0},
      {"binary", Script({Step("binary", {{"data", "\x01\x02"}})}), {"binary \x01\x02"}, 0},
      {"pause", Script({Send("client-ErrorPause", {{"data", "stop"}})}), {}, 0, {"stop"}},
      {"old text form, failed",
       Script({Step("handle_error", {{"severity", "failed"},
                                     {"messages", Messages({{"%s is 100%% bad", {"x%y"}}})}})}),
       {"error error x%y is 100% bad"},
       1},
      {"old text form, warning",
       Script({Step("handle_error",
                    {{"severity", "warning"}, {"messages", Messages({{"mild", {}}})}})}),
       {"error warning mild"},
       0},
      {"message, info",
       Script({Message("hi %who%", "info", {{"who", "you"}})}),
       {"info 0 hi you"},
       0},
      {"message, failed",
       Script({Message("no %what%", "failed", {{"what", "way"}})}),
       {"error error no way"},
       1},
      {"message, warning", Script({Message("hmm", "warning", {})}), {"error warning hmm"}, 0},
      // Two partial records and a whole one: one record of all three messages' variables, in
      // order, "func" of each message included.
      {"partial records gathered",
       Script({Step("fstat_partial", {{"vars", Pairs({{"a", "1"}, {"b", "2"}})}}),
               Step("fstat_partial", {{"vars", Pairs({{"c", "3"}})}}),
               Step("fstat", {{"vars", Pairs({{"d", "4"}})}})}),
       {"stat a=1 b=2 func=client-FstatPartial c=3 func=client-FstatPartial d=4 "
        "func=client-FstatInfo"},
       0},
      // Output between them drops what was gathered.
      {"output drops gathered",
       Script({Step("fstat_partial", {{"vars", Pairs({{"a", "1"}})}}),
               Step("info", {{"data", "between"}}),
               Step("fstat", {{"vars", Pairs({{"d", "4"}})}})}),
       {"info 0 between", "stat d=4 func=client-FstatInfo"},
       0},
      {"message drops gathered",
       Script({Step("fstat_partial", {{"vars", Pairs({{"a", "1"}})}}), Message("note", "info", {}),
               Step("fstat", {{"vars", Pairs({{"d", "4"}})}})}),
       {"info 0 note", "stat d=4 func=client-FstatInfo"},
       0},
      {"two records",
       Script({Step("fstat", {{"vars", Pairs({{"a", "1"}})}}),
               Step("fstat", {{"vars", Pairs({{"b", "2"}})}})}),
       {"stat a=1 func=client-FstatInfo", "stat b=2 func=client-FstatInfo"},
       0},
  };

  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}, std::size(rows)));
  bool first = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) {
      ASSERT_TRUE(session.Reconnect());
    }
    first = false;
    OutputUser user;
    session.Api().Store("script", r.script.dump().c_str());
    session.Api().Run("script", &user);
    std::vector<std::string> want = r.events;
    want.push_back("done");
    EXPECT_EQ(user.Events(), want);
    EXPECT_EQ(session.Api().GetErrors(), r.errors);
    EXPECT_EQ(user.pauses, r.pauses);
  }
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// "trans" = "no" passes the server's bytes as they are, even while translation is on; any other
// value (or none) converts them to the user's character set.
TEST_F(OutputServiceTest, TextIsTranslatedUnlessTheServerSaysNo) {
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue", "--unicode"}, 1,
                            [](ClientApi* api) { api->SetCharset("iso8859-1"); }));
  json script = Script({Step("text", {{"data", "\u00e9"}, {"trans", "no"}}),
                        Step("text", {{"data", "\u00e9"}}),
                        Step("text", {{"data", "\u00e9"}, {"trans", "yes"}})});
  RecordingClientUser user;
  // Written in ASCII, so the request's own translation leaves it as it is.
  session.Api().Store("script", script.dump(-1, ' ', true).c_str());
  session.Api().Run("script", &user);
  EXPECT_EQ(user.Events(),
            (std::vector<std::string>{"text \xC3\xA9", "text \xE9", "text \xE9", "done"}));
  EXPECT_EQ(session.Api().GetErrors(), 0);
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// A reply carries the handler's own variables, then (for servers below level 6) the per-command
// variables again, then the request's variables except "func" and "data".
TEST_F(OutputServiceTest, ReplyCarriesOwnVariablesPerCommandOnesBelowLevelSixAndTheEcho) {
  for (int level : {5, 6}) {
    SCOPED_TRACE(level);
    transcript_ = Path("level" + std::to_string(level) + ".jsonl");
    ConnectedApi session;
    ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue-" + std::to_string(level)}));
    json script = Script(
        {Send("client-InputData", {{"confirm", "dm-Input"}, {"data", "theirs"}, {"extra", "x"}}),
         Step("expect", {{"func", "dm-Input"}})});
    RecordingClientUser user;
    user.SetInput("typed");
    session.Api().SetUser("u1");
    session.Api().SetClient("ws1");
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    EXPECT_EQ(session.Api().GetErrors(), 0);
    ASSERT_EQ(session.Finish(), 0) << Dump();

    Record command, reply;
    for (const Record& r : ClientMessages(ReadTranscript(transcript_))) {
      if (r.func == "user-script") command = r;
      if (r.func == "dm-Input") reply = r;
    }
    ASSERT_EQ(reply.func, "dm-Input") << Dump();
    std::vector<std::string> want = {"data"};
    if (level < 6) {
      // The per-command variables, exactly as the command itself carried them.
      for (const auto& [n, v] : command.vars)
        if (n != "script" && n != "prog" && n != "func" && !n.empty()) want.push_back(n);
      EXPECT_EQ(reply.Get("client"), "ws1");
      EXPECT_EQ(reply.Get("user"), "u1");
    }
    want.push_back("confirm");
    want.push_back("extra");
    // The function invoked travels last, as in every message.
    want.push_back("func");
    EXPECT_EQ(reply.Names(), want) << Dump();
    EXPECT_EQ(reply.Get("data"), "typed");
  }
}

// A user may look into the record it is given and change it: what it stores stays in that record
// and never reaches a reply or the next record, and the record shows the message's variables
// whether it was translated or not.
TEST_F(OutputServiceTest, AUserThatChangesItsRecordChangesNothingElse) {
  class ChangingUser : public OutputUser {
   public:
    void OutputStat(StrDict* record) override {
      const StrPtr* b = record->Find("b");
      seen.push_back(b ? b->ToString() : "<no b>");
      record->StoreValue("planted", "x");
      record->DropValue("a");
      OutputUser::OutputStat(record);
    }
    std::vector<std::string> seen;
  };
  const json script = Script({Step("fstat", {{"vars", Pairs({{"a", "1"}, {"b", "\u00e9"}})}}),
                              Send("client-InputData", {{"confirm", "dm-Input"}}),
                              Step("expect", {{"func", "dm-Input"}}),
                              Step("fstat", {{"vars", Pairs({{"a", "3"}})}})});
  struct Row {
    const char* name;
    bool unicode;
    const char* b;  // "b" as the user sees it
  } rows[] = {{"untranslated", false, "\xC3\xA9"}, {"translated", true, "\xE9"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    transcript_ = Path(std::string(r.name) + ".jsonl");
    ConnectedApi session;
    std::vector<std::string> serverArgs = {"--scenario", "dialogue"};
    if (r.unicode) serverArgs.push_back("--unicode");
    ASSERT_TRUE(session.Start(transcript_, serverArgs, 1, [&](ClientApi* api) {
      if (r.unicode) api->SetCharset("iso8859-1");
    }));
    ChangingUser user;
    user.SetInput("typed");
    session.Api().Store("script", script.dump(-1, ' ', true).c_str());
    session.Api().Run("script", &user);
    EXPECT_EQ(user.seen, (std::vector<std::string>{r.b, "<no b>"}));
    EXPECT_EQ(user.Events(), (std::vector<std::string>{
                                 std::string("stat b=") + r.b + " func=client-FstatInfo planted=x",
                                 "input", "stat func=client-FstatInfo planted=x", "done"}));
    EXPECT_EQ(session.Api().GetErrors(), 0);
    ASSERT_EQ(session.Finish(), 0) << Dump();
    for (const Record& m : ClientMessages(ReadTranscript(transcript_))) {
      for (const std::string& n : m.Names()) EXPECT_NE(n, "planted") << m.func;
    }
  }
}

// Records gathered in pieces belong to their command: whatever a server left gathered when a
// command ended (or its connection went) is not shown as part of a later command's record.
TEST_F(OutputServiceTest, PartialRecordsEndWithTheirCommand) {
  const json planted = Script({Step("fstat_partial", {{"vars", Pairs({{"planted", "1"}})}})});
  const json record = Script({Step("fstat", {{"vars", Pairs({{"b", "2"}})}})});
  struct Row {
    const char* name;
    bool reconnect;  // Final and Init on the same ClientApi between the two commands
  } rows[] = {{"next command", false}, {"next connection", true}};
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}, 3));
  bool first = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) {
      ASSERT_TRUE(session.Reconnect());
    }
    first = false;
    OutputUser user;
    session.Api().Store("script", planted.dump().c_str());
    session.Api().Run("script", &user);
    if (r.reconnect) {
      Error e;
      session.Api().Final(&e);
      ASSERT_TRUE(Connect(&session.Api(), session.Address()));
    }
    session.Api().Store("script", record.dump().c_str());
    session.Api().Run("script", &user);
    EXPECT_EQ(user.Events(),
              (std::vector<std::string>{"done", "stat b=2 func=client-FstatInfo", "done"}));
    EXPECT_EQ(session.Api().GetErrors(), 0);
  }
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// "client-HeapMark": what the heap holds at that point of the command, kept for the test.
std::vector<size_t> heapMarks;
void HeapMark(Rpc*, Error*) { heapMarks.push_back(support::testing::HeapInUse()); }
const RpcDispatch kHeapMark[] = {{"client-HeapMark", &HeapMark}, {nullptr, nullptr}};

// A record gathered in pieces costs in step with the bytes the server sent for it, not hundreds of
// bytes for each variable, and the memory is given back when its command ends.
TEST_F(OutputServiceTest, PartialRecordsCostInStepWithTheirBytesAndGoWithTheCommand) {
  if (!support::testing::HeapCountersWork()) GTEST_SKIP() << "heap counters unavailable";
  constexpr int kCount = 200000;
  // On the wire each message is a name of 8 letters with a one-letter value and "func": 49 bytes.
  constexpr size_t kWireBytes = 49;
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}, 1, [](ClientApi* api) {
    api->GetClientObject()->GetService()->AddDispatchTable(kHeapMark);
  }));
  heapMarks.clear();
  OutputUser user;
  session.Api().Store("count", std::to_string(kCount).c_str());
  session.Api().Store("mark", "client-HeapMark");
  session.Api().Run("fstat-partials", &user);
  size_t after = support::testing::HeapInUse();
  ASSERT_EQ(heapMarks.size(), 2u) << Dump(40);
  EXPECT_EQ(session.Api().GetErrors(), 0);
  const size_t held = heapMarks[1] - std::min(heapMarks[1], heapMarks[0]);
  EXPECT_LT(held / kCount, 3 * kWireBytes) << held << " bytes held for " << kCount << " messages";
  const size_t left = after - std::min(after, heapMarks[0]);
  EXPECT_LT(left, held / 20) << left << " bytes still held after the command";
  EXPECT_EQ(session.Finish(), 0);
}

// The record gathered in pieces is held to rpc.recv.maxbody: past it the command ends with a fatal
// error instead of the client growing without bound or showing a record cut short.
TEST_F(OutputServiceTest, PartialRecordPastTheCapEndsTheCommand) {
  support::testing::ScopedTunable cap("rpc.recv.maxbody", 4096);
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}, 2));
  struct Row {
    const char* name;
    int count;
    std::vector<std::string> events;
    int errors;
  } rows[] = {
      // Each message holds two pairs: about 120 bytes.
      {"under the cap", 30, {"done"}, 0},
      {"past the cap",
       100,
       {"error error Fatal client error; disconnecting!\nOperation 'client-FstatPartial' "
        "failed.\nTagged output sent in pieces would hold more than rpc.recv.maxbody (4096) "
        "bytes.",
        "done"},
       1},
  };
  bool first = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) {
      ASSERT_TRUE(session.Reconnect());
    }
    first = false;
    OutputUser user;
    session.Api().Store("count", std::to_string(r.count).c_str());
    session.Api().Run("fstat-partials", &user);
    EXPECT_EQ(user.Events(), r.events);
    EXPECT_EQ(session.Api().GetErrors(), r.errors);
    EXPECT_FALSE(session.Engine()->HasPartialOutput());
  }
  session.Finish();
}

}  // namespace
