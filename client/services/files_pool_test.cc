// Tests of files finished by the workers while the next messages are read: a server that streams
// files with their acknowledgements and never waits must get every answer in order, for the right
// file, with that file's own sync time; failures reach the user in message order; a connection cut
// anywhere installs exactly the files whose close came, and leaves no temporary file. Also the
// ordered queue of FileWorkers on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/fileworkers.h"
#include "client/testing/file_services_fixture.h"
#include "client/testing/worker_faults.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Case;
using client::testing::Expect;
using client::testing::FileServicesTest;
using client::testing::FileSizeLimit;
using client::testing::Md5;
using client::testing::Outcome;
using client::testing::RecordingUser;
using client::testing::ScopedWorkerFaults;
using client::testing::WriteFile;

constexpr int64_t kTime = 1700000000;

// One file of a stream: JSON for the "stream" step.
std::string FileJson(const std::string& path, const std::string& data, int64_t time,
                     const std::string& more = "") {
  return R"({"path":"$WS/)" + path + R"(","data":")" + data + R"(","time":)" +
         std::to_string(time) + more + "}";
}

std::string Stream(const std::vector<std::string>& files, int cut = -1) {
  std::string out = R"([{"op":"stream",)";
  if (cut >= 0) out += R"("cut":)" + std::to_string(cut) + ",";
  out += R"("files":[)";
  for (size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
  return out + "]}]";
}

std::string Ack(const char* handle, int64_t time) {
  return std::string("info: ack ") + handle + " ok syncTime=" + std::to_string(time);
}

// Forty files in three directories, new ones and replacements, under two handle names, one and
// several pieces, writable and not: each answered in order with its own time, each byte in place.
TEST_F(FileServicesTest, AStreamedTreeIsAnsweredInOrderFileByFile) {
  std::vector<std::string> files;
  std::vector<std::string> lines;
  std::vector<Expect> disk;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    // Some span several pieces of 64 KiB; every content differs.
    const int repeat = i % 7 == 3 ? 9000 : 1 + i;
    const std::string unit = "x" + std::to_string(i) + "-";
    std::string data;
    for (int r = 0; r < repeat; ++r) data += unit;
    const char* handle = i % 10 == 5 ? "g" : "f";
    const bool rw = i % 2 == 0;
    files.push_back(FileJson(path, unit, kTime + i,
                             std::string(R"(,"repeat":)") + std::to_string(repeat) +
                                 R"(,"digest":true,"type":"1","handle":")" + handle + "\"" +
                                 (rw ? R"(,"perms":"rw")" : "")));
    lines.push_back(Ack(handle, kTime + i));
    disk.push_back({"ws/" + path, data, rw ? 1 : 0, kTime + i});
  }
  RunCases({{"forty files",
             [](const std::string& d) {
               // Replacements: the old files are read-only and older.
               for (int i = 0; i < 40; i += 4)
                 WriteFile(d + "/ws/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                           "old", 0444, 1600000000);
             },
             Stream(files), lines, disk}});
}

// A digest that does not match, a file at a path still being finished, and another message in
// between: each failure is told for its own file, before what came after it, and declined; the
// others are installed.
TEST_F(FileServicesTest, StreamedFailuresAreToldForTheirOwnFileInOrder) {
  const std::string bad = R"(,"type":"1","digest":"00000000000000000000000000000000")";
  const std::vector<std::string> files = {
      FileJson("a.bin", "first", kTime, R"(,"digest":true,"type":"1")"),
      FileJson("b.bin", "bad one", kTime + 1, bad),
      R"({"info":"between"})",
      FileJson("c.bin", "one", kTime + 2, R"(,"digest":true,"type":"1")"),
      // Replaces c.bin only if c.bin holds all of "one" when this file opens.
      FileJson("c.bin", "two", kTime + 3,
               R"(,"type":"1","digestType":"md5","digest":")" + Md5("one") + "\""),
      FileJson("old.bin", "new", kTime + 4, bad),
      FileJson("e.bin", "last", kTime + 5, R"(,"digest":true,"type":"1")"),
  };
  RunCases({{"failures",
             [](const std::string& d) { WriteFile(d + "/ws/old.bin", "old", 0444, 1600000000); },
             Stream(files),
             {"error: /ws/b.bin corrupted during transfer", "info: between",
              "error: .tmp corrupted during transfer", Ack("f", kTime), "info: ack f decline",
              Ack("f", kTime + 2), Ack("f", kTime + 3), "info: ack f decline", Ack("f", kTime + 5)},
             {{"ws/a.bin", "first", 0, kTime},
              {"ws/b.bin", std::nullopt},
              {"ws/c.bin", "two", 0, kTime + 3},
              {"ws/old.bin", "old", 0, 1600000000},
              {"ws/e.bin", "last", 0, kTime + 5}}}});
}

