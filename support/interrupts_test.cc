// Tests of the interrupt dispatcher and the console echo guard with real SIGINTs. An interrupt that
// is not blocked ends its process, so those run in a child process (a death test, or a forked
// child) and the test binary itself only ever sees blocked interrupts or a host's handler.
#include "support/interrupts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Writes its argument (a C string) to standard error, where a death test looks for it.
void Mark(void* arg) {
  const char* s = static_cast<const char*>(arg);
  ssize_t n = write(STDERR_FILENO, s, std::strlen(s));
  (void)n;
}

// Removes itself while the callbacks run (the dispatcher's mutex is held by this very thread) and
// reports what the dispatcher says at that moment.
void RemovesItself(void* arg) {
  InterruptDispatcher::Remove(arg);
  InterruptDispatcher::Add(Mark, arg);
  char line[64];
  std::snprintf(line, sizeof line, "%s interrupted=%d\n", static_cast<const char*>(arg),
                InterruptDispatcher::Interrupted() ? 1 : 0);
  Mark(line);
}

void RaiseInterrupt(bool fromOtherThread) {
  if (fromOtherThread)
    std::thread([] { kill(getpid(), SIGINT); }).join();
  else
    raise(SIGINT);
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) pause();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// How long a parent waits for a forked child's output; far beyond what a working child needs, even
// under a sanitizer, so only a broken child reaches it.
constexpr int kChildDeadlineMs = 30000;

// Reads fd until the end of the stream, as ReadAll, but gives up at the deadline: then the child
// is killed (so the caller's wait for it ends) and the test fails instead of hanging.
std::string ReadAllFromChild(int fd, pid_t child, size_t upTo = SIZE_MAX) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
  while (out.size() < upTo) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fd, POLLIN, 0};
    int ready = left > 0 ? poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "no end of output from child " << child << " within " << kChildDeadlineMs
                    << " ms";
      kill(child, SIGKILL);
      break;
    }
    char buf[256];
    ssize_t n = read(fd, buf, std::min(sizeof buf, upTo - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int ExitStatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
  return WEXITSTATUS(status);
}

struct sigaction CurrentSigint() {
  struct sigaction sa;
  sigaction(SIGINT, nullptr, &sa);
  return sa;
}

// A pseudo-terminal whose slave side stands in for a console's standard input, with echo on.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      t.c_lflag |= ECHO;
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool Echoes() const {
    struct termios t;
    return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO);
  }
  int master = -1, slave = -1;
};

const int kEndStatus = InterruptDispatcher::kExitStatus & 0xff;

// Registers A, B, C (which removes itself while running) and D, removes B, then is interrupted.
[[noreturn]] void OrderChild(bool fromOtherThread) {
  static char a[] = "A\n";
  static char b[] = "B\n";
  static char c[] = "C";
  static char d[] = "D\n";
  InterruptDispatcher::Add(Mark, a);
  InterruptDispatcher::Add(Mark, b);
  InterruptDispatcher::Add(RemovesItself, c);
  InterruptDispatcher::Add(Mark, d);
  InterruptDispatcher::Remove(b);
  RaiseInterrupt(fromOtherThread);
  WaitForTheEnd();
}

TEST(InterruptDispatcherDeathTest, CallbacksRunNewestFirstThenTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "signal sent by another thread" : "signal raised by this thread");
    EXPECT_EXIT(OrderChild(other), ::testing::ExitedWithCode(kEndStatus),
                "^D\nC interrupted=1\nA\n$");
  }
}

// The same argument twice: Remove takes the newer registration, the older one still runs.
[[noreturn]] void SameArgumentChild() {
  static char x[] = "x\n";
  InterruptDispatcher::Add(Mark, x);
  InterruptDispatcher::Add(RemovesItself, x);
  InterruptDispatcher::Remove(x);
  InterruptDispatcher::Remove(&x[1]);  // never registered: nothing happens
  raise(SIGINT);
  WaitForTheEnd();
}

TEST(InterruptDispatcherDeathTest, RemoveTakesTheNewestRegistrationOfAnArgument) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SameArgumentChild(), ::testing::ExitedWithCode(kEndStatus), "^x\n$");
}

[[noreturn]] void InterruptedChild(void (*body)()) {
  body();
  raise(SIGINT);
  WaitForTheEnd();
}

