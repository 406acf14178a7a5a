// Tests of StatAhead: the worker's looks answer as the handler's own would, a path out of order
// ends the batch, entries the handler reaches first are left to it, and a slow look is waited for
// asleep.
#include "client/services/statahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/fileio.h"
#include "platform/testing/scoped_env.h"

namespace {

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

StrPtr View(const std::string& s) { return StrPtr(s.c_str(), static_cast<uint32_t>(s.size())); }

StatAhead::Paths Batch(const std::vector<std::string>& list) {
  StatAhead::Paths paths;
  for (const std::string& p : list) paths.Add(p.c_str(), p.size());
  return paths;
}

void ExpectSame(const FileSys::PathStatus& got, const FileSys::PathStatus& want) {
  EXPECT_EQ(got.bits, want.bits);
  EXPECT_EQ(got.modTime, want.modTime);
  EXPECT_EQ(got.size, want.size);
}

// A directory of files of every kind the handler meets: plain, empty, a link, a dangling link, a
// directory, missing, and files in a second directory.
std::vector<std::string> MakeTree(const std::string& root) {
  mkdir((root + "/a").c_str(), 0755);
  mkdir((root + "/b").c_str(), 0755);
  mkdir((root + "/a/dir").c_str(), 0755);
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string p = root + (i % 3 ? "/a/f" : "/b/f") + std::to_string(i);
    Write(p, std::string(static_cast<size_t>(i), 'x'));
    paths.push_back(p);
  }
  symlink("f1", (root + "/a/link").c_str());
  symlink("nowhere", (root + "/a/dangling").c_str());
  for (const char* more : {"/a/link", "/a/dangling", "/a/dir", "/a/missing", "/b/missing"})
    paths.push_back(root + more);
  return paths;
}

TEST(StatAheadTest, TheWorkersLooksAnswerAsLooksInOrder) {
  platform::testing::TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.path());
  StatAhead ahead;
  ASSERT_TRUE(ahead.Start(Batch(paths)));
  EXPECT_TRUE(ahead.Active());
  // Every entry claimed: by the worker, since nothing else takes any.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ahead.Claimed() < paths.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ahead.Claimed(), paths.size());
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    FileSys::PathStatus got;
    ASSERT_TRUE(ahead.Take(View(p), &got));
    ExpectSame(got, FileIO::LookAt(AT_FDCWD, nullptr, p.c_str()));
  }
  EXPECT_FALSE(ahead.Active());
  FileSys::PathStatus none;
  EXPECT_FALSE(ahead.Take(View(paths[0]), &none));
}

// Taken at once: whichever side claims an entry, an answer given is the path's.
TEST(StatAheadTest, EntriesTakenAtOnceAnswerForTheirPath) {
  platform::testing::TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.path());
  for (int round = 0; round < 20; ++round) {
    StatAhead ahead;
    ASSERT_TRUE(ahead.Start(Batch(paths)));
    for (const std::string& p : paths) {
      FileSys::PathStatus got;
      if (ahead.Take(View(p), &got)) ExpectSame(got, FileIO::LookAt(AT_FDCWD, nullptr, p.c_str()));
    }
    EXPECT_FALSE(ahead.Active());
  }
}

TEST(StatAheadTest, APathOutOfOrderEndsTheBatch) {
  platform::testing::TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.path());
  StatAhead ahead;
  ASSERT_TRUE(ahead.Start(Batch(paths)));
  FileSys::PathStatus got;
  ahead.Take(View(paths[0]), &got);
  EXPECT_FALSE(ahead.Take(View(paths[2]), &got));
  EXPECT_FALSE(ahead.Active());
  EXPECT_FALSE(ahead.Take(View(paths[2]), &got));
  // A new batch starts afresh.
  ASSERT_TRUE(ahead.Start(Batch({paths[5], paths[6]})));
  EXPECT_TRUE(ahead.Active());
  ahead.Take(View(paths[5]), &got);
  ahead.End();
  EXPECT_FALSE(ahead.Active());
}

// The look the test holds up: the worker signals that it has claimed it, then sleeps.
std::atomic<bool> slowLookStarted{false};
std::atomic<bool> slowLookEnded{false};
constexpr int kSlowLookMs = 400;