// A write that fails on a worker (the file-size limit, as a full disk would) names that file and
// declines it alone.
TEST_F(FileServicesTest, AStreamedWriteFailureDeclinesOnlyItsFile) {
  const std::vector<std::string> files = {
      FileJson("a.bin", "a", kTime, R"(,"digest":true,"type":"1")"),
      FileJson("big.bin", "y", kTime + 1, R"(,"repeat":150000,"digest":true,"type":"1")"),
      FileJson("c.bin", "c", kTime + 2, R"(,"digest":true,"type":"1")"),
  };
  FileSizeLimit limit(100000);
  RunCases({{"write failure",
             nullptr,
             Stream(files),
             {"error: /ws/big.bin: File too large", Ack("f", kTime), "info: ack f decline",
              Ack("f", kTime + 2)},
             {{"ws/a.bin", "a"}, {"ws/big.bin", std::nullopt}, {"ws/c.bin", "c"}}}});
}

// The file workers as a loaded system leaves them: no thread to start, or only one, and a worker
// (or, with none, the receiving thread) out of memory for a file. Every file is still written in
// its turn; the one whose work failed is told as out of memory, declined and not installed (the
// file it would replace keeps its content), and no temporary file is left.
TEST_F(FileServicesTest, StreamedFilesSurviveRefusedWorkersAndAWorkerOutOfMemory) {
  const std::string plain = R"(,"digest":true,"type":"1")";
  // The first file is written on the receiving thread; the workers finish the others, "old.bin"
  // first.
  const std::vector<std::string> files = {
      FileJson("a.bin", "a", kTime, plain),
      FileJson("old.bin", "new", kTime + 1, plain),
      FileJson("d/c.bin", "c", kTime + 2, plain + R"(,"repeat":100000)"),
      FileJson("d/e.bin", "e", kTime + 3, plain),
  };
  const std::vector<std::string> written = {Ack("f", kTime), Ack("f", kTime + 1),
                                            Ack("f", kTime + 2), Ack("f", kTime + 3)};
  const std::vector<std::string> failed = {"error: Client out of memory.", Ack("f", kTime),
                                           "info: ack f decline", Ack("f", kTime + 2),
                                           Ack("f", kTime + 3)};
  const std::vector<Expect> all = {{"ws/a.bin", "a", 0, kTime},
                                   {"ws/old.bin", "new", 0, kTime + 1},
                                   {"ws/d/c.bin", std::string(100000, 'c'), 0, kTime + 2},
                                   {"ws/d/e.bin", "e", 0, kTime + 3}};
  std::vector<Expect> oldKept = all;
  oldKept[1] = {"ws/old.bin", "old", 0, 1600000000};
  const struct {
    const char* name;
    int starts, works;
    std::vector<std::string> lines;
    std::vector<Expect> disk;
  } rows[] = {
      {"no worker starts", 0, -1, written, all},
      {"one worker starts", 1, -1, written, all},
      {"a worker runs out of memory", -1, 0, failed, oldKept},
      {"out of memory without a worker", 0, 0, failed, oldKept},
  };
  for (const auto& r : rows) {
    ScopedWorkerFaults faults(r.starts, r.works);
    RunCases({{r.name,
               [](const std::string& d) { WriteFile(d + "/ws/old.bin", "old", 0444, 1600000000); },
               Stream(files), r.lines, r.disk}});
  }
}

