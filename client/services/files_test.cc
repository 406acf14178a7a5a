// Tests of the file services that write into the workspace, against the scripted test server's
// "files" scenario: the disk is the oracle (bytes, mode bits, modification time, no temporary file
// left), together with what the user was told and how each handle was acknowledged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/api/clientprogress.h"
#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_progress.h"
#include "client/testing/scripted_server_test.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/testing/scoped_tunable.h"
#include "support/testing/settings_test_util.h"

namespace {

namespace fs = std::filesystem;
using enginetest::ReadTranscript;
using enginetest::Record;
using enginetest::RecordingUser;
using enginetest::ScriptedServer;

// Records the two sides of every diff it is asked for.
class DiffUser : public RecordingUser {
 public:
  using ClientUser::Diff;
  void Diff(FileSys* left, FileSys* right, FileSys*, int, const char* flags, Error* e) override {
    StrBuf content;
    left->ReadAll(&content, e);
    diffs.push_back({left->Path()->ToString(), content.ToString(), right->Path()->ToString(),
                     flags ? flags : ""});
  }
  struct Seen {
    std::string temp, content, workspace, flags;
  };
  std::vector<Seen> diffs;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode, time_t mtime) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What one path must look like afterwards.
struct Expect {
  Expect(std::string p, std::optional<std::string> d, int w = -1, int64_t t = 0,
         std::string l = std::string())
      : path(std::move(p)), data(std::move(d)), writable(w), mtime(t), link(std::move(l)) {}
  std::string path;                 // relative to the test directory
  std::optional<std::string> data;  // nullopt: must not exist
  int writable;                     // 1 some write bit, 0 none, -1 not checked
  int64_t mtime;                    // 0: not checked
  std::string link;                 // non-empty: a link with this target
};

// Temporary files anywhere below dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
      out.push_back(it->path().string());
  }
  return out;
}

class FileServicesTest : public enginetest::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    SetEnv("TEMP", Path("tmp"));
    fs::create_directories(Path("tmp"));
    fs::create_directories(Path("ws"));
  }

  // $WS becomes the workspace directory, $DIR the test directory.
  std::string Expand(std::string text) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$WS", Path("ws")},
                                     std::pair<std::string, std::string>{"$DIR", dir_.path()}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), value);
    }
    return text;
  }

  // Runs "files" with the steps through a fresh connection; the user's lines come back.
  void Run(const std::string& steps, RecordingUser* user) {
    ScriptedServer server;
    ASSERT_TRUE(server.StartTcp(transcript_, {"--scenario", "files"}));
    {
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
      const std::string expanded = Expand(steps);
      const char* args[] = {expanded.c_str()};
      api.SetArguments(1, args);
      api.Store("ack", "client-Ack");
      api.Run("files", user);
      Error fe;
      api.Final(&fe);
    }
    server.Wait();
  }

  void CheckDisk(const std::vector<Expect>& expects) {
    for (const Expect& x : expects) {
      SCOPED_TRACE(x.path);
      const std::string p = Path(x.path);
      struct stat st;
      const bool there = ::lstat(p.c_str(), &st) == 0;
      if (!x.data && x.link.empty()) {
        EXPECT_FALSE(there) << p << " exists";
        continue;
      }
      ASSERT_TRUE(there) << p << " is missing";
      if (!x.link.empty()) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(p).string(), Expand(x.link));
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(p), *x.data);
      if (x.writable >= 0) {
        EXPECT_EQ((st.st_mode & 0222) != 0, x.writable == 1) << std::oct << st.st_mode;
      }
      if (x.mtime) {
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), x.mtime);
      }
    }
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  }
};

// Lines the user saw that are errors or acknowledgements (the output lines the scenario sends).
std::vector<std::string> Outcome(const RecordingUser& user) {
  std::vector<std::string> out;
  for (const std::string& line : user.lines)
    if (line != "done") out.push_back(line);
  return out;
}

struct Case {
  Case(const char* n, std::function<void(const std::string&)> b, std::string s,
       std::vector<std::string> l, std::vector<Expect> d,
       std::vector<std::pair<const char*, const char*>> en = {},
       std::vector<std::pair<const char*, int>> t = {})
      : name(n),
        before(std::move(b)),
        steps(std::move(s)),
        lines(std::move(l)),
        disk(std::move(d)),
        env(std::move(en)),
        tunables(std::move(t)) {}
  const char* name;
  std::function<void(const std::string& dir)> before;
  std::string steps;
  // An expected "error: X" matches an error line containing X, "X*" a line beginning with X;
  // other lines match exactly.
  std::vector<std::string> lines;
  std::vector<Expect> disk;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::pair<const char*, int>> tunables;
};