TEST(InterruptDispatcherDeathTest, ExitAtOnceFreezesTheListAndSkipsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char a[] = "A\n", b[] = "B\n";
  struct Row {
    const char* what;
    void (*body)();
    const char* output;
  } rows[] = {
      {"set when the interrupt comes: no callbacks",
       [] {
         InterruptDispatcher::Add(Mark, a);
         InterruptDispatcher::SetExitAtOnce();
       },
       "^$"},
      {"Remove while set does nothing",
       [] {
         InterruptDispatcher::Add(Mark, a);
         InterruptDispatcher::SetExitAtOnce();
         InterruptDispatcher::Remove(a);
         InterruptDispatcher::ClearExitAtOnce();
       },
       "^A\n$"},
      {"Add while set does nothing",
       [] {
         InterruptDispatcher::Add(Mark, a);
         InterruptDispatcher::SetExitAtOnce();
         InterruptDispatcher::Add(Mark, b);
         InterruptDispatcher::ClearExitAtOnce();
       },
       "^A\n$"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(InterruptedChild(row.body), ::testing::ExitedWithCode(kEndStatus), row.output);
  }
  EXPECT_FALSE(InterruptDispatcher::ExitsAtOnce());
  InterruptDispatcher::SetExitAtOnce();
  EXPECT_TRUE(InterruptDispatcher::ExitsAtOnce());
  InterruptDispatcher::ClearExitAtOnce();
  EXPECT_FALSE(InterruptDispatcher::ExitsAtOnce());
}

// Interrupted while blocked twice, then unblocked (one time too many), the pending flag taken, then
// interrupted again.
[[noreturn]] void BlockedChild() {
  static char late[] = "late\n";
  char line[96];
  InterruptDispatcher::Add(Mark, late);
  InterruptDispatcher::Block();
  InterruptDispatcher::Block();
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  std::snprintf(line, sizeof line, "pending=%d interrupted=%d\n",
                InterruptDispatcher::InterruptPending(), InterruptDispatcher::Interrupted());
  Mark(line);
  for (int i = 0; i < 3; ++i) InterruptDispatcher::Unblock();
  InterruptDispatcher::WaitForDispatch();
  std::snprintf(line, sizeof line, "count=%d pending=%d interrupted=%d\n",
                InterruptDispatcher::BlockCount(), InterruptDispatcher::InterruptPending(),
                InterruptDispatcher::Interrupted());
  Mark(line);
  // Taken once, by the command it ends.
  const bool taken = InterruptDispatcher::TakeInterruptPending();
  const bool again = InterruptDispatcher::TakeInterruptPending();
  std::snprintf(line, sizeof line, "taken=%d again=%d pending=%d\n", taken, again,
                InterruptDispatcher::InterruptPending());
  Mark(line);
  raise(SIGINT);
  WaitForTheEnd();
}

TEST(InterruptDispatcherDeathTest, BlockedInterruptIsOnlyRecordedAndNeverDelivered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BlockedChild(), ::testing::ExitedWithCode(kEndStatus),
              "^pending=1 interrupted=0\ncount=0 pending=1 interrupted=0\ntaken=1 again=0 "
              "pending=0\nlate\n$");
}

TEST(InterruptDispatcherTest, BlockCountNeverGoesBelowZero) {
  ASSERT_EQ(InterruptDispatcher::BlockCount(), 0);
  InterruptDispatcher::Unblock();
  EXPECT_EQ(InterruptDispatcher::BlockCount(), 0);
  InterruptDispatcher::Block();
  InterruptDispatcher::Block();
  EXPECT_EQ(InterruptDispatcher::BlockCount(), 2);
  InterruptDispatcher::Unblock();
  InterruptDispatcher::Unblock();
  InterruptDispatcher::Unblock();
  EXPECT_EQ(InterruptDispatcher::BlockCount(), 0);
}

int gHostCalls = 0;
void HostHandler(int) { ++gHostCalls; }

TEST(InterruptDispatcherTest, HostHandlerStaysInPlaceUntilAToolHasRun) {
  ASSERT_TRUE(CurrentSigint().sa_handler == &InterruptDispatcher::OnSignal) << "installed at load";

  struct sigaction host {};
  host.sa_handler = HostHandler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &host, nullptr), 0);
  InterruptDispatcher::Install();
  EXPECT_TRUE(CurrentSigint().sa_handler == &HostHandler);
  gHostCalls = 0;
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  EXPECT_EQ(gHostCalls, 1);
  EXPECT_FALSE(InterruptDispatcher::Interrupted());
  EXPECT_FALSE(InterruptDispatcher::InterruptPending());

  // Around an external tool: ignore, then install again, which now replaces "ignore".
  IgnoreInterrupts();
  EXPECT_TRUE(CurrentSigint().sa_handler == SIG_IGN);
  InterruptDispatcher::Install();
  EXPECT_TRUE(CurrentSigint().sa_handler == &InterruptDispatcher::OnSignal);
  InterruptDispatcher::Install();  // again: stays ours, and what it replaced is not forgotten
  EXPECT_TRUE(CurrentSigint().sa_handler == &InterruptDispatcher::OnSignal);
  EXPECT_EQ(gHostCalls, 1);
}

