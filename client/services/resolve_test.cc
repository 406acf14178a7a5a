// The resolve services against the scripted test server: merges closed automatically and through
// the console dialogue, with the reply the server gets (its digest checked against hashlib on the
// server's side) and the disk as the oracle; and the action-resolve dialogue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/merge_user.h"
#include "client/testing/scripted_server_test.h"
#include "support/error.h"

namespace {

namespace fs = std::filesystem;
using client::testing::MergeUser;

// Runs scripted merge and action-resolve steps through a real client and compares what came of
// them with tables of expected results. A case prepares the workspace, queues answers in a
// MergeUser and hands a JSON list of steps to Run, which fills in the workspace path, runs the
// "merges" command and returns the lines the server reported. The user object is created by the
// test and passed in, so its recorded calls, prompts and errors can still be checked after the
// connection is gone. Because expected values are compared as whole lists, an extra reply or
// message fails a case just as a missing one does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// An empty result means that no .tmp file is left at any depth below dir. The directory has to
// exist, since the iterator throws otherwise.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().string());
  return out;
}

class ResolveServicesTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    fs::create_directories(Path("ws"));
  }

  // Replaces each $WS with the workspace directory, so "$WS/file" becomes the full path of
  // ws/file. The search resumes where the replacement starts, not after it, which relies on the
  // directory's own path not containing $WS.
  std::string Expand(std::string text) {
    const std::string key = "$WS";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), Path("ws"));
    return text;
  }

  // Runs "merges" of the scenario with the steps; the lines the server reported come back.
  std::vector<std::string> Run(const std::string& scenario, const std::string& steps,
                               MergeUser* user) {
    client::testing::ScriptedServer server;
    EXPECT_TRUE(server.StartTcp(transcript_, {"--scenario", scenario}));
    {
      // The client lives in its own block so that it is finished and destroyed before the server
      // is waited for; the exit status then covers the whole conversation, the disconnect
      // included.
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
      // Held in a named string because args keeps only a pointer into it, which must stay valid
      // until Run has returned.
      const std::string expanded = Expand(steps);
      const char* args[] = {expanded.c_str()};
      api.SetArguments(1, args);
      api.Run("merges", user);
      Error fe;
      api.Final(&fe);
    }
    EXPECT_EQ(server.Wait(), 0) << Dump(80);
    std::vector<std::string> out;
    // The prefix is seven characters long, so "info 0 merge m no reply" is kept as "merge m no
    // reply"; events of other kinds are dropped.
    for (const std::string& ev : user->Events())
      if (ev.rfind("info 0 ", 0) == 0) out.push_back(ev.substr(7));
    return out;
  }
};

// Each piece pairs a selector with text. The forced rows below show where these land: 17 under
// ORIGINAL, 26 under THEIRS, 28 under YOURS, and the two 15 pieces outside the markers. Taking
// theirs instead leaves "common\ntheirs\nend\n".
const char kConflict[] =
    R"([[15, "common\n"], [17, "base\n"], [26, "theirs\n"], [28, "yours\n"], [15, "end\n"]])";
// Taking theirs gives "a\nt\nz\n", so the selector 10 text is part of theirs.
const char kTheirsOnly[] = R"([[15, "a\n"], [10, "t\n"], [15, "z\n"]])";
const char kYoursOnly[] = R"([[15, "a\n"], [12, "y\n"], [15, "z\n"]])";
// One change from each side with a common line between them: mode "safe" declines this, while
// "auto" merges it to "a\nt\nm\ny\n".
const char kBothSides[] = R"([[15, "a\n"], [10, "t\n"], [15, "m\n"], [12, "y\n"]])";
const char kSame[] = R"([[15, "a\n"], [15, "z\n"]])";

// Builds a list of one step. The three arguments are pasted in unchanged, so each must be valid
// JSON by itself. A close of "{}" names no automatic mode and leaves the choice to the user's
// dialogue.
std::string Merge3(const char* pieces, const std::string& close, const std::string& open = "{}") {
  return std::string(R"([{"op": "merge3", "path": "$WS/file", "pieces": )") + pieces +
         R"(, "open": )" + open + R"(, "close": )" + close + "}]";
}