void SlowLook(const char*) {
  slowLookStarted.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowLookMs));
  slowLookEnded.store(true);
}

int64_t ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// While the worker's status call is slow (a network file system, a cold cache) the receiving
// thread waits for it asleep: its processor time over the wait is a small part of the wait.
TEST(StatAheadTest, AWaitForASlowLookTakesNoProcessorTime) {
  platform::testing::TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.path());
  slowLookStarted.store(false);
  slowLookEnded.store(false);
  StatAhead::SetBeforeLookForTest(&SlowLook);
  struct Unhook {
    ~Unhook() { StatAhead::SetBeforeLookForTest(nullptr); }
  } unhook;
  StatAhead ahead;
  ASSERT_TRUE(ahead.Start(Batch({paths[0], paths[1]})));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!slowLookStarted.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(slowLookStarted.load());
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpuStart = ThreadCpuMicros();
  FileSys::PathStatus got;
  // The worker has claimed the entry: the answer is its look, waited for.
  const bool taken = ahead.Take(View(paths[0]), &got);
  const int64_t cpuMicros = ThreadCpuMicros() - cpuStart;
  const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  ASSERT_TRUE(taken);
  ExpectSame(got, FileIO::LookAt(AT_FDCWD, nullptr, paths[0].c_str()));
  // The look had ended when the answer came: it was waited for, however late this thread started
  // to wait.
  EXPECT_TRUE(slowLookEnded.load());
  EXPECT_LT(cpuMicros, kSlowLookMs * 1000 / 10) << "waited " << waitedMs << " ms";
}

// A directory removed after the worker held it and made again holds what its path names now.
TEST(StatAheadTest, ALookInARemovedDirectoryAnswersForThePath) {
  platform::testing::TempDir dir;
  const std::string sub = dir.path() + "/sub";
  mkdir(sub.c_str(), 0755);
  Write(sub + "/first", "1");
  StatAhead ahead;
  ASSERT_TRUE(ahead.Start(Batch({sub + "/first", sub + "/second"})));
  FileSys::PathStatus got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ahead.Claimed() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ahead.Take(View(sub + "/first"), &got));
  EXPECT_EQ(got.size, 1);
  ASSERT_TRUE(ahead.Take(View(sub + "/second"), &got));
  EXPECT_EQ(got.bits, 0);

  // The held descriptor of a directory removed and made again finds nothing by name.
  const int held = open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  unlink((sub + "/first").c_str());
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  mkdir(sub.c_str(), 0755);
  Write(sub + "/second", "22");
  const FileSys::PathStatus again = FileIO::LookAt(held, "second", (sub + "/second").c_str());
  EXPECT_NE(again.bits & STAT_EXISTS, 0);
  EXPECT_EQ(again.size, 2);
  close(held);
}

// A directory moved away while the worker holds it: a look the worker claimed after the move
// answers for the path (nothing there), never for the file in the moved directory.
TEST(StatAheadTest, ALookAfterTheDirectoryMovedAwayAnswersForThePath) {
  platform::testing::TempDir dir;
  const std::string sub = dir.path() + "/sub";
  mkdir(sub.c_str(), 0755);
  Write(sub + "/f", "1");
  // One path many times over: the worker is still at it when the directory moves.
  const std::vector<std::string> paths(200000, sub + "/f");
  StatAhead ahead;
  ASSERT_TRUE(ahead.Start(Batch(paths)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Past the first claims: the worker holds the directory.
  while (ahead.Claimed() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_EQ(rename(sub.c_str(), (dir.path() + "/moved").c_str()), 0);
  // Every entry from here on is claimed after the move.
  const size_t after = ahead.Claimed();
  if (after >= paths.size()) GTEST_SKIP() << "the worker ended before the directory moved";
  size_t answered = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    FileSys::PathStatus got;
    if (!ahead.Take(View(paths[i]), &got) || i < after) continue;
    ++answered;
    ASSERT_EQ(got.bits, 0) << "entry " << i << " of " << paths.size() << ", moved at " << after;
  }
  EXPECT_GT(answered, 0u);
}

}  // namespace
