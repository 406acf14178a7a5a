// The in-order digest of a file built from chunks, against MD5 of the bytes handed over and read
// back; the hand-over's limit (a hasher far behind makes the receiver wait, never loses bytes); and
// every reason it must give no answer (a read-back short of its bytes, no file to read back) so
// the caller reads the finished file back instead. And the write-out started behind the receiver,
// against the system's count of the file's dirty pages.
#include "client/services/chunkhasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/file_services_fixture.h"
#include "files/digest.h"
#include "support/strbuf.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Md5;
using client::testing::RandomBytes;

std::string Final(MD5* md5) {
  StrBuf hex;
  md5->Final(&hex);
  return hex.ToString();
}

class ChunkOrderHasherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("chunkhasher-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    written_ = RandomBytes(3 << 20, 5);
    path_ = (dir_ / "new.bin").string();
    std::ofstream(path_, std::ios::binary)
        .write(written_.data(), static_cast<std::streamsize>(written_.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string written_, path_;
};

// One hand-over: bytes (as a buffer or copied) or a stretch of the written file to read back.
struct Step {
  std::string bytes;
  bool asBuffer = false;
  int64_t offset = -1, length = 0;
};

TEST_F(ChunkOrderHasherTest, DigestIsOfEverythingHandedOverInOrder) {
  const std::string a = RandomBytes(70000, 1), b = RandomBytes(1 << 20, 2), c = RandomBytes(1, 3);
  struct Row {
    const char* name;
    std::vector<Step> steps;
    size_t queueLimit;
    int delayMs;
  };
  const Row rows[] = {
      {"bytes only", {{a}, {b, true}, {c}}, ChunkOrderHasher::kQueueLimit, 0},
      {"read-backs between, the first and the last",
       {{"", false, 0, 1},
        {a, true},
        {"", false, 2 << 20, 1 << 20},
        {b},
        {"", false, 100, 1500000},
        {c},
        {"", false, (3 << 20) - 7, 7}},
       ChunkOrderHasher::kQueueLimit,
       0},
      // Every hand-over larger than the limit: each waits for the one before to be hashed.
      {"a limit smaller than each hand-over", {{b, true}, {a}, {b}, {a, true}}, 1000, 0},
      {"slowly, so the thread waits", {{a}, {"", false, 5, 70000}, {c, true}}, 1000, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string expected;
    ChunkOrderHasher hasher(path_, r.queueLimit);
    ASSERT_TRUE(hasher.Start());
    for (const Step& s : r.steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
      if (s.offset >= 0) {
        hasher.AddWritten(s.offset, s.length);
        expected += written_.substr(static_cast<size_t>(s.offset), static_cast<size_t>(s.length));
      } else if (s.asBuffer) {
        std::vector<char> buffer = hasher.Spare();
        buffer.assign(s.bytes.begin(), s.bytes.end());
        hasher.Add(std::move(buffer));
        expected += s.bytes;
      } else {
        hasher.Add(s.bytes.data(), s.bytes.size());
        expected += s.bytes;
      }
    }
    std::unique_ptr<MD5> md5 = hasher.Finish();
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(Final(md5.get()), Md5(expected));
  }
}

TEST_F(ChunkOrderHasherTest, NoAnswerWhenItCannotBeTrusted) {
  const std::string a = RandomBytes(1000, 7);
  struct Row {
    const char* name;
    std::string path;
    int64_t offset, length;
  };
  const Row rows[] = {
      {"a read-back past the file's end", path_, (3 << 20) - 10, 4096},
      {"no file to read back", (dir_ / "missing.bin").string(), 0, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A small limit: hand-overs after the failure must not wait for a thread that stopped.
    ChunkOrderHasher hasher(r.path, 100);
    ASSERT_TRUE(hasher.Start());
    hasher.Add(a.data(), a.size());
    hasher.AddWritten(r.offset, r.length);
    for (int i = 0; i < 20; ++i) hasher.Add(a.data(), a.size());
    EXPECT_EQ(hasher.Finish(), nullptr);
  }
  ChunkOrderHasher notStarted(path_);
  notStarted.Add(a.data(), a.size());
  EXPECT_EQ(notStarted.Finish(), nullptr);
}

TEST_F(ChunkOrderHasherTest, GoingAwayWithoutFinishing) {
  const auto start = std::chrono::steady_clock::now();
  const std::string a = RandomBytes(1 << 20, 9);
  {
    ChunkOrderHasher idle(path_);
    ASSERT_TRUE(idle.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    ChunkOrderHasher busy(path_, 1000);
    ASSERT_TRUE(busy.Start());
    for (int i = 0; i < 8; ++i) busy.Add(a.data(), a.size());
  }
  // Catches a thread that is never joined; the hashing itself may take a busy machine seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// --- WriteBehind

// The dirty pages of the file at path in [offset, offset + length) (length 0: to the end), from the
// system's page-cache status call; -1 where the kernel has no such call.
int64_t DirtyPages(const std::string& path, uint64_t offset, uint64_t length) {
  struct Range {
    uint64_t off, len;
  } range{offset, length};
  struct CacheStat {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  } stat{};
  constexpr long kCacheStat = 451;  // not in this system's headers
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long got = syscall(kCacheStat, fd, &range, &stat, 0);
  ::close(fd);
  return got == 0 ? static_cast<int64_t>(stat.dirty) : -1;
}

// What it is asked to start is started on its own thread, and only that: the pages below the end
// asked for stop being dirty, those past it stay; the whole file once asked to its end.
TEST(WriteBehindTest, StartsTheWriteOutUpToWhereItIsAsked) {
  const fs::path dir = fs::temp_directory_path() / ("writebehind-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "w").string();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(kMiB, 'x');
    for (int i = 0; i < 16; ++i) out.write(block.data(), static_cast<std::streamsize>(kMiB));
  }
  const int64_t dirty = DirtyPages(path, 0, 0);
  if (dirty <= 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no page-cache status call, or no dirty pages kept";
  }
  auto cleanWithin = [&](uint64_t offset, uint64_t length) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (DirtyPages(path, offset, length) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  {
    WriteBehind behind(path);
    ASSERT_TRUE(behind.Start());
    behind.Upto(static_cast<int64_t>(8 * kMiB));
    EXPECT_TRUE(cleanWithin(0, 8 * kMiB)) << "of " << dirty;
    EXPECT_GT(DirtyPages(path, 8 * kMiB, 0), 0) << "past the end asked for";
    behind.Upto(static_cast<int64_t>(4 * kMiB));  // behind what was asked: nothing more
    behind.Upto(WriteBehind::kNoEnd);
    EXPECT_TRUE(cleanWithin(0, 0));
  }
  // Going away unstarted, or with a request it has not taken yet, waits for nothing.
  {
    WriteBehind unstarted(path);
    unstarted.Upto(WriteBehind::kNoEnd);
  }
  {
    WriteBehind gone(dir.string() + "/missing");
    ASSERT_TRUE(gone.Start());
    gone.Upto(WriteBehind::kNoEnd);
  }
  fs::remove_all(dir);
}

}  // namespace