TEST_F(ResolveServicesTest, CloseMergeRepliesAndPutsTheChoiceInPlace) {
  struct Row {
    const char* name;
    const char* scenario;
    std::string steps;
    // Handed to the user's prompts in this order; empty for rows that should settle without a
    // question.
    std::vector<std::string> answers;
    std::string reply;
    std::string disk;  // the workspace file afterwards
    bool asked;        // whether the user's Resolve ran
  };
  // This is also what the workspace file holds before each row, so a row expecting it on disk
  // checks that the merge left the content alone. In the two-way rows a base equal to this text
  // means that only theirs changed.
  const std::string yours = "a\ny\nz\n";
  // In the replies that take theirs, force tells why: "no" when nothing differed, "theirs" when
  // only theirs changed, "yes" when it was chosen over a conflict. Other choices and declines
  // carry "-". A digest is absent for declines, for edited results and where none was available to
  // send. The out-of-range selector 4294967306 is 2^32 + 10, so cutting it to 32 bits would turn
  // it into the valid selector 10 and the row would no longer decline.
  const std::vector<Row> rows = {
      {"safe: only yours changed",
       "merges",
       Merge3(kYoursOnly, R"({"auto": "safe"})"),
       {},
       "merge m confirm how=yours digest=yours force=-",
       yours,
       false},
      {"safe: only theirs changed",
       "merges",
       Merge3(kTheirsOnly, R"({"auto": "safe"})"),
       {},
       "merge m confirm how=theirs digest=theirs force=theirs",
       "a\nt\nz\n",
       false},
      {"safe: nothing changed",
       "merges",
       Merge3(kSame, R"({"auto": "safe"})"),
       {},
       "merge m confirm how=theirs digest=theirs force=no",
       "a\nz\n",
       false},
      {"safe: both changed is declined",
       "merges",
       Merge3(kBothSides, R"({"auto": "safe"})"),
       {},
       "merge m decline how=- digest=absent force=-",
       yours,
       false},
      {"auto: both changed is merged",
       "merges",
       Merge3(kBothSides, R"({"auto": "auto"})"),
       {},
       "merge m confirm how=merged digest=merged force=-",
       "a\nt\nm\ny\n",
       false},
      {"force: a conflict is accepted as edited, markers and all",
       "merges",
       Merge3(kConflict, R"({"auto": "force"})"),
       {},
       "merge m confirm how=edit digest=absent force=-",
       "common\n>>>> ORIGINAL \nbase\n==== THEIRS \ntheirs\n==== YOURS \nyours\n<<<<\nend\n",
       false},
      {"force below level 11: an edit is reported as merged, with no digest",
       "merges-10",
       Merge3(kConflict, R"({"auto": "force"})"),
       {},
       "merge m confirm how=merged digest=absent force=-",
       "common\n>>>> ORIGINAL \nbase\n==== THEIRS \ntheirs\n==== YOURS \nyours\n<<<<\nend\n",
       false},
      {"the dialogue: theirs over a conflict is forced",
       "merges",
       Merge3(kConflict, "{}"),
       {"at", "y"},
       "merge m confirm how=theirs digest=theirs force=yes",
       "common\ntheirs\nend\n",
       true},
      {"the dialogue: skip",
       "merges",
       Merge3(kConflict, "{}"),
       {"s"},
       "merge m decline how=- digest=absent force=-",
       yours,
       true},
      {"names reach the markers",
       "merges",
       Merge3(kConflict, R"({"auto": "force"})",
              R"({"baseName": "//b#1", "theirName": "//t#2", "yourName": "my file"})"),
       {},
       "merge m confirm how=edit digest=absent force=-",
       "common\n>>>> ORIGINAL //b#1\nbase\n==== THEIRS //t#2\ntheirs\n==== YOURS my "
       "file\nyours\n<<<<\nend\n",
       false},
      {"no confirmation function: no reply, nothing changed",
       "merges",
       Merge3(kTheirsOnly, R"({"confirm": false})"),
       {},
       "merge m no reply",
       yours,
       false},
      {"a bad selector fails the merge, which is declined without asking",
       "merges",
       Merge3(R"([[15, "a\n"], ["1x", "t\n"], [15, "z\n"]])", "{}"),
       {},
       "merge m decline how=- digest=absent force=-",
       yours,
       false},
      {"a selector out of range likewise",
       "merges",
       Merge3(R"([[15, "a\n"], [4294967306, "t\n"]])", "{}"),
       {},
       "merge m decline how=- digest=absent force=-",
       yours,
       false},
      {"a type that does not parse is read as far as it goes below level 54",
       "merges-15",
       Merge3(kTheirsOnly, R"({"auto": "safe"})", R"({"type": "0xyz", "type3": "0x"})"),
       {},
       "merge m confirm how=theirs digest=theirs force=theirs",
       "a\nt\nz\n",
       false},
      {"two-way with the base digest: theirs changed",
       "merges",
       R"([{"op": "merge2", "path": "$WS/file", "theirs": "new\n", "base": "a\ny\nz\n",
           "close": {"auto": "safe"}}])",
       {},
       "merge m confirm how=theirs digest=theirs force=theirs",
       "new\n",
       false},
      {"two-way below level 16: the digest is not used",
       "merges-15",
       R"([{"op": "merge2", "path": "$WS/file", "theirs": "new\n", "base": "a\ny\nz\n",
           "close": {"auto": "safe"}}])",
       {},
       "merge m decline how=- digest=absent force=-",
       yours,
       false},
      {"two-way without digests: identical files, and no empty digest is sent",
       "merges",
       R"([{"op": "merge2", "path": "$WS/file", "theirs": "a\ny\nz\n", "close": {"auto": "safe"}}])",
       {},
       "merge m confirm how=theirs digest=absent force=no",
       yours,
       false},
      {"two-way: yours changed",
       "merges",
       R"([{"op": "merge2", "path": "$WS/file", "theirs": "old\n", "base": "old\n",
           "yours": "a\ny\nz\n", "close": {"auto": "safe"}}])",
       {},
       "merge m confirm how=yours digest=yours force=-",
       yours,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once for the whole table, so the workspace is rebuilt here; otherwise a temporary
    // file or a result left by one row could decide the outcome of the next.
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    WriteFile(Path("ws/file"), yours);
    MergeUser user;
    for (const std::string& a : row.answers) user.AddAnswer(a);
    const std::vector<std::string> lines = Run(row.scenario, row.steps, &user);
    // Comparing with a list of one also catches a merge that is answered twice.
    EXPECT_EQ(lines, std::vector<std::string>{row.reply});
    EXPECT_EQ(ReadFile(Path("ws/file")), row.disk);
    // Checks both directions: a dialogue that opens in an automatic row fails, and so does one
    // that is skipped in an interactive row.
    EXPECT_EQ(std::find(user.calls.begin(), user.calls.end(), "resolve") != user.calls.end(),
              row.asked);
    // Holds for declined and unanswered merges too: whatever the outcome, the merge has to remove
    // its temporary files.
    EXPECT_EQ(TempFiles(Path("ws")), std::vector<std::string>{});
  }
}

