// Tests of the debug writer: sink line assembly, long texts, errno kept across a trace, standard
// output without a sink, the time-stamped prefix and the level gate.
#include "support/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps every emitted chunk; optionally spoils errno the way a failing write would.
class RecordingSink : public DebugSink {
 public:
  void Emit() override {
    emitted_.push_back(Buffer().ToString());
    if (spoilErrno_) errno = EIO;
  }
  std::vector<std::string> emitted_;
  bool spoilErrno_ = false;
};

// Installs a sink on the calling thread for the scope.
class ScopedSink {
 public:
  explicit ScopedSink(DebugSink* sink) : old_(DebugOut::SetThreadSink(sink)) {}
  ~ScopedSink() { DebugOut::SetThreadSink(old_); }

 private:
  DebugSink* old_;
};

// Points file descriptor 1 at a pipe for the scope; Text() gives what was written (at most what a
// pipe holds, plenty for a few lines).
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    dup2(fds_[1], 1);
  }
  ~CapturedStdout() {
    Restore();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  std::string Text() {
    Restore();
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  int saved_ = -1;
  int fds_[2];
};

TEST(DebugOutSinkTest, EmitsWholeLinesOnly) {
  RecordingSink sink;
  ScopedSink scope(&sink);
  DebugOut::Printf("abc");
  EXPECT_TRUE(sink.emitted_.empty());
  EXPECT_EQ(sink.Buffer(), StrPtr("abc"));
  DebugOut::Printf("%s%c", "def", '\n');
  ASSERT_EQ(sink.emitted_.size(), 1u);
  EXPECT_EQ(sink.emitted_[0], "abcdef\n");
  EXPECT_TRUE(sink.Buffer().Empty());

  // Several lines in one call go out together; a trailing partial line waits.
  DebugOut::Printf("x %d\ny %d\n", 1, 2);
  DebugOut::Printf("z\nw");
  ASSERT_EQ(sink.emitted_.size(), 2u);
  EXPECT_EQ(sink.emitted_[1], "x 1\ny 2\n");
  EXPECT_EQ(sink.Buffer(), StrPtr("z\nw"));
  DebugOut::Printf("%s", "");
  EXPECT_EQ(sink.emitted_.size(), 2u);
}

TEST(DebugOutSinkTest, LongTextsAreFormattedInFull) {
  const size_t lengths[] = {0, 1, 79, 80, 81, 200, 5000};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    RecordingSink sink;
    ScopedSink scope(&sink);
    std::string body(n, 'q');
    for (size_t i = 0; i < n; i += 7) body[i] = static_cast<char>('a' + i % 26);
    DebugOut::Printf("head:");
    DebugOut::Printf("%s|%d", body.c_str(), 42);
    EXPECT_EQ(sink.Buffer().ToString(), "head:" + body + "|42");
    EXPECT_EQ(sink.Buffer().Text()[sink.Buffer().Length()], '\0');
    DebugOut::Printf("\n");
    ASSERT_EQ(sink.emitted_.size(), 1u);
    EXPECT_EQ(sink.emitted_[0], "head:" + body + "|42\n");
  }
}

TEST(DebugOutSinkTest, SinkIsPerThread) {
  RecordingSink mine;
  ScopedSink scope(&mine);
  DebugSink* seen = &mine;
  std::thread other([&] { seen = DebugOut::ThreadSink(); });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(DebugOut::ThreadSink(), &mine);
}

