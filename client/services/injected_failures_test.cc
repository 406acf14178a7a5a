// Each file service against the test server's "faults" scenario, run once cleanly and then once
// for every file operation the clean run performed, with that one operation failing: no failure
// may be reported as success. For every failing run: either the failure was absorbed (nothing
// reported, and the server was told and the disk holds exactly what the clean run left), or the
// error count rose and the server was told something other than the clean run's success; no file
// the user had holds anything but its old or its complete new content, no temporary file is left
// and no descriptor of a workspace file stays open. (A failed status is held to the last three
// only: see RunRows.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/file_services_fixture.h"
#include "client/testing/tree_snapshot.h"
#include "platform/testing/faultinject.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Md5;
using client::testing::RandomBytes;
using client::testing::RecordingUser;
using client::testing::ScriptedServer;
using client::testing::TreeSnapshot;
using client::testing::WriteFile;
using platform::testing::FaultInjection;
using platform::testing::kFaultAll;

struct Row {
  const char* name;
  std::function<void(const std::string& ws)> before;
  std::string steps;
  std::vector<std::pair<const char*, int>> tunables = {};
  // The service answers nothing: a failure shows only in the error count and on the disk.
  bool silent = false;
  // More options for the test server ("--sessions" for the extra connections).
  std::vector<std::string> serverArgs = {};
};

class InjectedFailureTest : public client::testing::FileServicesTest {
 protected:
  struct Outcome {
    std::vector<std::string> lines;
    int errors = -1;
    std::vector<std::string> seen;
    int openLeft = -1;
    std::string failed;
  };

  Outcome RunOnce(const Row& row, int failAt) {
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("tmp"));
    fs::create_directories(Path("ws"));
    fs::create_directories(Path("tmp"));
    if (row.before) row.before(Path("ws"));
    std::vector<std::unique_ptr<support::testing::ScopedTunable>> tunables;
    for (const auto& [name, value] : row.tunables)
      tunables.push_back(std::make_unique<support::testing::ScopedTunable>(name, value));
    Outcome out;
    RecordingUser user;
    ScriptedServer server;
    std::vector<std::string> args = {"--scenario", "faults"};
    args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
    EXPECT_TRUE(server.StartTcp(transcript_, args));
    {
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
      const std::string expanded = Expand(row.steps);
      const char* argv[] = {expanded.c_str()};
      api.SetArguments(1, argv);
      {
        FaultInjection inject(Path("ws"), kFaultAll, failAt);
        api.Run("faults", &user);
        out.seen = inject.Seen();
        out.failed = inject.FailedOp();
        out.openLeft = inject.OpenDescriptors();
      }
      out.errors = api.GetErrors();
      Error fe;
      api.Final(&fe);
    }
    EXPECT_EQ(server.Wait(), 0) << Dump(80);
    out.lines = client::testing::Outcome(user);
    return out;
  }

  static std::vector<std::string> WithoutMessages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind("message: ", 0) != 0) out.push_back(l);
    return out;
  }

  // The lines the server reported (its "info:" lines), without the user's error lines.
  static std::vector<std::string> Reports(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind("info: ", 0) == 0) out.push_back(l);
    return out;
  }

  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const Outcome clean = RunOnce(row, 0);
      const auto cleanDisk = TreeSnapshot(Path("ws"));
      ASSERT_EQ(clean.errors, 0) << ::testing::PrintToString(clean.lines) << Dump(80);
      ASSERT_FALSE(clean.seen.empty());
      for (int at = 1; at <= static_cast<int>(clean.seen.size()); ++at) {
        fs::remove_all(Path("before"));
        const Outcome got = RunOnce(row, at);
        SCOPED_TRACE(got.failed.empty() ? "op " + std::to_string(at) + " (not reached)"
                                        : "op " + std::to_string(at) + ": " + got.failed);
        const auto disk = TreeSnapshot(Path("ws"));
        // What the user had before the run, for the partial-file check.
        fs::remove_all(Path("ws"));
        fs::create_directories(Path("ws"));
        if (row.before) row.before(Path("ws"));
        const auto had = TreeSnapshot(Path("ws"));
        for (const auto& [path, content] : disk) {
          const auto old = had.find(path);
          const auto full = cleanDisk.find(path);
          const bool asBefore = old != had.end() && old->second == content;
          const bool asClean = full != cleanDisk.end() && full->second == content;
          EXPECT_TRUE(asBefore || asClean) << path << " holds neither its old nor its new content";
        }
        EXPECT_EQ(client::testing::Leftovers(dir_.path()), std::vector<std::string>{});
        EXPECT_EQ(got.openLeft, 0);
        // A failed status reads as "no file there": FileSys::Stat has no way to report it, so a
        // service cannot tell it from a missing file. Such a run is held to the safety checks
        // above only.
        if (got.failed.rfind("stat ", 0) == 0) continue;
        if (got.errors == 0) {
          // A warning the user was given (the type of an unreadable file assumed, say) leaves the
          // answers to be the clean run's.
          EXPECT_EQ(WithoutMessages(got.lines), WithoutMessages(clean.lines))
              << "a failure was absorbed into another answer";
          EXPECT_EQ(disk, cleanDisk) << "a failure was absorbed into another disk";
        } else if (!row.silent) {
          EXPECT_NE(Reports(got.lines), Reports(clean.lines))
              << "a failure was reported and the server told of success: "
              << ::testing::PrintToString(got.lines);
        }
      }
    }
  }
};

