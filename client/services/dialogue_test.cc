// Tests of the dialogue services against the scripted test server: editing text through the user's
// editor, progress indicators, URLs, variables sent in pieces and their acknowledgement, and the
// zero-sync command run after a saved form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "client/services/dialoguehandles.h"
#include "client/testing/connected_api.h"
#include "client/testing/dialogue_script.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_progress.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "files/filesys.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/testing/address_limit.h"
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
using client::testing::RecordingProgress;
using json = nlohmann::json;
using namespace client::testing::script;  // NOLINT: the script vocabulary

// A user with an editor, a browser and indicators that record what they are given.
class DialogueUser : public RecordingClientUser {
 public:
  enum class EditAction { kKeep, kChange, kFail };

  ClientProgress* CreateProgress(int type) override {
    extra.push_back("progress new " + std::to_string(type));
    if (type == 99) return nullptr;  // a kind this user shows no indicator for
    return new RecordingProgress(&extra);
  }
  void OpenUrl(const StrPtr& url) override { extra.push_back("url " + url.ToString()); }
  void Edit(FileSys* file, Error* e) override {
    editedPath = file->Path()->ToString();
    struct stat st;
    if (stat(editedPath.c_str(), &st) == 0) editedMode = st.st_mode & 0777;
    std::ifstream in(editedPath, std::ios::binary);
    seenByEditor.assign(std::istreambuf_iterator<char>(in), {});
    if (action == EditAction::kChange) {
      std::ofstream out(editedPath, std::ios::binary | std::ios::trunc);
      out << "changed by the user\n";
    } else if (action == EditAction::kFail) {
      e->Set(MsgClientUser::EofReadingTerminal);
    }
  }

  EditAction action = EditAction::kKeep;
  std::vector<std::string> extra;
  std::string editedPath;
  std::string seenByEditor;
  unsigned editedMode = 0;
};

// Test services: "client-ShowVar" shows the value assembled under "handle" (or "<none>"), and
// "client-SetSync" sets the sync time that "client-Ack" reports.
void ShowVar(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  const StrPtr* handle = client->Find("handle");
  const StrPtr* value = handle ? FindAssembledVar(client->Handles(), *handle) : nullptr;
  client->CurrentUser()->OutputInfo('0', value ? value->Text() : "<none>");
}
void SetSync(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  client->SetSyncTime(client->Find("time")->ToInt64());
}
const RpcDispatch kTestServices[] = {
    {"client-ShowVar", &ShowVar},
    {"client-SetSync", &SetSync},
    {nullptr, nullptr},
};

class DialogueServiceTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    SetEnv("TMPDIR", dir_.path());
  }

  static void AddServices(ClientApi* api) {
    api->GetClientObject()->GetService()->AddDispatchTable(kTestServices);
  }

  // The client's replies to the commands, as "func name=value ..." lines (variables of the echo
  // left out: only those named in keep).
  std::vector<std::string> Replies(const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (const Record& r : ClientMessages(ReadTranscript(transcript_))) {
      if (r.func.rfind("dm-", 0) != 0) continue;
      std::string line = r.func;
      for (const auto& [n, v] : r.vars)
        for (const std::string& k : keep)
          if (n == k) line += " " + n + "=" + v;
      out.push_back(line);
    }
    return out;
  }
};

