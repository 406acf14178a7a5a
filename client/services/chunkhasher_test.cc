// The in-order digest of a file built from chunks, against MD5 of the assembled bytes; and every
// reason it must give no answer (a changed old file, a short read, bytes of the wrong length, too
// many bytes kept) so the caller reads the finished file back instead.
#include "client/services/chunkhasher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/file_services_fixture.h"
#include "files/digest.h"
#include "support/strbuf.h"

namespace {

namespace fs = std::filesystem;
using Piece = ChunkOrderHasher::Piece;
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
    old_ = RandomBytes(3 << 20, 5);
    path_ = (dir_ / "old.bin").string();
    std::ofstream(path_, std::ios::binary)
        .write(old_.data(), static_cast<std::streamsize>(old_.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  LocalFileStamp Stamp() {
    LocalFileStamp s;
    EXPECT_TRUE(LocalFileStamp::Of(path_.c_str(), &s));
    return s;
  }

  fs::path dir_;
  std::string old_, path_;
};

TEST_F(ChunkOrderHasherTest, DigestIsTheAssembledFilesWhateverOrderTheBytesArriveIn) {
  const std::string a = RandomBytes(70000, 1), b = RandomBytes(1 << 20, 2), c = RandomBytes(1, 3);
  // Old pieces out of their old order, a piece used twice, pieces of one byte, and new pieces
  // between, before and after them.
  const std::vector<Piece> pieces = {
      {-1, static_cast<int64_t>(a.size()), "A"}, {2 << 20, 1 << 20, ""},
      {-1, static_cast<int64_t>(b.size()), "B"}, {0, 1, ""},
      {-1, static_cast<int64_t>(a.size()), "A"}, {100, 1500000, ""},
      {-1, static_cast<int64_t>(c.size()), "C"}};
  const std::string assembled =
      a + old_.substr(2 << 20, 1 << 20) + b + old_.substr(0, 1) + a + old_.substr(100, 1500000) + c;
  struct Order {
    const char* name;
    std::vector<std::string> digests;
    int delayMs;
  };
  const Order orders[] = {
      {"in file order", {"A", "B", "C"}, 0},
      {"last first, then a repeat", {"C", "B", "B", "A"}, 0},
      {"slowly, so the thread waits", {"B", "A", "C"}, 20},
      {"with a digest the plan does not name", {"X", "A", "B", "C"}, 0},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    ChunkOrderHasher hasher(path_, Stamp(), pieces);
    ASSERT_TRUE(hasher.Start());
    for (const std::string& d : o.digests) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
      const std::string& bytes = d == "A" ? a : d == "B" ? b : d == "C" ? c : a;
      hasher.Provide(d, bytes.data(), bytes.size());
    }
    std::unique_ptr<MD5> md5 = hasher.Finish();
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(Final(md5.get()), Md5(assembled));
  }
}

TEST_F(ChunkOrderHasherTest, NoAnswerWhenItCannotBeTrusted) {
  const std::string a = RandomBytes(1000, 7);
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    size_t keptLimit;
    std::string provided;
    std::function<void(const std::string& path)> meanwhile;
  };
  const Row rows[] = {
      {"the old file changed while it was read",
       {{0, 4096, ""}, {-1, 1000, "A"}},
       ChunkOrderHasher::kKeptLimit,
       a,
       [](const std::string& path) {
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.put('x');
       }},
      {"a held piece past the old file's end",
       {{(3 << 20) - 10, 4096, ""}, {-1, 1000, "A"}},
       ChunkOrderHasher::kKeptLimit,
       a,
       nullptr},
      {"bytes of another length than the plan's",
       {{-1, 999, "A"}},
       ChunkOrderHasher::kKeptLimit,
       a,
       nullptr},
      {"more bytes than may be kept", {{-1, 1000, "A"}}, 999, a, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChunkOrderHasher hasher(path_, Stamp(), r.pieces, r.keptLimit);
    ASSERT_TRUE(hasher.Start());
    if (r.meanwhile) r.meanwhile(path_);
    hasher.Provide("A", r.provided.data(), r.provided.size());
    EXPECT_EQ(hasher.Finish(), nullptr);
  }
}

TEST_F(ChunkOrderHasherTest, GoingAwayWhileWaitingForBytesThatNeverCome) {
  const auto start = std::chrono::steady_clock::now();
  {
    ChunkOrderHasher hasher(path_, Stamp(), {{0, 100, ""}, {-1, 10, "never"}});
    ASSERT_TRUE(hasher.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