// The connection cut after every message of a three-file stream (open, write, close and
// acknowledgement each): a file is there exactly when its close came, the replaced file keeps its
// old content until then, and no temporary file is left.
TEST_F(FileServicesTest, AStreamCutAnywhereInstallsExactlyTheClosedFiles) {
  const std::vector<std::string> files = {
      FileJson("a.bin", "aaa", kTime, R"(,"digest":true,"type":"1")"),
      FileJson("old.bin", "new", kTime + 1, R"(,"digest":true,"type":"1")"),
      FileJson("c.bin", "ccc", kTime + 2, R"(,"digest":true,"type":"1")"),
  };
  const char* names[] = {"ws/a.bin", "ws/old.bin", "ws/c.bin"};
  const char* contents[] = {"aaa", "new", "ccc"};
  for (int cut = 0; cut <= 12; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " messages");
    fs::remove_all(Path("ws"));
    WriteFile(Path("ws/old.bin"), "old", 0444, 1600000000);
    RecordingUser user;
    Run(Stream(files, cut), &user);
    std::vector<Expect> disk;
    for (int i = 0; i < 3; ++i) {
      // The close of file i is message 4i+3.
      const bool closed = cut >= 4 * i + 3;
      if (closed)
        disk.push_back({names[i], std::string(contents[i])});
      else if (i == 1)
        disk.push_back({names[i], std::string("old"), 0, 1600000000});
      else
        disk.push_back({names[i], std::nullopt});
    }
    CheckDisk(disk);
    for (const std::string& line : Outcome(user))
      EXPECT_EQ(line.find("ack "), std::string::npos) << line;
  }
}

// From the second file of a stream the exclusive create is made by the worker that finishes the
// file, or by the receiving thread when a file held too long is written as it arrives. Whatever is
// already at the name stops that create, and the file then goes the route that looks first, in its
// turn: a file or a link there is replaced (the link's target untouched), a writable file under
// noclobber, a FIFO and a directory are refused for that file alone. A file queued where a later
// file's directory would be is made first, so the later one fails as it would one after the other.
TEST_F(FileServicesTest, APutOffCreateThatDoesNotTakeGoesTheWholeRouteInItsTurn) {
  const std::string plain = R"(,"digest":true,"type":"1")";
  const std::vector<std::string> files = {
      FileJson("first.bin", "first", kTime, plain),
      FileJson("over.bin", "over", kTime + 1, plain),
      FileJson("link.bin", "link", kTime + 2, plain),
      FileJson("dangling.bin", "dangling", kTime + 3, plain),
      FileJson("kept.bin", "kept", kTime + 4, plain + R"(,"noclobber":"true")"),
      FileJson("fifo", "fifo", kTime + 5, plain),
      FileJson("dir.bin", "dir", kTime + 6, plain),
      FileJson("x.bin", "x", kTime + 7, plain),
      FileJson("x.bin/y.bin", "y", kTime + 8, plain),
      // Over the most a held file keeps: written on the receiving thread as it arrives.
      FileJson("bigold.bin", "bigold", kTime + 9, plain + R"(,"repeat":)" + "200000"),
      FileJson("bignew.bin", "bignew", kTime + 10, plain + R"(,"repeat":)" + "200000"),
      FileJson("last.bin", "last", kTime + 11, plain),
  };
  std::string bigOld, bigNew;
  for (int i = 0; i < 200000; ++i) {
    bigOld += "bigold";
    bigNew += "bignew";
  }
  RunCases(
      {{"put-off creates",
        [](const std::string& d) {
          WriteFile(d + "/ws/over.bin", "old", 0444, 1600000000);
          WriteFile(d + "/ws/target.bin", "target", 0444, 1600000000);
          ASSERT_EQ(::symlink("target.bin", (d + "/ws/link.bin").c_str()), 0);
          ASSERT_EQ(::symlink("nowhere", (d + "/ws/dangling.bin").c_str()), 0);
          WriteFile(d + "/ws/kept.bin", "writable", 0644, 1600000000);
          ASSERT_EQ(::mkfifo((d + "/ws/fifo").c_str(), 0600), 0);
          fs::create_directories(d + "/ws/dir.bin");
          WriteFile(d + "/ws/bigold.bin", "old", 0444, 1600000000);
        },
        Stream(files),
        {"error: Can't clobber writable file", "error: it is neither a regular file",
         "error: dir.bin", "error: x.bin/y.bin: Not a directory", Ack("f", kTime),
         Ack("f", kTime + 1), Ack("f", kTime + 2), Ack("f", kTime + 3), "info: ack f decline",
         "info: ack f decline", "info: ack f decline", Ack("f", kTime + 7), "info: ack f decline",
         Ack("f", kTime + 9), Ack("f", kTime + 10), Ack("f", kTime + 11)},
        {{"ws/first.bin", "first", 0, kTime},
         {"ws/over.bin", "over", 0, kTime + 1},
         {"ws/link.bin", "link", 0, kTime + 2},
         {"ws/target.bin", "target", 0, 1600000000},
         {"ws/dangling.bin", "dangling", 0, kTime + 3},
         {"ws/nowhere", std::nullopt},
         {"ws/kept.bin", "writable", 1, 1600000000},
         {"ws/x.bin", "x", 0, kTime + 7},
         {"ws/bigold.bin", bigOld, 0, kTime + 9},
         {"ws/bignew.bin", bigNew, 0, kTime + 10},
         {"ws/last.bin", "last", 0, kTime + 11}}}});
  EXPECT_TRUE(fs::is_fifo(Path("ws/fifo")));
  EXPECT_TRUE(fs::is_directory(Path("ws/dir.bin")));
}