void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  WriteFile(path, data, mode, 1600000000);
}

const std::string kOld = "the user's own content\n";
const std::string kNew = [] {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i) + " of the new revision\n";
  return s;
}();

TEST_F(InjectedFailureTest, WritingFiles) {
  RunRows({
      {"replacing a file the user had", [](const std::string& ws) { Put(ws + "/a.txt", kOld); },
       R"([{"op":"write","path":"$WS/a.txt","data":)" + nlohmann::json(kNew).dump() + "}]"},
      {"with its digest checked, its mode and time set",
       [](const std::string& ws) { Put(ws + "/a.txt", kOld, 0444); },
       R"([{"op":"write","path":"$WS/a.txt","perms":"ro","time":"1500000000","digest":true,)"
       R"("data":)" +
           nlohmann::json(kNew).dump() + "}]"},
      {"a new file in a new directory", nullptr,
       R"([{"op":"write","path":"$WS/sub/b.txt","data":)" + nlohmann::json(kNew).dump() + "}]"},
  });
}

TEST_F(InjectedFailureTest, SendingFiles) {
  const std::string big = RandomBytes(300000, 5);
  std::string server = big;
  for (size_t i = 200000; i < 200010; ++i) server[i] = static_cast<char>(server[i] ^ 0x5A);
  RunRows({
      {"plain", [big](const std::string& ws) { Put(ws + "/f.bin", big); },
       R"([{"op":"send","path":"$WS/f.bin","vars":[["type","1"]],"show":["digest","fileSize"]}])"},
      {"chunked",
       [big, server](const std::string& ws) {
         Put(ws + "/f.bin", big);
         Put(ws + "/../server.bin", server);
       },
       R"([{"op":"send","path":"$WS/f.bin","chunked":true,"server":{"file":"$DIR/server.bin"},)"
       R"("vars":[["type","1"]],"show":["digest","fileSize","chunking"]}])"},
  });
}

TEST_F(InjectedFailureTest, InspectingFiles) {
  const std::string md5 = Md5(kOld);
  const auto had = [](const std::string& ws) { Put(ws + "/a.txt", kOld); };
  RunRows({
      {"client-CheckFile by MD5", had,
       R"([{"op":"call","func":"client-CheckFile","vars":[["path","$WS/a.txt"],)"
       R"(["confirm","dm-Checked"],["type","1"],["digest",")" +
           md5 + R"("]],"show":["status","type"]}])"},
      {"client-CheckFile by digest kind", had,
       R"([{"op":"call","func":"client-CheckFile","vars":[["path","$WS/a.txt"],)"
       R"(["confirm","dm-Checked"],["type","1"],["digestType","md5"],["digest",")" +
           md5 + R"("]],"show":["status","type"]}])"},
      {"client-CheckFile detecting the type", had,
       R"([{"op":"call","func":"client-CheckFile","vars":[["path","$WS/a.txt"],)"
       R"(["confirm","dm-Checked"],["sendFileSize",""]],"show":["status","type","fileSize"]}])"},
      {"client-ReconcileEdit", had,
       R"([{"op":"call","func":"client-ReconcileEdit","vars":[["path","$WS/a.txt"],)"
       R"(["confirm","dm-Edited"],["type","1"],["digest",")" +
           md5 + R"("]],"show":["status","type"]}])"},
      {"client-ReconcileAdd", had,
       R"([{"op":"call","func":"client-ReconcileAdd","vars":[["dir","$WS"],)"
       R"(["confirm","dm-Added"],["traverse","1"],["sendDigest",""],["sendType",""],)"
       R"(["sendFileSize",""]],"show":["file0","digest0","type0","fileSize0"]}])"},
  });
}

