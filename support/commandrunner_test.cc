// Tests of child processes: command lines against the argument vector a real child receives, exit
// codes, termination, pipes that no other child inherits, writes to a child that has gone, and
// waits that a keep-alive stops or that a process the child left behind cannot hold.
#include "support/commandrunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/messages/msgos.h"
#include "support/testing/process_ended.h"

namespace {

// Answers "go on" a given number of times, then "stop"; counts the questions.
class StopAfter : public KeepAlive {
 public:
  StopAfter(int goOnFor, int period) : goOnFor_(goOnFor), period_(period) {}
  int ShouldContinue() override { return calls_++ < goOnFor_ ? 1 : 0; }
  int PollPeriod() override { return period_; }
  int Calls() const { return calls_; }

 private:
  int goOnFor_;
  int period_;
  int calls_ = 0;
};

// Answers "go on" until ready() holds, then "stop"; notes when it stopped and any question after.
class StopWhen : public KeepAlive {
 public:
  StopWhen(std::function<bool()> ready, int period) : ready_(std::move(ready)), period_(period) {}
  int ShouldContinue() override {
    if (stopped_) {
      ++afterStop_;
      return 0;
    }
    if (!ready_()) return 1;
    stopped_ = true;
    stoppedAt_ = std::chrono::steady_clock::now();
    return 0;
  }
  int PollPeriod() override { return period_; }
  bool Stopped() const { return stopped_; }
  std::chrono::steady_clock::time_point StoppedAt() const { return stoppedAt_; }
  int AskedAfterStop() const { return afterStop_; }

 private:
  std::function<bool()> ready_;
  int period_;
  int afterStop_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child of this process with that id is no longer there to be waited for: it was reaped.
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A private directory under the test's temporary directory, holding the helper programs.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // Prints each argument it receives followed by a NUL, so any byte but NUL survives.
    argv_ = WriteScript("argv", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\000' \"$a\"; done\n");
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    return path;
  }