TEST(DebugOutErrnoTest, ATraceNeverChangesErrno) {
  // A real failing call sets errno; the trace in between must leave it for the caller to read.
  ASSERT_EQ(open("/nonexistent/z7/debug/test", O_RDONLY), -1);
  ASSERT_EQ(errno, ENOENT);

  {
    RecordingSink sink;
    sink.spoilErrno_ = true;
    ScopedSink scope(&sink);
    DebugOut::Printf("line %d\n", 1);
    ASSERT_EQ(sink.emitted_.size(), 1u);
    EXPECT_EQ(errno, ENOENT);
  }

  // Without a sink the writer's own write fails (ENOSPC on /dev/full, EBADF on a closed
  // descriptor). Run in a child so the failed writes leave the test's own standard output alone.
  const char* const targets[] = {"/dev/full", nullptr};
  for (const char* target : targets) {
    SCOPED_TRACE(target ? target : "(closed)");
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      if (target) {
        int fd = open(target, O_WRONLY);
        dup2(fd, 1);
        close(fd);
      } else {
        close(1);
      }
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      errno = ENOENT;
      DebugOut::Printf("lost %s\n", "text");
      if (errno != ENOENT) _exit(1);
      DebugOut::PrintPrefix();
      if (errno != ENOENT) _exit(2);
      // Show that the write really failed, so the check above could have caught a change.
      errno = 0;
      std::printf("direct\n");
      _exit(errno == 0 ? 3 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(DebugOutStdoutTest, WithoutASinkTextGoesToStandardOutput) {
  ASSERT_EQ(DebugOut::ThreadSink(), nullptr);
  CapturedStdout capture;
  DebugOut::Printf("rpc %s %d\n", "send", 7);
  DebugOut::Printf("partial");
  EXPECT_EQ(capture.Text(), "rpc send 7\npartial");
}

std::string LocalStamp(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// The readings bracketing the prefix come from the clock the prefix uses: time() follows a coarser
// clock that can still show the last second after the precise one has ticked over.
timespec PreciseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

TEST(DebugOutPrefixTest, CarriesLocalTimeNanosecondsAndTheThreadId) {
  const std::regex form(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (\d{9}) pid (\d+): $)");
  timespec before = PreciseNow();
  StrBuf prefix("old text");
  DebugOut::MakePrefix(&prefix);
  timespec after = PreciseNow();

  std::string text = prefix.ToString();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  // The stamp must be the local text of a second between the two readings, compared as text so a
  // daylight-saving change cannot reorder them, and its nanoseconds must not pass either reading.
  time_t second = before.tv_sec;
  while (second <= after.tv_sec && LocalStamp(second) != m[1].str()) ++second;
  ASSERT_LE(second, after.tv_sec) << text << " is not between " << LocalStamp(before.tv_sec)
                                  << " and " << LocalStamp(after.tv_sec);
  long nanos = std::stol(m[2].str());
  if (second == before.tv_sec) {
    EXPECT_GE(nanos, before.tv_nsec) << text;
  }
  if (second == after.tv_sec) {
    EXPECT_LE(nanos, after.tv_nsec) << text;
  }
  EXPECT_EQ(std::stoi(m[3].str()), ThreadId());

  std::string other_text;
  int other_id = 0;
  std::thread other([&] {
    StrBuf p;
    DebugOut::MakePrefix(&p);
    other_text = p.ToString();
    other_id = ThreadId();
  });
  other.join();
  ASSERT_TRUE(std::regex_match(other_text, m, form)) << other_text;
  EXPECT_EQ(std::stoi(m[3].str()), other_id);
  EXPECT_NE(other_id, ThreadId());
  if (ThreadId() != getpid()) return;
  // On the main thread the thread id equals the process id; the other thread's must not.
  EXPECT_NE(std::stoi(m[3].str()), getpid());
}

TEST(DebugOutPrefixTest, PrintPrefixWritesItThroughTheWriter) {
  RecordingSink sink;
  ScopedSink scope(&sink);
  DebugOut::PrintPrefix();
  DebugOut::Printf("done\n");
  ASSERT_EQ(sink.emitted_.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      sink.emitted_[0],
      std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \d{9} pid \d+: done\n$)")))
      << sink.emitted_[0];
}

TEST(DebugGateTest, FollowsTheEffectiveLevelOfTheArea) {
  // The thread override raises only this thread's level, so the process-wide table stays untouched.
  ASSERT_EQ(TunableTable::Value(kDebugDltxfer), 0);
  EXPECT_FALSE(DebugOn(kDebugDltxfer, 1));
  EXPECT_TRUE(DebugOn(kDebugDltxfer, 0));
  TunableTable::SetThreadOverride(kDebugDltxfer, 3);
  EXPECT_EQ(DebugLevel(kDebugDltxfer), 3);
  EXPECT_TRUE(DebugOn(kDebugDltxfer, 3));
  EXPECT_FALSE(DebugOn(kDebugDltxfer, 4));
  EXPECT_FALSE(DebugOn(kDebugDm, 1));
  TunableTable::SetThreadOverride(kDebugDltxfer, -1);
  EXPECT_FALSE(DebugOn(kDebugDltxfer, 1));
}

}  // namespace