// The parent directory does not exist, so the merge cannot be opened, yet the step still sends a
// piece and a close. Those later messages must be absorbed and the server must still get its one
// reply.
TEST_F(ResolveServicesTest, FailedOpenIgnoresWritesAndDeclinesWithoutAsking) {
  MergeUser user;
  const std::vector<std::string> lines =
      Run("merges",
          R"([{"op": "merge3", "path": "$WS/no/such/dir/file", "pieces": [[15, "a\n"]],
               "close": {}}])",
          &user);
  EXPECT_EQ(lines, std::vector<std::string>{"merge m decline how=- digest=absent force=-"});
  // Nothing at all may reach the recorded calls, neither a dialogue nor a message.
  EXPECT_TRUE(user.calls.empty()) << ::testing::PrintToString(user.calls);
  // Exactly one error: the open reports its failure, and the write and close that follow add none
  // of their own.
  EXPECT_EQ(user.Errors().size(), 1u);
  EXPECT_EQ(TempFiles(Path("ws")), std::vector<std::string>{});
}

TEST_F(ResolveServicesTest, MergePermsLeavesYoursWritableOrNot) {
  // The order matters: after "rw" the file is writable and the next round can rewrite it, whereas
  // a read-only file left by "ro" would normally refuse the WriteFile.
  for (const char* perms : {"rw", "ro"}) {
    SCOPED_TRACE(perms);
    WriteFile(Path("ws/file"), "a\ny\nz\n");
    ::chmod(Path("ws/file").c_str(), 0444);
    MergeUser user;
    const std::vector<std::string> lines =
        Run("merges",
            Merge3(kTheirsOnly, std::string(R"({"auto": "safe", "perms": ")") + perms + R"("})"),
            &user);
    // The permissions must not influence the choice itself, so both rounds expect the same reply.
    EXPECT_EQ(lines,
              std::vector<std::string>{"merge m confirm how=theirs digest=theirs force=theirs"});
    struct stat st;
    // An assertion that ends the test, because st holds nothing usable if the stat fails.
    ASSERT_EQ(::stat(Path("ws/file").c_str(), &st), 0);
    // 0200 is the owner's write bit. The file started as 0444, so "rw" passes only if the merge
    // made its result writable.
    EXPECT_EQ((st.st_mode & 0200) != 0, std::string(perms) == "rw");
  }
}

// A choice that cannot be put in place is asked again, but not for ever: an answer source that
// repeats itself gets a decline after a bounded number of tries.
TEST_F(ResolveServicesTest, FailedSelectAsksAgainABoundedNumberOfTimes) {
  WriteFile(Path("ws/file"), "a\ny\nz\n");
  MergeUser user;
  // The edit removes the result, so no accept of it can be renamed into place.
  user.onEdit = [](FileSys* file, Error*) { fs::remove(file->Path()->ToString()); };
  // The first answer runs the edit, which deletes the result; each "ae" after it then tries to
  // accept a file that is gone.
  user.AddAnswer("e");
  // Enough answers to outlast the limit on tries, so the decline comes from that limit and not
  // from a prompt that ran out of input.
  for (int i = 0; i < 200; ++i) user.AddAnswer("ae");
  const std::vector<std::string> lines = Run("merges", Merge3(kBothSides, "{}"), &user);
  EXPECT_EQ(lines, std::vector<std::string>{"merge m decline how=- digest=absent force=-"});
  // Every failed placement opens the dialogue afresh, so the number of Resolve calls is the number
  // of tries.
  EXPECT_EQ(std::count(user.calls.begin(), user.calls.end(), "resolve"), kMergeMaxSelectTries);
  // Each try reports its failure once.
  EXPECT_EQ(user.Errors().size(), static_cast<size_t>(kMergeMaxSelectTries));
  // The failed tries must leave the user's own file as it was.
  EXPECT_EQ(ReadFile(Path("ws/file")), "a\ny\nz\n");
  EXPECT_EQ(TempFiles(Path("ws")), std::vector<std::string>{});
}

TEST_F(ResolveServicesTest, ActionResolve) {
  // There is deliberately no rActionTheirs here, so the dialogue does not offer theirs although
  // rOptTheirs has a text. That is why "at" gets "No such answer: at".
  const std::string messages =
      R"("rUserPrompt": "Choose %default%: ", "rOptTheirs": "at", "rOptYours": "ay",
         "rOptMerge": "am", "rOptSkip": "s", "rOptAuto": "a", "rOptHelp": "?",
         "rUserError": "No such answer: %answer%", "rUserHelp": "Help on %type%",
         "rActionYours": "keep the file", "rPromptYours": "Yours: %action%",
         "rActionMerge": "move the file", "rPromptMerge": "Merge: %action%",
         "rActionType": "filename", "rPromptType": "Kind: %type%")";
  struct Row {
    const char* name;
    std::string step;  // the step's other members
    std::vector<std::string> answers;
    std::string reply;
    // Left empty, this is not compared at all; it does not mean that no prompt is expected.
    std::vector<std::string> prompts;
    // The messages shown, without the "resolve" entry. As with prompts, an empty list switches the
    // comparison off.
    std::vector<std::string> calls;
  };
  // One round of options in the order the dialogue prints them: the type, then yours, then merge.
  const std::vector<std::string> shown = {"message Kind: filename", "message Yours: keep the file",
                                          "message Merge: move the file"};
  // The messages of a dialogue that goes round once more: the options, what the first answer
  // caused, and the options again.
  auto twice = [&shown](std::vector<std::string> between) {
    std::vector<std::string> out = shown;
    out.insert(out.end(), between.begin(), between.end());
    out.insert(out.end(), shown.begin(), shown.end());
    return out;
  };
  const std::vector<Row> rows = {
      {"preview shows the options and sends nothing",
       R"("preview": true)",
       {},
       "action no reply",
       {},
       shown},
      {"the auto text takes the suggestion",
       R"("auto": "rOptMerge")",
       {"a"},
       "action confirm rOptMerge",
       {"Choose am: "},
       shown},
      {"an empty answer takes the default",
       R"("auto": "rOptYours")",
       {""},
       "action confirm rOptYours",
       {"Choose ay: "},
       shown},
      {"theirs is no option without its action",
       R"("auto": "rOptMerge")",
       {"at", "s"},
       "action decline rOptSkip",
       {"Choose am: ", "Choose am: "},
       twice({"message No such answer: at"})},
      {"help",
       R"("auto": "rOptTheirs")",
       {"?", "h", "ay"},
       "action confirm rOptYours",
       {},
       [&] {
         // Both "?" and "h" ask for help, so the options appear three times with the help text
         // after the first and the second.
         std::vector<std::string> out = twice({"message Help on filename"});
         out.push_back("message Help on filename");
         out.insert(out.end(), shown.begin(), shown.end());
         return out;
       }()},
      {"the conflict-skip notice skips at once",
       R"("extra": {"rMoveReaddIntegConflictSkip": "skipped for you"})",
       {},
       "action decline rOptSkip",
       {},
       {"message Choose skipped for you: "}},
      {"a repeated refused answer gives up",
       R"("auto": "rOptMerge")",
       std::vector<std::string>(50, "nonsense"),
       "action decline rOptSkip",
       {},
       {}},
      {"a failed prompt quits",
       R"("auto": "rOptMerge")",
       {},
       "action decline rOptSkip",
       {},
       [&] {
         // With no answer queued the prompt fails after one round of options; the expected reply
         // shows that quitting reaches the server as a skip.
         std::vector<std::string> out = shown;
         out.push_back("message EOF reading terminal.");
         return out;
       }()},
      {"no decline function: the required parameter",
       R"("decline": false)",
       {},
       "action no reply",
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string msgs = messages;
    std::string step = row.step;
    // Extra messages go into the message table.
    if (step.rfind(R"("extra": )", 0) == 0) {
      // Cuts the braces off the "extra" object: the text up to and including the opening brace is
      // 10 characters, and one more goes at the end. What remains is a bare member that can be
      // appended to the message table.
      const std::string inner = step.substr(10, step.size() - 11);
      msgs += ", " + inner;
      // The suggestion is merge, so the skip this row expects can only come from the notice.
      step = R"("auto": "rOptMerge")";
    }
    MergeUser user;
    for (const std::string& a : row.answers) user.AddAnswer(a);
    const std::vector<std::string> lines =
        Run("merges", R"([{"op": "action", "messages": {)" + msgs + "}, " + step + "}]", &user);
    EXPECT_EQ(lines, std::vector<std::string>{row.reply});
    if (!row.prompts.empty()) {
      EXPECT_EQ(user.Prompts(), row.prompts);
    }
    // The "resolve" entry is filtered out so that the rows list only what the dialogue displayed.
    std::vector<std::string> calls;
    for (const std::string& c : user.calls)
      if (c != "resolve") calls.push_back(c);
    if (!row.calls.empty()) {
      EXPECT_EQ(calls, row.calls);
    }
    // This check and the next pick their row by a word in its name, so renaming such a row
    // silently drops its check.
    if (std::string(row.name).find("repeated") != std::string::npos) {
      // The row queues 50 equal answers, so the prompts must stop at the limit with answers still
      // left over.
      EXPECT_EQ(user.Prompts().size(), static_cast<size_t>(kMergeMaxSameAnswer));
    }
    if (std::string(row.name).find("required") != std::string::npos) {
      // Must stop the test on a mismatch, since the next line reads the first element.
      ASSERT_EQ(user.Errors().size(), 1u);
      EXPECT_EQ(user.Errors()[0]->FmtText().ToString(),
                "Required parameter 'confirm/decline' not set!");
    }
  }
}

}  // namespace
