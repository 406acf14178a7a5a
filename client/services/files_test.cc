// Tests of the file services that write into the workspace, against the scripted test server's
// "files" scenario: the disk is the oracle (bytes, mode bits, modification time, no temporary file
// left), together with what the user was told and how each handle was acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/api/clientprogress.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/file_services_fixture.h"
#include "client/testing/recording_progress.h"
#include "files/filesys.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Case;
using client::testing::FileServicesTest;
using client::testing::Leftovers;
using client::testing::LineMatches;
using client::testing::Md5;
using client::testing::Outcome;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingUser;
using client::testing::WriteFile;

// Records the two sides of every diff it is asked for.
class DiffUser : public RecordingUser {
 public:
  using ClientUser::Diff;
  // Runs while the command is still going. The temporary file is gone once the command has ended,
  // so its content must be read here and not later from the path. Only the path of the right side
  // is kept, and the third file and the int are ignored. Null flags are stored as an empty string,
  // because building a std::string from a null pointer is undefined.
  void Diff(FileSys* left, FileSys* right, FileSys*, int, const char* flags, Error* e) override {
    StrBuf content;
    left->ReadAll(&content, e);
    // The braces fill Seen by position: temp, content, workspace, flags. Reordering the fields of
    // Seen would still compile and silently swap the values.
    diffs.push_back({left->Path()->ToString(), content.ToString(), right->Path()->ToString(),
                     flags ? flags : ""});
  }
  // One call of Diff: the path and bytes of the left file, the path of the right file and the
  // flags.
  struct Seen {
    std::string temp, content, workspace, flags;
  };
  // In call order. It stays empty when the client refuses the file before getting as far as Diff.
  std::vector<Seen> diffs;
};

// The file that most replacement cases start from. Its time, 1600000000, differs from the
// 1700000000 that the steps send, so a row can tell an untouched file from a rewritten one by time
// as well as by content. The default mode is read-only; the noclobber and handle rows pass 0644 to
// get a writable file that must be refused.
void Old(const std::string& dir, mode_t mode = 0444) {
  WriteFile(dir + "/ws/f.txt", "old\n", mode, 1600000000);
}