TEST_F(InjectedFailureTest, ChangingFiles) {
  const auto had = [](const std::string& ws) { Put(ws + "/a.txt", kOld); };
  RunRows({
      {"client-DeleteFile", had,
       R"([{"op":"call","func":"client-DeleteFile","vars":[["path","$WS/a.txt"],["handle","d"],)"
       R"(["confirm","dm-Deleted"],["decline","dm-NotDeleted"]]}])"},
      {"client-ChmodFile", had,
       R"([{"op":"call","func":"client-ChmodFile","vars":[["path","$WS/a.txt"],["perms","ro"],)"
       R"(["confirm","dm-Chmodded"],["decline","dm-NotChmodded"]]}])"},
      {"client-MoveFile", had,
       R"([{"op":"call","func":"client-MoveFile","vars":[["path","$WS/a.txt"],)"
       R"(["path2","$WS/moved/b.txt"],["confirm","dm-Moved"]]}])"},
      {"client-ConvertFile",
       [](const std::string& ws) { Put(ws + "/a.txt", "caf\xe9\n"); },
       R"([{"op":"call","func":"client-ConvertFile","vars":[["path","$WS/a.txt"],["perms","rw"],)"
       R"(["charset1","iso8859-1"],["charset2","utf8"]]}])",
       {},
       true},
  });
}

TEST_F(InjectedFailureTest, MergingFiles) {
  // Only theirs changed: the safe automatic merge takes theirs, no question asked.
  const char* pieces = R"([[15, "a\n"], [10, "t\n"], [15, "z\n"]])";
  const auto had = [](const std::string& ws) { Put(ws + "/file", "a\nz\n"); };
  RunRows({
      {"client-OpenMerge3, client-WriteMerge, client-CloseMerge", had,
       std::string(R"([{"op":"merge3","path":"$WS/file","pieces":)") + pieces +
           R"(,"close":{"auto":"safe"}}])"},
      {"client-OpenMerge2", had,
       R"([{"op":"merge2","path":"$WS/file","theirs":"a\nt\nz\n","base":"a\nz\n",)"
       R"("close":{"auto":"safe"}}])"},
  });
}

TEST_F(InjectedFailureTest, ReceivingChunks) {
  const std::string old = RandomBytes(300000, 9);
  std::string fresh = old;
  for (size_t i = 100000; i < 100010; ++i) fresh[i] = static_cast<char>(fresh[i] ^ 0x5A);
  RunRows({
      {"client-ChunkMap, client-WriteFileChunks",
       [old, fresh](const std::string& ws) {
         Put(ws + "/f.bin", old);
         Put(ws + "/../new.bin", fresh);
       },
       R"([{"op":"delta","path":"$WS/f.bin","new":{"file":"$DIR/new.bin"}}])"},
  });
}

// The parallel transfer with one extra connection: the order of the file operations of several
// would differ between runs, and one connection performs every operation a task does.
TEST_F(InjectedFailureTest, ReceivingFilesInParallel) {
  const std::string files = R"([[{"path":"$WS/a.txt","data":)" + nlohmann::json(kNew).dump() +
                            R"(},{"path":"$WS/sub/b.txt","data":"b\n"}]])";
  RunRows({
      {"client-ReceiveFiles",
       [](const std::string& ws) { Put(ws + "/a.txt", kOld); },
       R"([{"op":"parallel","vars":[["token","T1"],["peer","1"]],"files":)" + files + "}]",
       {},
       false,
       {"--sessions", "2"}},
  });
}

}  // namespace