TEST(InterruptDispatcherTest, ForkedChildHandlesItsOwnInterrupt) {
  static char parentMark[] = "parent's clean-up\n";
  static char childMark[] = "child's clean-up\n";
  InterruptDispatcher::Add(Mark, parentMark);
  for (bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "child registers a callback" : "child registers nothing");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDERR_FILENO);
      if (registers) InterruptDispatcher::Add(Mark, childMark);
      raise(SIGINT);
      WaitForTheEnd();
    }
    close(out[1]);
    std::string got = ReadAllFromChild(out[0], pid);
    close(out[0]);
    EXPECT_EQ(ExitStatusOf(pid), kEndStatus);
    // Neither the parent's callbacks run in the child, nor does the child's interrupt reach the
    // parent (if it did, this process would have ended).
    EXPECT_EQ(got, registers ? childMark : "");
  }
  InterruptDispatcher::Remove(parentMark);
  InterruptDispatcher::WaitForDispatch();
  EXPECT_FALSE(InterruptDispatcher::Interrupted());
}

TEST(EchoOffTest, SwitchesEchoOffForItsLifetime) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  int notTty[2];
  ASSERT_EQ(pipe(notTty), 0);
  struct Row {
    const char* what;
    int input;
    bool terminal;
  } rows[] = {{"terminal", pty.slave, true}, {"pipe", notTty[0], false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::fflush(stdout);
    int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    dup2(row.input, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    bool offDuring;
    {
      auto guard = std::make_unique<EchoOff>();
      offDuring = !pty.Echoes();
    }
    bool onAfter = pty.Echoes();
    dup2(savedIn, STDIN_FILENO);
    dup2(savedOut, STDOUT_FILENO);
    close(savedIn);
    close(savedOut);
    close(out[1]);
    std::string written = ReadAll(out[0]);
    close(out[0]);
    EXPECT_EQ(offDuring, row.terminal);
    EXPECT_TRUE(onAfter);
    EXPECT_EQ(written, "\n");
  }
  close(notTty[0]);
  close(notTty[1]);
}

TEST(EchoOffTest, InterruptRestoresEchoAndEndsTheLine) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  int ready[2], go[2], out[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pty.slave, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    new EchoOff;  // the prompt's guard, alive when Ctrl-C comes
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
    raise(SIGINT);
    WaitForTheEnd();
  }
  close(out[1]);
  close(ready[1]);
  std::string readiness = ReadAllFromChild(ready[0], pid, 1);
  if (readiness != "r") ExitStatusOf(pid);
  ASSERT_EQ(readiness, "r");
  EXPECT_FALSE(pty.Echoes()) << "echo is off while the password is typed";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::string written = ReadAllFromChild(out[0], pid);
  EXPECT_EQ(ExitStatusOf(pid), kEndStatus);
  EXPECT_TRUE(pty.Echoes());
  EXPECT_EQ(written, "\n");
  for (int fd : {ready[0], go[0], go[1], out[0]}) close(fd);
}

// A host that owns SIGINT: the handler installed at load gives "ignore" back, an interrupt then
// changes nothing, and a host's own handler stays through an external tool's ignore-and-install.
[[noreturn]] void LeftToHostChild() {
  static char cleanup[] = "clean-up ran\n";
  char line[96];
  InterruptDispatcher::Add(Mark, cleanup);
  // As at load in a process started with SIGINT ignored: ours replaced "ignore".
  IgnoreInterrupts();
  InterruptDispatcher::Install();
  std::snprintf(line, sizeof line, "ours=%d\n",
                CurrentSigint().sa_handler == &InterruptDispatcher::OnSignal);
  Mark(line);
  InterruptDispatcher::LeaveSignalsToHost();
  InterruptDispatcher::Install();
  std::snprintf(line, sizeof line, "ignored=%d left=%d\n", CurrentSigint().sa_handler == SIG_IGN,
                InterruptDispatcher::SignalsLeftToHost());
  Mark(line);
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  Mark(const_cast<char*>("survived\n"));

  struct sigaction host {};
  host.sa_handler = HostHandler;
  sigemptyset(&host.sa_mask);
  sigaction(SIGINT, &host, nullptr);
  gHostCalls = 0;
  IgnoreInterrupts();
  InterruptDispatcher::Install();
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  std::snprintf(line, sizeof line, "host=%d calls=%d interrupted=%d pending=%d\n",
                CurrentSigint().sa_handler == &HostHandler, gHostCalls,
                InterruptDispatcher::Interrupted(), InterruptDispatcher::InterruptPending());
  Mark(line);
  std::_Exit(0);
}

TEST(InterruptDispatcherDeathTest, SignalsLeftToTheHostAreNeverTakenAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LeftToHostChild(), ::testing::ExitedWithCode(0),
              "^ours=1\nignored=1 left=1\nsurvived\nhost=1 calls=1 interrupted=0 pending=0\n$");
}

}  // namespace