// Each row gives a setup, the server's steps, the expected lines in order and the expected disk
// state, then optional environment variables and tunables. In a disk entry the number after the
// content is 1 for writable and 0 for read-only. No content means that the path must not exist,
// unless a link target follows.
TEST_F(FileServicesTest, WritingFilesTable) {
  // The same digest with its letters in lower case. The row that sends it expects a mismatch
  // although the data is intact, which pins down that digests are compared as text and not as
  // hexadecimal values.
  const std::string lowerOfNew = [] {
    std::string s = Md5("new\n");
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  }();
  // Serves twice: as the digest the client computes and prints in the mismatch message, and as a
  // wrong guess for the file that already holds "old\n".
  const std::string newDigest = Md5("new\n");
  // With digestType, the digest describes the file already on disk and not the incoming data. That
  // is why a step sending "new\n" together with this digest succeeds, while the same step with
  // newDigest is refused as a modified file.
  const std::string oldDigest = Md5("old\n");
  // The two handle rows differ only in the handle's name. In both, f.txt is refused without an ack
  // and g.txt is then written; "sync" answers ok for the second file, while "h" still declines
  // because of the first. So a decline does not mean that the last file is missing. In the link
  // row, targets count from the link's own directory: from ws/d, "../../outside/t" leaves ws and
  // is refused, while "../in.txt" stays in ws and is made even though nothing exists there.
  std::vector<Case> cases = {
      {"new file with commit, writable, time after 2038",
       nullptr,
       R"([{"op":"write","path":"$WS/a/b/new.txt","data":"hello\n","perms":"rw",
            "time":4102444800,"digest":true}])",
       {"info: ack f ok syncTime=4102444800"},
       {{"ws/a/b/new.txt", "hello\n", 1, 4102444800}}},
      {"new file without commit is removed",
       nullptr,
       R"([{"op":"write","path":"$WS/new.txt","data":"hello\n","time":1700000000,
            "commit":false}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/new.txt", std::nullopt}}},
      {"replacement renamed only on commit, read-only without perms",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","time":1700000000,"digest":true}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "new\n", 0, 1700000000}}},
      {"replacement without commit leaves the old file",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","time":1700000000,"commit":false}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "old\n", 0, 1600000000}}},
      {"digest mismatch keeps the old file and declines",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","time":1700000000,
            "digest":"0123456789ABCDEF0123456789ABCDEF"}])",
       {"error: .tmp corrupted during transfer (or bad on the server) " + newDigest +
            " vs 0123456789ABCDEF0123456789ABCDEF",
        "info: ack f decline"},
       {{"ws/f.txt", "old\n", 0, 1600000000}}},
      {"lower-case digest mismatches, new file not installed",
       nullptr,
       R"([{"op":"write","path":"$WS/n.txt","data":"new\n","digest":")" + lowerOfNew + R"("}])",
       {"error: corrupted during transfer", "info: ack f decline"},
       {{"ws/n.txt", std::nullopt}}},
      {"noclobber refuses a writable file",
       [](const std::string& d) { Old(d, 0644); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","noclobber":"1"}])",
       {"error: Can't clobber writable file", "info: ack f decline"},
       {{"ws/f.txt", "old\n", 1, 1600000000}}},
      {"noclobber false counts as absent",
       [](const std::string& d) { Old(d, 0644); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","noclobber":"false","perms":"rw",
            "time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "new\n", 1, 1700000000}}},
      {"noclobber replaces a read-only file",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","noclobber":"1","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "new\n", 0, 1700000000}}},
      {"digestType with the existing file's digest replaces it",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","digestType":"md5","digest":")" +
           oldDigest + R"(","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "new\n", 0, 1700000000}}},
      {"digestType with another digest refuses a modified file",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","digestType":"md5","digest":")" +
           newDigest + R"("}])",
       {"error: Can't update modified file", "info: ack f decline"},
       {{"ws/f.txt", "old\n", 0, 1600000000}}},
      {"digestType without digest refuses an existing file",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","digestType":"md5"}])",
       {"error: Can't update modified file", "info: ack f decline"},
       {{"ws/f.txt", "old\n", 0, 1600000000}}},
      {"digestType on a missing file has no effect",
       nullptr,
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","digestType":"md5",
            "time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "new\n", 0, 1700000000}}},
      {"type 4 makes a link",
       nullptr,
       R"([{"op":"write","path":"$WS/l","data":"target.txt\n","type":"4"}])",
       {"info: ack f ok syncTime=None"},
       {{"ws/l", std::nullopt, -1, 0, "target.txt"}}},
      {"null sync writes nothing",
       nullptr,
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","time":1700000000}])",
       {"info: ack f ok syncTime=None"},
       {{"ws/f.txt", std::nullopt}},
       {},
       {{"filesys.client.nullsync", 1}}},
      {"the sync handle forgets an old failure",
       [](const std::string& d) { Old(d, 0644); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","noclobber":"1","handle":"sync",
            "ack":false},
           {"op":"write","path":"$WS/g.txt","data":"g\n","handle":"sync","time":1700000000}])",
       {"error: Can't clobber writable file", "info: ack sync ok syncTime=1700000000"},
       {{"ws/f.txt", "old\n"}, {"ws/g.txt", "g\n"}}},
      {"another handle keeps an old failure",
       [](const std::string& d) { Old(d, 0644); },
       R"([{"op":"write","path":"$WS/f.txt","data":"new\n","noclobber":"1","handle":"h",
            "ack":false},
           {"op":"write","path":"$WS/g.txt","data":"g\n","handle":"h","time":1700000000}])",
       {"error: Can't clobber writable file", "info: ack h decline"},
       {{"ws/f.txt", "old\n"}, {"ws/g.txt", "g\n"}}},
      {"a settings file is refused",
       nullptr,
       R"([{"op":"write","path":"$WS/sub/.z7config","data":"Z7PORT=evil:1\n"}])",
       {"error: is protected by 'Z7_SYSTEMIGNORE'", "info: ack f decline"},
       {{"ws/sub/.z7config", std::nullopt}}},
      {"client path refuses a path outside",
       nullptr,
       R"([{"op":"write","path":"$DIR/outside/x.txt","data":"x\n"},
           {"op":"write","path":"$WS/../outside/y.txt","data":"y\n","handle":"g"},
           {"op":"write","path":"$WS/in.txt","data":"in\n","handle":"h","time":1700000000}])",
       {"error: is not inside permitted filesystem path", "info: ack f decline",
        "error: is not inside permitted filesystem path", "info: ack g decline",
        "info: ack h ok syncTime=1700000000"},
       {{"outside/x.txt", std::nullopt}, {"outside/y.txt", std::nullopt}, {"ws/in.txt", "in\n"}},
       {{"Z7CLIENTPATH", "$WS"}}},
      {"client path refuses a link pointing outside",
       nullptr,
       R"([{"op":"write","path":"$WS/d/out","data":"../../outside/t\n","type":"4"},
           {"op":"write","path":"$WS/d/abs","data":"/etc/passwd","type":"4","handle":"g"},
           {"op":"write","path":"$WS/d/in","data":"../in.txt\n","type":"4","handle":"h"}])",
       {"error: outside/t is not inside permitted filesystem path", "info: ack f decline",
        "error: File /etc/passwd is not inside permitted filesystem path", "info: ack g decline",
        "info: ack h ok syncTime=None"},
       {{"ws/d/out", std::nullopt},
        {"ws/d/abs", std::nullopt},
        {"ws/d/in", std::nullopt, -1, 0, "../in.txt"}},
       {{"Z7CLIENTPATH", "$WS"}}},
      {"a file never closed is removed at the end of the command",
       [](const std::string& d) { Old(d); },
       R"([{"op":"write","path":"$WS/n.txt","data":"new\n","close":false,"ack":false},
           {"op":"write","path":"$WS/f.txt","data":"new\n","close":false,"ack":false,
            "handle":"g"}])",
       {},
       {{"ws/n.txt", std::nullopt}, {"ws/f.txt", "old\n", 0, 1600000000}}},
  };
  RunCases(cases);
}