// The editor keeps the text, changes it, or fails: "compare" tells the server whether the text
// changed, the edited text goes back, a failure is reported and answered on "decline", and the
// temporary file is gone afterwards.
TEST_F(DialogueServiceTest, EditDataSendsBackWhatTheEditorLeft) {
  using Action = DialogueUser::EditAction;
  const std::string form = "Client: ws1\n\tline two\n";
  struct Row {
    const char* name;
    Action action;
    bool compare;
    std::string reply;
    int errors;
  } rows[] = {
      {"kept", Action::kKeep, true, "dm-Edited compare=same data=" + form, 0},
      {"changed", Action::kChange, true, "dm-Edited compare=diff data=changed by the user\n", 0},
      {"changed, no compare", Action::kChange, false, "dm-Edited data=changed by the user\n", 0},
      {"editor failed", Action::kFail, true, "dm-EditFailed compare=diff data=", 1},
  };
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DialogueUser user;
    user.action = r.action;
    json script = Script({Step("edit_data", {{"data", form}, {"compare", r.compare}})});
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    // The editor saw the server's text in a file only its owner may write.
    EXPECT_EQ(user.seenByEditor, form);
    EXPECT_EQ(user.editedMode & 0077, 0u);
    EXPECT_NE(user.editedMode & 0200, 0u);
    struct stat st;
    EXPECT_NE(stat(user.editedPath.c_str(), &st), 0) << user.editedPath << " left behind";
    EXPECT_EQ(session.Api().GetErrors(), r.errors);
    if (r.errors) {
      ASSERT_FALSE(user.Errors().empty());
      EXPECT_TRUE(user.Errors().back()->CheckId(MsgClientUser::EofReadingTerminal));
    }
    std::vector<std::string> replies = Replies({"compare", "data"});
    ASSERT_FALSE(replies.empty());
    // The first "compare" is the client's own; the request's echo comes after "data".
    std::string got = replies.back();
    if (r.compare) got = got.substr(0, got.rfind(" compare="));
    EXPECT_EQ(got, r.reply);
  }
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// Progress indicators, URLs, variables in pieces and acknowledgements, one script per row: the
// user's calls, the errors counted and the replies the server received.
TEST_F(DialogueServiceTest, DialogueServicesTable) {
  const std::string kOutOfBounds = "error error Data received out of boundaries.";
  const std::string kBadUrl =
      "error error Can't navigate to URL: protocol must either be http or https!";
  auto Progress = [](const std::string& handle, const Strings& vars) {
    return Step("progress", {{"handle", handle}, {"vars", Pairs(vars)}});
  };
  auto Url = [](const std::string& url) { return Step("open_url", {{"url", url}}); };
  auto Ack = [](const std::string& handle) { return Step("ack", {{"handle", handle}}); };
  // "write_var_partial" of value under handle, with further arguments.
  auto Pieces = [](const std::string& handle, const std::string& value, json more) {
    json args = {{"handle", handle}, {"value", value}};
    for (auto& [k, v] : more.items()) args[k] = v;
    return Step("write_var_partial", args);
  };
  struct Row {
    const char* name;
    json script;
    std::vector<std::string> events;
    int errors;
    std::vector<std::string> replies = {};
    int maxBody = 0;  // rpc.recv.maxbody for the row; 0 leaves the default
  } rows[] = {
      {"progress in one message, done 0",
       Script({Progress(
           "p",
           {{"type", "3"}, {"desc", "Files"}, {"total", "5"}, {"update", "2"}, {"done", "0"}})}),
       {"progress new 3", "progress desc Files 0", "progress total 5", "progress update 2",
        "progress done 1", "progress deleted"},
       0},
      {"progress over messages, done 1, clamped to 32 bits",
       Script(
           {Progress("p",
                     {{"type", "1"}, {"desc", "Bytes"}, {"units", "2"}, {"total", "5000000000"}}),
            Progress("p", {{"update", "4294967297"}}), Progress("p", {{"done", "1"}})}),
       {"progress new 1", "progress desc Bytes 2", "progress total 2147483647",
        "progress update 2147483647", "progress done 2", "progress deleted"},
       0},
      {"progress left open is deleted at the end of the command",
       Script({Progress("p", {{"type", "2"}, {"update", "-1"}})}),
       {"progress new 2", "progress update -1", "progress deleted"},
       0},
      {"progress the user does not show",
       Script({Progress("p", {{"type", "99"}, {"done", "1"}})}),
       {"progress new 99"},
       0},
      {"progress without type",
       Script({Progress("p", {{"update", "1"}})}),
       {"error error Fatal client error; disconnecting!\nOperation 'client-Progress' failed.\n"
        "Required parameter 'type' not set!"},
       1},
      {"urls",
       Script({Url("http://a/b"), Url("https://c"), Url("file:///etc/passwd"),
               Url("javascript:alert(1)"), Url("HTTP://upper")}),
       {"url http://a/b", "url https://c", kBadUrl, kBadUrl, kBadUrl},
       3},
      {"variable in pieces, acknowledged",
       Script({Pieces("v", "hello, world", {{"pieces", 3}}),
               Send("client-ShowVar", {{"handle", "v"}}), Ack("v")}),
       {"info 0 hello, world"},
       0,
       {"dm-Acked"}},
      {"piece past the declared size",
       Script({Pieces("v", "abcdef", {{"extra", json::array({json::array({5, 1, "xy"})})}}),
               Send("client-ShowVar", {{"handle", "v"}}), Ack("v")}),
       {kOutOfBounds, "info 0 <none>"},
       1,
       {"dm-Declined"}},
      {"negative offset, then later pieces ignored",
       Script(
           {Pieces("v", "ab",
                   {{"pieces", 1},
                    {"extra", json::array({json::array({-1, 0, "a"}), json::array({0, 0, "a"})})}}),
            Ack("v")}),
       {kOutOfBounds},
       1,
       {"dm-Declined"}},
      {"piece number beyond the count",
       Script(
           {Pieces(
                "v", "ab",
                {{"pieces", 1}, {"count", 1}, {"extra", json::array({json::array({1, 2, "b"})})}}),
            Ack("v")}),
       {kOutOfBounds},
       1,
       {"dm-Declined"}},
      // An offset whose sum with the length wraps in 64 bits must not pass the check.
      {"offset near 2^63",
       Script({Pieces("v", "ab",
                      {{"pieces", 1},
                       {"extra", json::array({json::array({"9223372036854775807", 0, "ab"})})}}),
               Ack("v")}),
       {kOutOfBounds},
       1,
       {"dm-Declined"}},
      {"size above 4 GiB",
       Script({Pieces("v", "ab", {{"pieces", 1}, {"size", 4294967296LL}}), Ack("v")}),
       {kOutOfBounds},
       1,
       {"dm-Declined"}},
      {"size above the cap",
       Script({Pieces("v", "ab", {{"pieces", 1}, {"size", 2048}}), Ack("v")}),
       {"error error Variable 'v' refused: the variables sent in pieces would hold 2048 bytes, "
        "more than rpc.recv.maxbody (1024)."},
       1,
       {"dm-Declined"},
       1024},
      // The cap holds for the declared sizes of all of a command's variables together.
      {"declared sizes share the cap",
       Script({Pieces("a", "x", {{"pieces", 1}, {"size", 512}}),
               Pieces("b", "y", {{"pieces", 1}, {"size", 512}}),
               Pieces("c", "z", {{"pieces", 1}, {"size", 1}}), Ack("a"), Ack("b"), Ack("c")}),
       {"error error Variable 'c' refused: the variables sent in pieces would hold 1025 bytes, "
        "more than rpc.recv.maxbody (1024)."},
       1,
       {"dm-Acked", "dm-Acked", "dm-Declined"},
       1024},
      // A refused declaration holds nothing of the cap.
      {"after a refusal the rest of the cap is still there",
       Script({Pieces("a", "x", {{"pieces", 1}, {"size", 1025}}),
               Pieces("b", "y", {{"pieces", 1}, {"size", 1024}}), Ack("a"), Ack("b")}),
       {"error error Variable 'a' refused: the variables sent in pieces would hold 1025 bytes, "
        "more than rpc.recv.maxbody (1024)."},
       1,
       {"dm-Declined", "dm-Acked"},
       1024},
      {"size at the cap",
       Script({Pieces("v", std::string(1024, 'z'), {{"pieces", 4}}),
               Send("client-ShowVar", {{"handle", "v"}}), Ack("v")}),
       {"info 0 " + std::string(1024, 'z')},
       0,
       {"dm-Acked"},
       1024},
      {"ack without a handle, with a sync time past 2038",
       Script({Send("client-SetSync", {{"time", "5000000000"}}), Step("ack", json::object()),
               Step("ack", json::object())}),
       {},
       0,
       {"dm-Acked syncTime=5000000000", "dm-Acked"}},
      {"ack of an unknown handle", Script({Ack("nothing")}), {}, 0, {"dm-Acked"}},
  };

  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}, std::size(rows), AddServices));
  bool first = true;
  size_t repliesBefore = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) {
      ASSERT_TRUE(session.Reconnect(AddServices));
    }
    first = false;
    std::unique_ptr<support::testing::ScopedTunable> cap;
    if (r.maxBody) cap.reset(new support::testing::ScopedTunable("rpc.recv.maxbody", r.maxBody));
    DialogueUser user;
    session.Api().Store("script", r.script.dump().c_str());
    session.Api().Run("script", &user);
    std::vector<std::string> events = user.extra;
    for (const std::string& e : user.Events())
      if (e != "done") events.push_back(e);
    // Indicator calls and user calls are recorded apart; compare them as one list with the
    // indicator's first, which is the order every row produces them in.
    EXPECT_EQ(events, r.events);
    EXPECT_EQ(session.Api().GetErrors(), r.errors);
    std::vector<std::string> replies = Replies({"syncTime"});
    std::vector<std::string> mine(replies.begin() + static_cast<long>(repliesBefore),
                                  replies.end());
    repliesBefore = replies.size();
    EXPECT_EQ(mine, r.replies);
  }
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// After a saved form, Z7ZEROSYNC runs with the message's values expanded: each value reaches the
// program as one argument whatever blanks, quotes or backslashes it holds.
TEST_F(DialogueServiceTest, ZeroSyncGetsEachServerValueAsOneArgument) {
  const std::string out = Path("args.txt");
  const std::string program = Path("record-args.sh");
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> " << out << "\n";
  }
  chmod(program.c_str(), 0700);
  SetEnv("Z7ZEROSYNC", program + " %domainName% --type=%domainType% %absent%");

  const std::string name = "ws \"1\" $(touch x) a\\ b\\";
  const int savedCode = (1 << 28) | (2 << 24) | (6 << 10) | 226;
  auto saved = [&](bool zerosync) {
    Strings vars = {{"domainType", "client"}, {"domainName", name}};
    if (zerosync) vars.push_back({"zerosync", ""});
    return Step(
        "message",
        {{"entries",
          json::array({json::array({"%domainType% %domainName% saved.", "info", savedCode})})},
         {"vars", Pairs(vars)}});
  };
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}));
  RecordingClientUser user;
  // Without "zerosync" nothing runs; with it the program runs once.
  json script = Script({saved(false), saved(true)});
  session.Api().Store("script", script.dump().c_str());
  session.Api().Run("script", &user);
  std::string shown = "info 0 client " + name + " saved.";
  EXPECT_EQ(user.Events(), (std::vector<std::string>{shown, shown, "done"}));
  EXPECT_EQ(session.Api().GetErrors(), 0);
  EXPECT_EQ(session.Finish(), 0) << Dump();

  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "[" + name + "]\n[--type=client]\n[%absent%]\n");
}