  // The arguments the helper received from the command line.
  std::vector<std::string> ChildArgv(const std::string& line) {
    PipedCommandRunner r;
    StrBuf out;
    Error e;
    int code = r.RunText(StrPtr(line.c_str()), StrPtr(), &out, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(code, 0) << out.Text();
    std::vector<std::string> args;
    std::string s(out.Text(), out.Length());
    size_t start = 0;
    for (size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(s.substr(start, nul - start));
    }
    EXPECT_EQ(start, s.size()) << "output after the last argument";
    return args;
  }

  platform::testing::TempDir temp_;
  std::string dir_;
  std::string argv_;
};

}  // namespace

TEST_F(ChildTest, TheChildReceivesTheArgumentsOfTheCommandLine) {
  struct Row {
    std::string tail;
    std::vector<std::string> argv;
  } rows[] = {
      {"", {}},
      {" a b", {"a", "b"}},
      {" \"a b\" c", {"a b", "c"}},
      {" a\\b \"c\\d\"", {"a\\b", "c\\d"}},
      {" \\\"x\\\"", {"\"x\""}},
      {" a\\\\\"b c\"", {"a\\b c"}},
      {" \"\" x", {"", "x"}},
      {" \"in \"\"quotes\"\"\"", {"in \"quotes\""}},
      {" $HOME;echo `id` '*' |", {"$HOME;echo", "`id`", "'*'", "|"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tail);
    EXPECT_EQ(ChildArgv(argv_ + row.tail), row.argv);
  }
}

TEST_F(ChildTest, ArgumentsJoinedByCommandArgsReachTheChildUnchanged) {
  const std::vector<std::string> words = {
      "a b", "", "say \"hi\"", "dir with blank\\", "\\\\server\\share", "*", "$(id)"};
  CommandArgs args;
  args.AddText(argv_.c_str());
  for (const std::string& w : words) args.AddText(w.c_str());
  PipedCommandRunner r;
  StrBuf out;
  Error e;
  EXPECT_EQ(r.RunArgs(args, StrPtr(), &out, &e), 0);
  std::string expected;
  for (const std::string& w : words) expected += w + '\0';
  EXPECT_EQ(std::string(out.Text(), out.Length()), expected);
}

TEST_F(ChildTest, ExitCodesSignalsAndTermination) {
  Error e;
  CommandRunner r;
  EXPECT_EQ(r.Run("sh -c \"exit 0\"", &e), 0);
  EXPECT_EQ(r.Run("sh -c \"exit 7\"", &e), 7);
  EXPECT_EQ(r.Run("sh -c \"exit 255\"", &e), 255);
  EXPECT_EQ(r.Run("sh -c \"kill -TERM $$\"", &e), 128 + SIGTERM);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();

  int fds[2] = {-1, -1};
  r.Start("sleep 300", CommandRunner::kStartHidden, fds, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  ASSERT_GT(r.Pid(), 0);
  EXPECT_FALSE(r.PollDone(0));
  r.Terminate();
  EXPECT_TRUE(r.PollDone(60000));
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_EQ(r.Pid(), -1);
  EXPECT_EQ(r.Wait(), 0) << "no child is held after Wait";
  EXPECT_TRUE(r.PollDone(0)) << "no child";
  close(fds[0]);
  close(fds[1]);

  // A child killed by someone else reports the signal, not the termination code.
  r.Start("sleep 300", 0, fds, &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(kill(r.Pid(), SIGKILL), 0);
  EXPECT_EQ(r.Wait(), 128 + SIGKILL);
  close(fds[0]);
  close(fds[1]);

  // Terminate after the child ended on its own changes nothing.
  r.Start("sh -c \"exit 3\"", 0, fds, &e);
  ASSERT_FALSE(e.Test());
  EXPECT_TRUE(r.PollDone(60000));
  r.Terminate();
  EXPECT_EQ(r.Wait(), 3);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ChildTest, FailuresToStart) {
  CommandRunner r;
  {
    Error e;
    int fds[2] = {123, 456};
    r.Start("", 0, fds, &e);
    EXPECT_TRUE(e.CheckId(MsgOs::MissingCommand));
    EXPECT_EQ(fds[0], 123) << "an empty line leaves the descriptors alone";
    EXPECT_EQ(fds[1], 456);
    EXPECT_EQ(r.Pid(), -1);
  }
  {
    Error e;
    int fds[2] = {123, 456};
    r.Start("  ", 0, fds, &e);
    EXPECT_TRUE(e.CheckId(MsgOs::MissingCommand));
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[1], -1);
  }
  {
    Error e;
    int fds[2] = {123, 456};
    const std::string line = dir_ + "/no-such-program -x";
    r.Start(line.c_str(), 0, fds, &e);
    EXPECT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText(), ("Execution Failed: " + line + ": " + strerror(ENOENT)).c_str());
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[1], -1);
    EXPECT_EQ(r.Pid(), -1);
  }
  {
    Error e;
    EXPECT_EQ(r.Run(StrPtr((dir_ + "/no-such-program").c_str()), &e), -1);
    EXPECT_TRUE(e.CheckId(MsgOs::OsError));
    Error e2;
    EXPECT_EQ(r.Run("", &e2), -1);
    EXPECT_TRUE(e2.CheckId(MsgOs::MissingCommand));
  }
  {
    // A script that is not executable.
    std::string path = dir_ + "/not-executable";
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), 0644);
    Error e;
    PipedCommandRunner p;
    StrBuf out;
    EXPECT_EQ(p.RunText(StrPtr(path.c_str()), "input", &out, &e), -1);
    EXPECT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText(), ("Execution Failed: " + path + ": " + strerror(EACCES)).c_str());
  }
}