// Files are opened under h0 to h10 and none is closed by a step, so their removal has to come from
// the end of the command. With acks turned off, the error about the eleventh handle is the only
// line the user sees.
TEST_F(FileServicesTest, ElevenHandlesEndTheCommandAndRemoveTheOpenFiles) {
  std::string steps = "[";
  for (int i = 0; i < 11; ++i) {
    if (i) steps += ",";
    // For i = 3 this adds a write of $WS/f3.txt under handle h3. Each step needs a handle of its
    // own, since reusing one would not reach the limit.
    steps += R"({"op":"write","path":"$WS/f)" + std::to_string(i) +
             R"(.txt","data":"x","close":false,"ack":false,"handle":"h)" + std::to_string(i) +
             R"("})";
  }
  steps += "]";
  RecordingUser user;
  Run(steps, &user);
  // Must be an ASSERT, because the next check reads element 0.
  ASSERT_EQ(Outcome(user).size(), 1u) << ::testing::PrintToString(user.lines);
  // Counting starts at h0, so h10 is the eleventh handle and the first one refused.
  EXPECT_TRUE(LineMatches(Outcome(user)[0], "error: h10: too many handles!"));
  EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  // A new file is written under its own name and not under a temporary one, so each name is
  // checked as well as the leftovers.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(fs::exists(Path("ws/f" + std::to_string(i) + ".txt")));
}