// A zero-sync program that cannot be started is reported to the user as the message's sequel.
TEST_F(DialogueServiceTest, ZeroSyncFailureReachesTheUser) {
  SetEnv("Z7ZEROSYNC", Path("no-such-program") + " %domainName%");
  const int savedCode = (1 << 28) | (2 << 24) | (6 << 10) | 226;
  json script = Script({Step(
      "message",
      {{"entries",
        json::array({json::array({"%domainType% %domainName% saved.", "info", savedCode})})},
       {"vars", Pairs({{"domainType", "client"}, {"domainName", "ws"}, {"zerosync", ""}})}})});
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}));
  RecordingClientUser user;
  session.Api().Store("script", script.dump().c_str());
  session.Api().Run("script", &user);
  ASSERT_EQ(user.Events().size(), 3u) << ::testing::PrintToString(user.Events());
  EXPECT_EQ(user.Events()[0], "info 0 client ws saved.");
  EXPECT_EQ(user.Events()[1].rfind("error ", 0), 0u) << user.Events()[1];
  EXPECT_EQ(session.Finish(), 0) << Dump();
}

// The declared sizes a command's variables hold go back when the command ends: each command on the
// connection may declare the whole cap.
TEST_F(DialogueServiceTest, EachCommandMayDeclareTheWholeCap) {
  support::testing::ScopedTunable cap("rpc.recv.maxbody", 1024);
  ConnectedApi session;
  ASSERT_TRUE(session.Start(transcript_, {"--scenario", "dialogue"}));
  for (const char* handle : {"first", "second", "third"}) {
    SCOPED_TRACE(handle);
    json script =
        Script({Step("write_var_partial",
                     {{"handle", handle}, {"value", std::string(1024, 'v')}, {"pieces", 2}}),
                Step("ack", {{"handle", handle}})});
    DialogueUser user;
    session.Api().Store("script", script.dump().c_str());
    session.Api().Run("script", &user);
    EXPECT_EQ(user.Events(), (std::vector<std::string>{"done"}));
    EXPECT_EQ(*session.Engine()->DeclaredVarBytes(), 0);
  }
  EXPECT_EQ(session.Api().GetErrors(), 0);
  std::vector<std::string> replies = Replies({});
  EXPECT_EQ(replies, (std::vector<std::string>{"dm-Acked", "dm-Acked", "dm-Acked"}));
  EXPECT_EQ(session.Finish(), 0) << Dump(40);
}