// --- FileWorkers alone

// Records the order items finish in (n, -n when it had no work, 1000 + n when its work failed) and
// the thread that did its work; its work takes a while, longer for earlier items, so the workers
// end out of order.
class Step : public FileWorkers::Item {
 public:
  Step(int n, std::vector<int>* finished, std::atomic<int>* worked, int delayMs = 0,
       std::thread::id* workedOn = nullptr)
      : n_(n), finished_(finished), worked_(worked), delayMs_(delayMs), workedOn_(workedOn) {}
  void Work() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    worked_->fetch_add(1);
    didWork_ = true;
    if (workedOn_) *workedOn_ = std::this_thread::get_id();
  }
  void Finish(bool live) override {
    EXPECT_TRUE(live);
    finished_->push_back(WorkFailed() ? 1000 + n_ : didWork_ ? n_ : -n_);
  }

 private:
  int n_;
  std::vector<int>* finished_;
  std::atomic<int>* worked_;
  int delayMs_;
  std::thread::id* workedOn_;
  bool didWork_ = false;
};

TEST(FileWorkersTest, ItemsFinishInTheOrderAddedWhateverOrderTheirWorkEnds) {
  FileWorkers w;
  std::vector<int> finished;
  std::atomic<int> worked{0};
  for (int i = 1; i <= 8; ++i) {
    // Items without work (as an acknowledgement) sit between those with work.
    const bool hasWork = i % 3 != 0;
    w.Add(std::make_unique<Step>(i, &finished, &worked, hasWork ? (9 - i) * 3 : 0), hasWork, 1);
  }
  EXPECT_TRUE(w.Pending());
  w.Drain(true);
  EXPECT_FALSE(w.Pending());
  EXPECT_EQ(finished, (std::vector<int>{1, 2, -3, 4, 5, -6, 7, 8}));
  EXPECT_EQ(worked.load(), 6);
}