// The first row lets the diff happen. The second names the same file through "..", which is
// refused once a client path is set, even though the path leads back inside, and Diff must then
// not be called.
TEST_F(FileServicesTest, CloseDiffHandsTheTemporaryAndTheWorkspaceFileToDiff) {
  WriteFile(Path("ws/f.txt"), "old\n", 0444, 1600000000);
  // A null clientPath leaves Z7CLIENTPATH alone for that row. The diffs field is the expected
  // number of Diff calls.
  struct Row {
    const char* name;
    const char* steps;
    std::vector<std::string> lines;
    size_t diffs;
    const char* clientPath;
  } rows[] = {
      {"inside",
       R"([{"op":"diff","path":"$WS/f.txt","data":"new\n","diffFlags":"du"}])",
       {"info: ack d ok syncTime=*"},
       1,
       nullptr},
      {"client path refuses \"..\"",
       R"([{"op":"diff","path":"$WS/../ws/f.txt","data":"new\n","diffFlags":"du"}])",
       {"error: is not inside permitted filesystem path", "info: ack d decline"},
       0,
       "$WS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop and before Run, so the setting covers this row's command and ends
    // with the row. The optional lets a row do without it.
    std::optional<platform::testing::ScopedEnv> clientPath;
    // The variable needs the real directory, so "$WS" is expanded before it is set.
    if (row.clientPath) clientPath.emplace("Z7CLIENTPATH", Expand(row.clientPath));
    DiffUser user;
    Run(row.steps, &user);
    const std::vector<std::string> got = Outcome(user);
    ASSERT_EQ(got.size(), row.lines.size()) << ::testing::PrintToString(got);
    // The diff step sends no time, so the first row matches syncTime with "*" instead of a fixed
    // number.
    for (size_t j = 0; j < got.size(); ++j)
      EXPECT_TRUE(LineMatches(got[j], row.lines[j])) << got[j];
    // Stops the test before diffs[0] is read from an empty vector.
    ASSERT_EQ(user.diffs.size(), row.diffs);
    if (row.diffs) {
      // The temporary file of a diff lies in the tmp directory, whereas a replacement being
      // written gets its temporary file inside the workspace.
      EXPECT_EQ(fs::path(user.diffs[0].temp).parent_path(), fs::path(Path("tmp")));
      EXPECT_EQ(user.diffs[0].content, "new\n");
      EXPECT_EQ(user.diffs[0].workspace, Path("ws/f.txt"));
      EXPECT_EQ(user.diffs[0].flags, "du");
      // Checked after the command: the file existed during Diff, as its recorded content shows,
      // and was removed afterwards.
      EXPECT_FALSE(fs::exists(user.diffs[0].temp));
    }
    // A diff never installs what it received. The file is made once before the loop, so the second
    // row also relies on the first having left it alone.
    CheckDisk({{"ws/f.txt", "old\n", 0, 1600000000}});
  }
}

// One text file and one binary file are received in a single command, to show that their counts
// are summed over both.
TEST_F(FileServicesTest, ReceivedFilesAndBytesReachTheStatisticsFunction) {
  RecordingUser user;
  // The single byte "x" repeated 70000 times makes a file of 70000 bytes; with the 5 bytes of
  // "hello" the expected sum is 70005.
  Run(R"([{"op":"write","path":"$WS/a.txt","data":"hello","time":1700000000},
          {"op":"write","path":"$WS/b.bin","data":"x","repeat":70000,"type":"1",
           "time":1700000000,"digest":true}])",
      &user);
  EXPECT_EQ(Outcome(user), (std::vector<std::string>{"info: ack f ok syncTime=1700000000",
                                                     "info: ack f ok syncTime=1700000000"}));
  CheckDisk({{"ws/a.txt", "hello"}, {"ws/b.bin", std::string(70000, 'x')}});
  // The numbers are taken from the transcript, not from the user's output. Exactly one matching
  // record is expected, so a call per file would fail the size check below.
  std::vector<Record> stats;
  for (const Record& r : ReadTranscript(transcript_))
    if (r.dir == "C" && r.func == "dm-Stats") stats.push_back(r);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Get("recvFileCount"), "2");
  EXPECT_EQ(stats[0].Get("recvFileBytes"), "70005");
  // Nothing was sent to the server, and a count without files is left out instead of being passed
  // as 0.
  EXPECT_EQ(stats[0].Get("sendFileCount"), "<absent>");
}

// Gives every transfer a recorder that appends to the same list as the creation call, so one
// vector shows the order of all events.
class ProgressUser : public RecordingUser {
 public:
  // The caller takes over the returned object and must delete it, which the recorder reports as
  // "progress deleted". The recorder keeps a pointer to calls, so this user has to outlive it.
  ClientProgress* CreateSizedProgress(int type, int64_t size) override {
    calls.push_back("create " + std::to_string(type) + " " + std::to_string(size));
    return new client::testing::RecordingProgress(&calls);
  }
  std::vector<std::string> calls;
};

// Totals and updates are in units of 1024 bytes, rounded down: 5000 gives a total of 4, and the
// 3000 bytes received give an update of 2. The second size would give 4294967296000 units, which
// does not fit in an int, so the total is held at 2147483647. The size passed at creation is
// neither divided nor clamped.
TEST_F(FileServicesTest, ProgressFollowsTheTransferWithTotalsClamped) {
  // The size is kept as text because it goes unchanged into both the step and the expected
  // "create" line.
  struct Row {
    const char* serverSize;
    const char* total;
  } rows[] = {{"5000", "progress total 4"}, {"4398046511104000", "progress total 2147483647"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverSize);
    // A fresh user for each row, so that calls starts empty.
    ProgressUser user;
    // Only 3000 bytes arrive in both rows, whatever serverSize says, so the update stays at 2
    // while the total changes. The first literal is wrapped in std::string because two character
    // pointers cannot be added.
    Run(std::string(R"([{"op":"write","path":"$WS/p.bin","type":"1","hex":"00","repeat":3000,
                         "serverSize":")") +
            row.serverSize + R"("}])",
        &user);
    // Compares the whole sequence, so a missing, extra or reordered call fails. The deletion must
    // come last, after the transfer is reported done.
    EXPECT_EQ(user.calls, (std::vector<std::string>{std::string("create 2 ") + row.serverSize,
                                                    "progress desc " + Path("ws/p.bin") + " 3",
                                                    row.total, "progress update 2",
                                                    "progress done 1", "progress deleted"}));
  }
}

}  // namespace