TEST_F(ChildTest, ExchangeCollectsOutputAndTrimsOneLineEnd) {
  struct Row {
    const char* line;
    const char* input;
    int code;
    std::string out;
  } rows[] = {
      {"sh -c \"printf 'a\\r\\n'\"", "", 0, "a"},
      {"sh -c \"printf 'a\\n\\r\\n'\"", "", 0, "a\n"},
      {"sh -c \"printf 'a\\n\\n'\"", "", 0, "a\n"},
      {"sh -c \"exit 4\"", "", 4, "no error message"},
      {"sh -c \"echo failed; exit 2\"", "", 2, "failed"},
      {"sh -c \"echo out; echo err >&2\"", "", 0, "out\nerr"},
      {"tr a-z A-Z", "mixed Case\n", 0, "MIXED CASE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    PipedCommandRunner r;
    StrBuf out;
    Error e;
    EXPECT_EQ(r.RunText(row.line, row.input, &out, &e), row.code);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(out.ToString(), row.out);
  }

  PipedCommandRunner r;
  StrBuf out;
  Error e;
  e.Set(MsgOs::MissingCommand);
  EXPECT_EQ(r.Exchange("x", &out, &e), -1) << "an error already held ends the exchange at once";
}

TEST_F(ChildTest, ExchangeMovesMegabytesBothWaysWithoutStalling) {
  // cat answers as it reads: the exchange must take its output while it still writes the input,
  // or both sides would wait on a full pipe.
  std::string input;
  for (int i = 0; input.size() < 4u << 20; ++i) input += "line " + std::to_string(i) + "\n";
  PipedCommandRunner r;
  StrBuf out;
  Error e;
  EXPECT_EQ(r.RunText("cat", StrPtr(input.data(), static_cast<uint32_t>(input.size())), &out, &e),
            0);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  input.pop_back();  // the one trailing line feed the exchange removes
  EXPECT_EQ(out.Length(), input.size());
  EXPECT_TRUE(out.View() == input);
}

// A limit keeps only the first bytes and still drains the child, which would otherwise stall on a
// full pipe; a cut output keeps its last bytes, since they are not the end of the child's text.
TEST_F(ChildTest, ExchangeKeepsOnlyWhatTheLimitAllows) {
  struct Row {
    const char* line;
    const char* input;
    uint32_t keep;
    std::string out;
  } rows[] = {
      {"sh -c \"printf 'abc\\r\\n'\"", "", 5, "abc"},
      {"sh -c \"printf 'abc\\r\\n'\"", "", 4, "abc\r"},
      {"sh -c \"printf 'abcdef\\n'\"", "", 3, "abc"},
      {"sh -c \"printf 'abcdef'\"", "", 6, "abcdef"},
      // 8 MiB through cat while the input is still being written.
      {"sh -c \"yes x | head -c 8388608; cat\"", "tail", 10, "x\nx\nx\nx\nx\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    PipedCommandRunner r;
    StrBuf out;
    Error e;
    EXPECT_EQ(r.RunText(row.line, row.input, &out, &e, row.keep), 0);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(out.ToString(), row.out);
  }
}

TEST_F(ChildTest, WritingToAChildThatHasGoneReportsTheErrorInsteadOfDying) {
  // The test binary, like any C++ host, keeps SIGPIPE at its default action (death).
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  // head reads one buffer and exits; the rest of 2 MB cannot go anywhere.
  const std::string big(2u << 20, 'x');
  const StrPtr input(big.data(), static_cast<uint32_t>(big.size()));
  {
    PipedCommandRunner r;
    Error e;
    r.StartText("head -c 1", CommandRunner::kStartHidden, r.Descriptors(), &e);
    ASSERT_FALSE(e.Test());
    r.WriteInput(input, &e);
    EXPECT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText(), (std::string("write: command: ") + strerror(EPIPE)).c_str());
    EXPECT_EQ(r.Wait(), 0);
  }
  {
    PipedCommandRunner r;
    StrBuf out;
    Error e;
    EXPECT_EQ(r.RunText("sh -c \"head -c 1 >/dev/null; echo bye\"", input, &out, &e), 0);
    EXPECT_FALSE(e.Test()) << "the write failure becomes output";
    EXPECT_EQ(out.ToString(), std::string("write: command: ") + strerror(EPIPE) + "\nbye");
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE is left behind";
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the signal mask is put back";
}

TEST_F(ChildTest, ReadLineReturnsEachLineWithItsLineFeed) {
  PipedCommandRunner r;
  Error e;
  r.StartText("printf \"one\\ntwo\\n\\nlast\"", CommandRunner::kStartHidden, r.Descriptors(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  StrBuf line;
  std::vector<std::string> lines;
  while (r.ReadLine(&line, nullptr, &e) > 0) lines.push_back(line.ToString());
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n", "last\n"}));
  EXPECT_EQ(r.ReadLine(&line, nullptr, &e), 0) << "the end stays the end";
  EXPECT_EQ(r.Wait(), 0);

  // Lines already pending are handed out without reading (no descriptor is open here).
  PipedCommandRunner idle;
  StrBuf pending("first\nsecond\nrest");
  EXPECT_EQ(idle.ReadLine(&line, &pending, &e), 6);
  EXPECT_EQ(line, "first\n");
  EXPECT_EQ(idle.ReadLine(&line, &pending, &e), 7);
  EXPECT_EQ(line, "second\n");
  EXPECT_EQ(pending, "rest");
  EXPECT_FALSE(e.Test());
}

TEST_F(ChildTest, OutputLeftByReadLineComesFirstInExchange) {
  PipedCommandRunner r;
  Error e;
  r.StartText("sh -c \"echo header; echo body; cat\"", CommandRunner::kStartHidden, r.Descriptors(),
              &e);
  ASSERT_FALSE(e.Test());
  StrBuf line;
  ASSERT_GT(r.ReadLine(&line, nullptr, &e), 0);
  EXPECT_EQ(line, "header\n");
  StrBuf out;
  EXPECT_EQ(r.Exchange("input\n", &out, &e), 0);
  EXPECT_EQ(out.ToString(), "body\ninput");
}

TEST_F(ChildTest, StartFlagsChooseWhereTheChildsErrorsGoAndItsProcessGroup) {
  {
    PipedCommandRunner r;
    Error e;
    r.StartText("sh -c \"echo out; echo err >&2\"", CommandRunner::kStartSharedError,
                r.Descriptors(), &e);
    ASSERT_FALSE(e.Test());
    StrBuf out;
    EXPECT_EQ(r.Exchange(StrPtr(), &out, &e), 0);
    EXPECT_EQ(out, "out") << "errors went to our standard error, not into the pipe";
  }
  // Without kStartHidden the child leads a process group of its own, out of the terminal's reach.
  for (int flags : {0, CommandRunner::kStartHidden}) {
    SCOPED_TRACE(flags);
    CommandArgs args;
    args.AddText("sh");
    args.AddText("-c");
    args.AddText("echo $(cut -d' ' -f5 /proc/$$/stat)");
    PipedCommandRunner r;
    Error e;
    r.StartArgs(args, flags, r.Descriptors(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    const pid_t pid = r.Pid();
    StrBuf out;
    EXPECT_EQ(r.Exchange(StrPtr(), &out, &e), 0);
    const pid_t group = static_cast<pid_t>(out.ToInt64());
    if (flags == 0) {
      EXPECT_EQ(group, pid);
    } else {
      EXPECT_EQ(group, getpgrp());
    }
  }
}

// Each spawn kind against what the child gets: a descriptor the caller left inheritable, and a
// process group of its own (out of the terminal's Ctrl-C) or the caller's.
TEST_F(ChildTest, SpawnKindsDecideInheritanceAndProcessGroup) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GT(leaked, 2);
  struct Row {
    int kind;
    bool inherits;
    bool ownGroup;
  };
  const Row rows[] = {
      {kSpawnPlain, true, false},   {kSpawnHidden, true, false},   {kSpawnNewConsole, false, false},
      {kSpawnDetached, true, true}, {kSpawnNewGroup, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    CommandArgs args;
    args.AddText("sh");
    args.AddText("-c");
    args.AddText(("cut -d' ' -f5 /proc/$$/stat; test -e /proc/$$/fd/" + std::to_string(leaked) +
                  " && echo inherited || echo closed")
                     .c_str());
    StrBuf line;
    args.Join(&line);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Error e;
    const pid_t pid = SpawnProcess(line, r.kind, -1, out[1], -1, &e);
    close(out[1]);
    ASSERT_GT(pid, 0) << e.FmtText().Text();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const pid_t group = static_cast<pid_t>(std::stol(text));
    EXPECT_EQ(group, r.ownGroup ? pid : getpgrp()) << text;
    EXPECT_NE(text.find(r.inherits ? "inherited" : "closed"), std::string::npos) << text;
  }
  close(leaked);
}

// A caller that ignores Ctrl-C passes that on to its children, unless it asks for SIGINT at its
// default: the child's shell then dies of the interrupt it sends itself.
TEST_F(ChildTest, InterruptDefaultUndoesAnIgnoredSigint) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old), 0);
  struct Row {
    int kind;
    int status;
  };
  const Row rows[] = {{kSpawnPlain, 7}, {kSpawnPlain | kSpawnInterruptDefault, 128 + SIGINT}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    Error e;
    const pid_t pid =
        SpawnProcess(StrPtr("sh -c \"kill -INT $$; exit 7\""), r.kind, -1, -1, -1, &e);
    ASSERT_GT(pid, 0) << e.FmtText().Text();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    EXPECT_EQ(code, r.status);
  }
  sigaction(SIGINT, &old, nullptr);
}

TEST_F(ChildTest, OurPipeEndsAreNotInheritedByALaterChild) {
  // If the second child held a copy of the first one's input, the first would never see the end.
  PipedCommandRunner first;
  Error e;
  first.StartText("cat", CommandRunner::kStartHidden, first.Descriptors(), &e);
  ASSERT_FALSE(e.Test());
  PipedCommandRunner second;
  second.StartText("sleep 300", CommandRunner::kStartHidden, second.Descriptors(), &e);
  ASSERT_FALSE(e.Test());

  first.CloseInput();
  EXPECT_TRUE(first.PollDone(60000)) << "cat saw the end of its input";
  EXPECT_EQ(first.Wait(), 0);
  second.Terminate();
  EXPECT_EQ(second.Wait(), 1);
}

TEST_F(ChildTest, ADetachedChildOutlivesItsRunner) {
  pid_t pid;
  {
    CommandRunner r;
    Error e;
    int fds[2];
    r.Start("sleep 300", 0, fds, &e);
    ASSERT_FALSE(e.Test());
    close(fds[0]);
    close(fds[1]);
    pid = r.Pid();
    r.SetDetached(true);
  }
  EXPECT_EQ(kill(pid, 0), 0) << "still running after the runner went";
  kill(pid, SIGKILL);
}

TEST_F(ChildTest, ShellOpenStartsTheDesktopOpener) {
  const std::string record = dir_ + "/opened";
  WriteScript("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + ".tmp' && /bin/mv '" +
                              record + ".tmp' '" + record + "'\n");
  Error e;
  {
    platform::testing::ScopedEnv path("PATH", dir_);
    EXPECT_EQ(ShellOpen("https://example.invalid/a b?c=\"d\"", &e), 0);
    EXPECT_FALSE(e.Test());
  }
  {
    platform::testing::ScopedEnv path("PATH", dir_ + "/empty");
    EXPECT_NE(ShellOpen("file.txt", &e), 0);
    EXPECT_EQ(e.FmtText(), (std::string("start: file.txt: ") + strerror(ENOENT)).c_str());
  }

  // The opener is not waited for; give it its time to leave the record.
  std::string got;
  for (int i = 0; i < 600 && got.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, got, '\0');
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, "https://example.invalid/a b?c=\"d\"");
}

// Every child below writes its process id to a marker file once it is where the exchange is to
// wait for it, and would then run for 10 s: a stop asked for once the marker is complete must end
// it within a few periods and the SIGTERM grace, and reap it.
TEST_F(ChildTest, AStopEndsTheChildWhereverTheExchangeWaits) {
  const std::string megabyte(1u << 20, 'x');
  const std::string ready = dir_ + "/ready";
  const std::string mark = "echo $$ >" + ready;
  struct Row {
    const char* where;
    std::string line;
    std::string input;
  } rows[] = {
      {"for its output", "sh -c \"" + mark + "; exec sleep 10\"", ""},
      {"for room for its input", "sh -c \"" + mark + "; exec sleep 10\"", megabyte},
      {"for its end, its output closed", "sh -c \"exec >&- 2>&-; " + mark + "; exec sleep 10\"",
       ""},
      {"for a child deaf to SIGTERM", "sh -c \"trap '' TERM; " + mark + "; exec sleep 10\"", ""},
  };
  // The child's process id once its line is complete; 0 before.
  auto marked = [&] {
    std::string text;
    std::getline(std::ifstream(ready), text, '\0');
    return text.size() > 1 && text.back() == '\n' ? static_cast<pid_t>(std::stol(text)) : 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    unlink(ready.c_str());
    StopWhen keepAlive([&] { return marked() > 0; }, 50);
    PipedCommandRunner r(&keepAlive);
    StrBuf out;
    Error e;
    const int code = r.RunText(StrPtr(row.line.c_str()),
                               StrPtr(row.input.data(), uint32_t(row.input.size())), &out, &e);
    ASSERT_TRUE(keepAlive.Stopped());
    EXPECT_LT(SecondsSince(keepAlive.StoppedAt()), 3.0);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(r.Stopped());
    EXPECT_EQ(e.FmtText().ToString(), std::string("wait: command: ") + strerror(EINTR));
    EXPECT_EQ(keepAlive.AskedAfterStop(), 0) << "never asked after the stop";
    const pid_t pid = marked();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Reaped(pid));
  }

  // The plain wait for the end, and the line reader.
  StopAfter keepAlive(1, 20);
  CommandRunner r(&keepAlive);
  int fds[2];
  Error e;
  r.Start("sleep 10", CommandRunner::kStartHidden, fds, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  const pid_t pid = r.Pid();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Wait(), -1);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_TRUE(r.Stopped());
  EXPECT_TRUE(Reaped(pid));
  close(fds[0]);
  close(fds[1]);

  // Stops only at a question after the first line was read: however slowly the child starts.
  bool firstRead = false;
  StopWhen lines([&] { return firstRead; }, 20);
  PipedCommandRunner reader(&lines);
  reader.StartText("sh -c \"echo first; exec sleep 10\"", CommandRunner::kStartHidden,
                   reader.Descriptors(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  StrBuf line;
  EXPECT_EQ(reader.ReadLine(&line, nullptr, &e), 6);
  EXPECT_EQ(line, "first\n");
  firstRead = true;
  EXPECT_EQ(reader.ReadLine(&line, nullptr, &e), 0);
  EXPECT_EQ(e.FmtText().ToString(), std::string("wait: command: ") + strerror(EINTR));
  EXPECT_TRUE(reader.Stopped());
}

// A child that ends while a process it started in the background still holds its output (and
// here its input too) gives its output and its code within the grace, with no keep-alive asked:
// well before the 30 s that process would hold the exchange, however slowly the child starts.
TEST_F(ChildTest, AProcessTheChildLeftBehindDoesNotHoldTheExchange) {
  const std::string megabyte(1u << 20, 'x');
  struct Row {
    const char* holds;
    const char* line;
    std::string input;
    std::string before;  // the output before the grandchild's process id
  } rows[] = {
      {"the output", "sh -c \"echo out; sleep 30 & echo $!\"", "", "out\n"},
      {"the input too", "sh -c \"exec 3<&0; sleep 30 <&3 3<&- & echo $!\"", megabyte,
       std::string("write: command: ") + strerror(EPIPE) + "\n"},
  };
  std::vector<pid_t> left;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holds);
    PipedCommandRunner r;
    StrBuf out;
    Error e;
    const auto start = std::chrono::steady_clock::now();
    const int code =
        r.RunText(row.line, StrPtr(row.input.data(), uint32_t(row.input.size())), &out, &e);
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    std::string text = out.ToString();
    ASSERT_EQ(text.compare(0, row.before.size(), row.before), 0) << text;
    const pid_t grandchild = static_cast<pid_t>(std::stol(text.substr(row.before.size())));
    EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild still runs: it is not ours to end";
    left.push_back(grandchild);
  }

  PipedCommandRunner r;
  Error e;
  r.StartText("sh -c \"echo one; sleep 30 & echo $!\"", CommandRunner::kStartHidden,
              r.Descriptors(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  const auto start = std::chrono::steady_clock::now();
  StrBuf line;
  std::vector<std::string> lines;
  while (r.ReadLine(&line, nullptr, &e) > 0) lines.push_back(line.ToString());
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "one\n");
  EXPECT_EQ(r.Wait(), 0);
  left.push_back(static_cast<pid_t>(std::stol(lines[1])));
  for (pid_t pid : left) kill(pid, SIGKILL);
}

namespace {

using support::testing::ProcessEnded;

// Waits for pid to end, far longer than a stop takes (a few periods and the SIGTERM grace).
bool EndsWithinSeconds(pid_t pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (!ProcessEnded(pid)) {
    if (SecondsSince(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether this kernel signals a process group through a process descriptor: one that does not
// answers EINVAL, one that does finds no group led by this process.
bool KernelSignalsGroupsByDescriptor() {
  const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (self < 0) return false;
  const bool yes =
      syscall(SYS_pidfd_send_signal, self, 0, nullptr, 1u << 2) == 0 || errno != EINVAL;
  close(self);
  return yes;
}

// Has the system reap this process's children for the length of a scope, when on.
class SigchldIgnored {
 public:
  explicit SigchldIgnored(bool on) : on_(on) {
    if (on_) signal(SIGCHLD, SIG_IGN);
  }
  ~SigchldIgnored() {
    if (on_) signal(SIGCHLD, SIG_DFL);
  }
  SigchldIgnored(const SigchldIgnored&) = delete;
  SigchldIgnored& operator=(const SigchldIgnored&) = delete;

 private:
  bool on_;
};

}  // namespace

// Each child starts a grandchild in the background, prints its id and goes on running: a stop ends
// the grandchild too when the child leads a group of its own, whatever either does with SIGTERM and
// even while this process ignores SIGCHLD (the system then reaps the child the moment it ends). A
// hidden child shares our group, so it is signalled alone and what it started is left running.
TEST_F(ChildTest, AStopEndsWhatTheChildStartedInItsProcessGroup) {
  struct Row {
    const char* what;
    const char* line;
    int flags;
    bool ignoreSigchld;
    bool grandchildEnds;
  } rows[] = {
      {"a background process", "sh -c \"sleep 30 & echo $!; exec sleep 30\"", 0, false, true},
      {"both deaf to SIGTERM", "sh -c \"trap '' TERM; sleep 30 & echo $!; exec sleep 30\"", 0,
       false, true},
      {"a grandchild deaf to SIGTERM",
       "sh -c \"(trap '' TERM; exec sleep 30) & echo $!; exec sleep 30\"", 0, false, true},
      // Without group signals through the descriptor the id of a child the system may reap at any
      // moment is never used, so only the child itself is reached.
      {"SIGCHLD ignored", "sh -c \"sleep 30 & echo $!; exec sleep 30\"", 0, true,
       KernelSignalsGroupsByDescriptor()},
      {"a hidden child", "sh -c \"sleep 30 & echo $!; exec sleep 30\"", CommandRunner::kStartHidden,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SigchldIgnored ignored(row.ignoreSigchld);
    PipedCommandRunner r;
    Error e;
    r.StartText(row.line, row.flags, r.Descriptors(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    const pid_t child = r.Pid();
    StrBuf line;
    ASSERT_GT(r.ReadLine(&line, nullptr, &e), 0) << e.FmtText().Text();
    const pid_t grandchild = static_cast<pid_t>(line.ToInt64());
    ASSERT_GT(grandchild, 0) << line.Text();
    StopAfter stop(0, 20);
    r.SetKeepAlive(&stop);
    EXPECT_EQ(r.Wait(), -1);
    EXPECT_TRUE(r.Stopped());
    EXPECT_TRUE(ProcessEnded(child));
    if (row.grandchildEnds) {
      EXPECT_TRUE(EndsWithinSeconds(grandchild, 20.0));
    } else {
      EXPECT_FALSE(ProcessEnded(grandchild));
      kill(grandchild, SIGKILL);
    }
  }
}