// A Finish that drains again (as an answer whose send waits for the server, which sends more)
// goes on with the items behind it, never before them.
TEST(FileWorkersTest, ANestedDrainKeepsTheOrder) {
  FileWorkers w;
  std::vector<int> finished;
  std::atomic<int> worked{0};
  class Nesting : public FileWorkers::Item {
   public:
    Nesting(FileWorkers* w, std::vector<int>* finished) : w_(w), finished_(finished) {}
    void Finish(bool live) override {
      finished_->push_back(0);
      w_->Drain(live);
      finished_->push_back(100);
    }

   private:
    FileWorkers* w_;
    std::vector<int>* finished_;
  };
  w.Add(std::make_unique<Nesting>(&w, &finished), false, 0);
  w.Add(std::make_unique<Step>(1, &finished, &worked, 5), true, 0);
  w.Add(std::make_unique<Step>(2, &finished, &worked), true, 0);
  w.Drain(true);
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 100}));
}

// Past the item limit the oldest are finished before Add returns; Abandon waits for the work and
// finishes nothing.
TEST(FileWorkersTest, TheQueueIsBoundedAndAbandonFinishesNothing) {
  FileWorkers w;
  std::vector<int> finished;
  std::atomic<int> worked{0};
  const int n = static_cast<int>(FileWorkers::kMaxItems) + 5;
  for (int i = 1; i <= n; ++i) w.Add(std::make_unique<Step>(i, &finished, &worked), true, 0);
  ASSERT_EQ(finished.size(), 5u);
  EXPECT_EQ(finished, (std::vector<int>{1, 2, 3, 4, 5}));
  w.Abandon();
  EXPECT_FALSE(w.Pending());
  EXPECT_EQ(finished.size(), 5u);
  EXPECT_EQ(worked.load(), n);
  EXPECT_FALSE(w.Admit());
  EXPECT_TRUE(w.Admit());
}

// A Work that throws (as an allocation fails) ends on its worker: its item is finished in its turn
// as failed, and the items around it as usual. Without a worker (the system grants none, or only
// one), the items are the same, the work done where it can be: with none, by the thread that adds,
// before Add returns.
TEST(FileWorkersTest, AThrowingWorkOrARefusedWorkerFinishesInOrder) {
  const struct {
    const char* name;
    int starts, works;
    std::vector<int> finished;
    bool onCaller;
  } rows[] = {
      {"every worker", -1, -1, {1, 2, -3, 4, 5, -6, 7, 8}, false},
      {"the third work throws", -1, 2, {1, 2, -3, 1004, 5, -6, 7, 8}, false},
      {"one worker, the first work throws", 1, 0, {1001, 2, -3, 4, 5, -6, 7, 8}, false},
      {"no worker", 0, -1, {1, 2, -3, 4, 5, -6, 7, 8}, true},
      {"no worker, the last work throws", 0, 5, {1, 2, -3, 4, 5, -6, 7, 1008}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedWorkerFaults faults(r.starts, r.works);
    FileWorkers w;
    std::vector<int> finished;
    std::atomic<int> worked{0};
    std::thread::id workedOn[9];
    for (int i = 1; i <= 8; ++i) {
      const bool hasWork = i % 3 != 0;
      w.Add(std::make_unique<Step>(i, &finished, &worked, hasWork ? (9 - i) * 3 : 0, &workedOn[i]),
            hasWork, 1);
      if (!r.onCaller) continue;
      const int works = i - i / 3;
      EXPECT_EQ(worked.load(), works - (r.works >= 0 && works > r.works)) << i;
    }
    w.Drain(true);
    EXPECT_FALSE(w.Pending());
    EXPECT_EQ(finished, r.finished);
    EXPECT_EQ(worked.load(), r.works >= 0 ? 5 : 6);
    for (int i = 1; i <= 8; ++i) {
      if (workedOn[i] == std::thread::id()) continue;
      EXPECT_EQ(workedOn[i] == std::this_thread::get_id(), r.onCaller) << i;
    }
  }
}

}  // namespace
