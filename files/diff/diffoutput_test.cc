// The growing output stream: when bytes reach the file as the buffer grows and fills, that they
// arrive whole and in order, and how failures show.
#include "files/diff/diffoutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/testing/file_test_util.h"

namespace {

using files::testing::ReadFile;

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Piece i of n bytes: bytes that differ from piece to piece and along the piece, so a piece lost,
// repeated, cut or moved shows in the file.
std::string Piece(int i, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  return s;
}

// With the C library's buffer out of the way (as allowed before the first write), every fwrite
// reaches the growing buffer as it is, so the rows can say where its edges are.
TEST(GrowingOutputTest, HoldsBytesUntilTheBufferCanGrowNoMoreAndIsFull) {
  files::testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  struct Step {
    size_t write;
    int64_t fileAfter;  // the file's size right after the write
  };
  struct Row {
    const char* name;
    size_t first, most;
    std::vector<Step> steps;
  } rows[] = {
      {"nothing written", 4, 16, {}},
      {"within the first buffer", 4, 16, {{1, 0}, {3, 0}}},
      {"growing by doubling up to the limit", 4, 16, {{3, 0}, {3, 0}, {9, 0}}},
      {"one write that needs several doublings", 4, 64, {{1, 0}, {40, 0}}},
      {"full at the limit: what is held goes out first",
       4,
       16,
       {{3, 0}, {3, 0}, {9, 0}, {2, 15}, {13, 15}, {2, 30}}},
      {"a piece as large as the buffer passes behind what is held",
       4,
       16,
       {{3, 0}, {14, 3}, {16, 33}, {5, 33}, {40, 78}, {1, 78}}},
      {"first buffer already the limit", 8, 8, {{8, 0}, {7, 8}, {1, 8}, {1, 16}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Truncated when opened: an older, longer file leaves nothing behind.
    files::testing::WriteFile(path, std::string(500, '#'));
    FILE* f = OpenGrowingOutput(path.c_str(), r.first, r.most);
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    ASSERT_EQ(setvbuf(f, nullptr, _IONBF, 0), 0);
    EXPECT_EQ(FileSize(path), 0);
    std::string want;
    for (size_t i = 0; i < r.steps.size(); ++i) {
      SCOPED_TRACE("write " + std::to_string(i));
      const std::string piece = Piece(static_cast<int>(i), r.steps[i].write);
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
      want += piece;
      EXPECT_EQ(FileSize(path), r.steps[i].fileAfter);
    }
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_FALSE(std::ferror(f));
    ASSERT_EQ(std::fclose(f), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFile(path), want);
  }
}

// The sizes FileDiff uses, with the C library's buffer in front and writes of every size mixed
// the way a diff's lines and headers come, printf among them.
TEST(GrowingOutputTest, ManyWritesOfMixedSizesArriveWholeAndInOrder) {
  files::testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  FILE* f = OpenGrowingOutput(path.c_str(), 16 << 10, 1 << 20);
  ASSERT_NE(f, nullptr) << std::strerror(errno);
  std::string want;
  const size_t small[] = {1, 2, 41, 80, 200, 4095, 9000};
  const size_t large[] = {70000, 1 << 20, (1 << 20) + 3};
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = Piece(i, i % 400 == 399 ? large[i / 400 % 3] : small[i * 5 % 7]);
    if (i % 5 == 4) {
      std::fprintf(f, "@@ -%d,%zu @@\n", i, piece.size());
      want += "@@ -" + std::to_string(i) + "," + std::to_string(piece.size()) + " @@\n";
    }
    ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    want += piece;
  }
  ASSERT_EQ(std::fclose(f), 0) << std::strerror(errno);
  const std::string got = ReadFile(path);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
}

// A failing write ends the output: later writes fail alike and add nothing, and closing reports
// the system's error.
TEST(GrowingOutputTest, WriteFailuresStickAndSurfaceAtClose) {
  struct Row {
    const char* name;
    size_t written;  // before the close; the limit is 16 bytes
    bool writeFails;
  } rows[] = {
      {"held bytes written at close", 10, false},
      {"buffer full before the close", 40, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FILE* f = OpenGrowingOutput("/dev/full", 4, 16);
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    ASSERT_EQ(setvbuf(f, nullptr, _IONBF, 0), 0);
    const std::string piece = Piece(0, r.written);
    EXPECT_EQ(std::fwrite(piece.data(), 1, piece.size(), f) == piece.size(), !r.writeFails);
    EXPECT_EQ(std::ferror(f) != 0, r.writeFails);
    if (r.writeFails) {
      std::clearerr(f);
      EXPECT_NE(std::fwrite("x", 1, 1, f), 1u);
      EXPECT_TRUE(std::ferror(f));
    }
    errno = 0;
    EXPECT_EQ(std::fclose(f), EOF);
    EXPECT_EQ(errno, ENOSPC);
  }
}

TEST(GrowingOutputTest, OpenFailsWithTheSystemsError) {
  files::testing::TempDir dir;
  errno = 0;
  EXPECT_EQ(OpenGrowingOutput((dir.path() + "/no/such/dir/out").c_str(), 16, 64), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(OpenGrowingOutput(dir.path().c_str(), 16, 64), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

// The descriptor behind the stream is not handed to child processes, and the file gets the
// permissions fopen would give it.
TEST(GrowingOutputTest, FileIsCloseOnExecAndCreatedAsFopenWould) {
  files::testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  const mode_t old = umask(027);
  FILE* f = OpenGrowingOutput(path.c_str(), 16, 64);
  umask(old);
  ASSERT_NE(f, nullptr) << std::strerror(errno);
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* entry = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      found = std::atoi(entry->d_name);
    }
  }
  closedir(d);
  ASSERT_GE(found, 0) << "no descriptor open on " << path;
  EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(files::testing::ModeBits(path), 0640);
  EXPECT_EQ(std::fclose(f), 0);
}

}  // namespace