// --- What the server's messages can make the process hold

// A variable's memory follows its pieces: a piece near the start takes little, and however the
// pieces arrive the value never takes more than its declared size and terminator (growing by half
// again each time would take up to half as much again). The declared sizes count in the total
// while the variables live.
TEST(ClientVarHandleTest, ValueTakesOnlyWhatItsPiecesReachAndNeverMoreThanItsSize) {
  if (!support::testing::HeapCountersWork()) GTEST_SKIP() << "heap counters unavailable";
  constexpr int64_t kSize = 64 << 20;
  constexpr int64_t kSlack = 256 << 10;
  const std::string chunk(4 << 20, 'c');
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> pieces;  // offset, data
    int64_t heldAtMost;                                   // after the pieces, before Value
  } rows[] = {
      {"one byte at the start", {{0, "a"}}, kSlack},
      {"one byte at the end", {{kSize - 1, "z"}}, kSize + kSlack},
      {"pieces in order", {}, kSize + kSlack},
  };
  for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(chunk.size()))
    rows[2].pieces.push_back({off, chunk});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t declared = 0;
    size_t before = support::testing::HeapInUse();
    {
      ClientVarHandle var(static_cast<int32_t>(r.pieces.size()), kSize, &declared);
      EXPECT_EQ(declared, kSize);
      int sequence = 0;
      for (const auto& [offset, data] : r.pieces)
        ASSERT_TRUE(var.AddPiece(offset, sequence++,
                                 StrPtr(data.data(), static_cast<uint32_t>(data.size()))));
      EXPECT_LE(static_cast<int64_t>(support::testing::HeapInUse() - before), r.heldAtMost);
      const StrPtr& value = var.Value();
      EXPECT_EQ(value.Length(), static_cast<uint32_t>(kSize));
      EXPECT_LE(static_cast<int64_t>(support::testing::HeapInUse() - before), kSize + kSlack);
      // Bytes no piece reached read as zeros; the pieces are where they were sent.
      const std::pair<int64_t, std::string>& last = r.pieces.back();
      EXPECT_EQ(std::string(value.Text() + last.first, last.second.size()), last.second);
      if (r.pieces.size() == 1 && last.first > 0) {
        EXPECT_EQ(value.Text()[last.first - 1], '\0');
      }
    }
    EXPECT_EQ(declared, 0);
  }
}