std::string Md5(const std::string& text) {
  MD5 md5;
  md5.Update(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
  StrBuf out;
  md5.Final(&out);
  return out.ToString();
}

void Old(const std::string& dir, mode_t mode = 0444) {
  WriteFile(dir + "/ws/f.txt", "old\n", mode, 1600000000);
}

bool LineMatches(const std::string& got, const std::string& want) {
  // The sync time of a file whose time the server did not give is the clock's.
  if (!want.empty() && want.back() == '*')
    return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  if (want.rfind("error: ", 0) == 0)
    return got.rfind("error: ", 0) == 0 && got.find(want.substr(7)) != std::string::npos;
  return got == want;
}

TEST_F(FileServicesTest, WritingFilesTable) {
  const std::string lowerOfNew = [] {
    std::string s = Md5("new\n");
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  }();
  const std::string newDigest = Md5("new\n");
  const std::string oldDigest = Md5("old\n");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("outside"));
    fs::create_directories(Path("ws"));
    fs::create_directories(Path("outside"));
    if (c.before) c.before(dir_.path());
    std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<platform::testing::ScopedEnv>(name, Expand(value)));
    std::vector<std::unique_ptr<support::testing::ScopedTunable>> tunables;
    for (const auto& [name, value] : c.tunables)
      tunables.push_back(std::make_unique<support::testing::ScopedTunable>(name, value));

    RecordingUser user;
    Run(c.steps, &user);
    const std::vector<std::string> got = Outcome(user);
    ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
    for (size_t j = 0; j < got.size(); ++j)
      EXPECT_TRUE(LineMatches(got[j], c.lines[j])) << got[j] << " vs " << c.lines[j];
    CheckDisk(c.disk);
  }
}

TEST_F(FileServicesTest, ElevenHandlesEndTheCommandAndRemoveTheOpenFiles) {
  std::string steps = "[";
  for (int i = 0; i < 11; ++i) {
    if (i) steps += ",";
    steps += R"({"op":"write","path":"$WS/f)" + std::to_string(i) +
             R"(.txt","data":"x","close":false,"ack":false,"handle":"h)" + std::to_string(i) +
             R"("})";
  }
  steps += "]";
  RecordingUser user;
  Run(steps, &user);
  ASSERT_EQ(Outcome(user).size(), 1u) << ::testing::PrintToString(user.lines);
  EXPECT_TRUE(LineMatches(Outcome(user)[0], "error: h10: too many handles!"));
  EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(fs::exists(Path("ws/f" + std::to_string(i) + ".txt")));
}

TEST_F(FileServicesTest, CloseDiffHandsTheTemporaryAndTheWorkspaceFileToDiff) {
  WriteFile(Path("ws/f.txt"), "old\n", 0444, 1600000000);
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
    std::optional<platform::testing::ScopedEnv> clientPath;
    if (row.clientPath) clientPath.emplace("Z7CLIENTPATH", Expand(row.clientPath));
    DiffUser user;
    Run(row.steps, &user);
    const std::vector<std::string> got = Outcome(user);
    ASSERT_EQ(got.size(), row.lines.size()) << ::testing::PrintToString(got);
    for (size_t j = 0; j < got.size(); ++j)
      EXPECT_TRUE(LineMatches(got[j], row.lines[j])) << got[j];
    ASSERT_EQ(user.diffs.size(), row.diffs);
    if (row.diffs) {
      EXPECT_EQ(fs::path(user.diffs[0].temp).parent_path(), fs::path(Path("tmp")));
      EXPECT_EQ(user.diffs[0].content, "new\n");
      EXPECT_EQ(user.diffs[0].workspace, Path("ws/f.txt"));
      EXPECT_EQ(user.diffs[0].flags, "du");
      EXPECT_FALSE(fs::exists(user.diffs[0].temp));
    }
    CheckDisk({{"ws/f.txt", "old\n", 0, 1600000000}});
  }
}

TEST_F(FileServicesTest, ReceivedFilesAndBytesReachTheStatisticsFunction) {
  RecordingUser user;
  Run(R"([{"op":"write","path":"$WS/a.txt","data":"hello","time":1700000000},
          {"op":"write","path":"$WS/b.bin","data":"x","repeat":70000,"type":"1",
           "time":1700000000,"digest":true}])",
      &user);
  EXPECT_EQ(Outcome(user), (std::vector<std::string>{"info: ack f ok syncTime=1700000000",
                                                     "info: ack f ok syncTime=1700000000"}));
  CheckDisk({{"ws/a.txt", "hello"}, {"ws/b.bin", std::string(70000, 'x')}});
  std::vector<Record> stats;
  for (const Record& r : ReadTranscript(transcript_))
    if (r.dir == "C" && r.func == "dm-Stats") stats.push_back(r);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Get("recvFileCount"), "2");
  EXPECT_EQ(stats[0].Get("recvFileBytes"), "70005");
  EXPECT_EQ(stats[0].Get("sendFileCount"), "<absent>");
}

class ProgressUser : public RecordingUser {
 public:
  ClientProgress* CreateSizedProgress(int type, int64_t size) override {
    calls.push_back("create " + std::to_string(type) + " " + std::to_string(size));
    return new client::testing::RecordingProgress(&calls);
  }
  std::vector<std::string> calls;
};

TEST_F(FileServicesTest, ProgressFollowsTheTransferWithTotalsClamped) {
  struct Row {
    const char* serverSize;
    const char* total;
  } rows[] = {{"5000", "progress total 4"}, {"4398046511104000", "progress total 2147483647"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverSize);
    ProgressUser user;
    Run(std::string(R"([{"op":"write","path":"$WS/p.bin","type":"1","hex":"00","repeat":3000,
                         "serverSize":")") +
            row.serverSize + R"("}])",
        &user);
    EXPECT_EQ(user.calls, (std::vector<std::string>{std::string("create 2 ") + row.serverSize,
                                                    "progress desc " + Path("ws/p.bin") + " 3",
                                                    row.total, "progress update 2",
                                                    "progress done 1", "progress deleted"}));
  }
}

}  // namespace