using support::testing::kSanitized;
using support::testing::LimitAddressSpace;

struct AddressSpaceRow {
  const char* name;
  size_t headroom;  // address space allowed beyond what the process has mapped before the command
  json script;
  std::vector<std::string> events;
  int errors;
};

// Runs the row's script with the address space held to what is mapped now plus the row's headroom,
// then connects the same ClientApi again and runs one more command. Prints what differed from the
// row; exits 0 when the process lived through both and nothing differed.
[[noreturn]] void RunWithAddressSpaceLimit(const std::string& transcript,
                                           const AddressSpaceRow& r) {
  bool ok = false;
  {
    ConnectedApi session;
    if (session.Start(transcript, {"--scenario", "dialogue"}, 2)) {
      LimitAddressSpace(r.headroom);
      DialogueUser user;
      session.Api().Store("script", r.script.dump().c_str());
      session.Api().Run("script", &user);
      ok = user.Events() == r.events && session.Api().GetErrors() == r.errors;
      if (!ok) {
        for (const std::string& e : user.Events()) std::fprintf(stderr, "event: %s\n", e.c_str());
        std::fprintf(stderr, "errors: %d\n", session.Api().GetErrors());
      }
      // The engine carries on: the same ClientApi connects again and runs a command.
      ok = Connect(&session.Api(), session.Address()) && ok;
      DialogueUser after;
      json info = Script({Step("info", {{"data", "still here"}})});
      session.Api().Store("script", info.dump().c_str());
      session.Api().Run("script", &after);
      if (after.Events() != std::vector<std::string>{"info 0 still here", "done"}) {
        std::fprintf(stderr, "the command after did not run\n");
        ok = false;
      }
    } else {
      std::fprintf(stderr, "the test server did not start\n");
    }
  }
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Nothing a server sends may end the process: the declared sizes of a command's variables are
// held to rpc.recv.maxbody (256 MiB by default) together, and an allocation that fails anyway,
// in a handler or while a message is read, ends the command with an error. Each row runs in a
// child process whose address space is limited; an abort there fails the row.
TEST_F(DialogueServiceTest, ServerMessagesCannotExhaustTheProcess) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator does not run under an address limit";
  constexpr int64_t kCap = 268435456;
  constexpr size_t kMiB = 1 << 20;
  // A variable declaring the whole cap, with one byte at its last position: about 100 bytes sent.
  auto LastByte = [](const std::string& handle) {
    return Send("client-WriteVarPartial", {{"handle", handle},
                                           {"data", "z"},
                                           {"offset", std::to_string(kCap - 1)},
                                           {"size", std::to_string(kCap)},
                                           {"sequence", "0"},
                                           {"count", "1"}});
  };
  json nine = json::array();
  std::vector<std::string> refusals;
  for (int i = 1; i <= 9; ++i) {
    nine.push_back(LastByte("v" + std::to_string(i)));
    if (i > 1)
      refusals.push_back("error error Variable 'v" + std::to_string(i) +
                         "' refused: the variables sent in pieces would hold 536870912 bytes, "
                         "more than rpc.recv.maxbody (268435456).");
  }
  refusals.push_back("done");
  const std::string kOutOfMemory = "Client out of memory.";
  AddressSpaceRow rows[] = {
      {"nine messages declaring the cap each", 1024 * kMiB, nine, refusals, 8},
      {"a variable the address space cannot hold",
       64 * kMiB,
       Script({LastByte("v")}),
       {"error error Fatal client error; disconnecting!\nOperation 'client-WriteVarPartial' "
        "failed.\n" +
            kOutOfMemory,
        "done"},
       1},
      {"a message the address space cannot hold",
       64 * kMiB,
       Script({Step("send", {{"func", "client-OutputInfo"}, {"fill", {"data", 160 * kMiB}}})}),
       {"error error " + kOutOfMemory, "done"},
       0},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const AddressSpaceRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(RunWithAddressSpaceLimit(transcript_, r), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
