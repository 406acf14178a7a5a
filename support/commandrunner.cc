// Child processes on posix_spawnp: pipes that no other child inherits, waits and exit codes that a
// keep-alive can stop, and pipe writes that never die of SIGPIPE.
#include "support/commandrunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/openurl.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/messages/msgos.h"
#include "support/trythread.h"

extern char** environ;

namespace {

// Appends what still fits under keepAtMost; dropped records that some of the bytes did not.
void AppendKept(StrBuf* out, const char* bytes, uint32_t n, uint32_t keepAtMost, bool* dropped) {
  const uint32_t room = out->Length() < keepAtMost ? keepAtMost - out->Length() : 0;
  if (n > room) {
    *dropped = true;
    n = room;
  }
  if (n) out->Append(bytes, n);
}

void CloseFd(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

// A close-on-exec pipe whose ends are both above the standard descriptors, so that the file actions
// of a spawn (which dup2 onto 0, 1 and 2) can never overwrite one end with another. 0, or the errno
// of the call that failed (nothing is left open then).
int MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

// Blocks SIGPIPE in the calling thread for its lifetime. A SIGPIPE raised meanwhile by our own
// writes is taken off before the old mask comes back; one that was pending before (the thread
// had it blocked already) is left for its owner.
class SigPipeBlock {
 public:
  SigPipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    pendingBefore_ = IsPending();
  }
  ~SigPipeBlock() {
    int saved = errno;
    if (!pendingBefore_ && IsPending()) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigPipeBlock(const SigPipeBlock&) = delete;
  SigPipeBlock& operator=(const SigPipeBlock&) = delete;

 private:
  bool IsPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t set_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

int ExitCodeOf(int status, bool terminated) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (terminated && WTERMSIG(status) == SIGKILL) return 1;
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// Reaps a child that nobody waits for any more, so it leaves no zombie behind.
void ReapInBackground(pid_t pid) {
  // No thread to spare: the child stays a zombie until this process ends.
  TryDetachThread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The shorter of two poll time-outs, -1 standing for no limit.
int ShorterWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

void SetStoppedError(Error* e) { e->SetOsError("wait", "command", EINTR); }

// pidfd_send_signal's flag that sends to the process group of the descriptor's process (Linux
// 6.9); an older kernel answers EINVAL.
constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

int PidfdSendSignal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// A process descriptor of our child pid, -1 where there is none. The id is looked up after the
// spawn: when the system reaps our children itself (SIGCHLD ignored) the child may already be gone
// and its id taken by another process, so the descriptor is kept only when it names a child of
// ours, which the wait on it tells without reaping anything.
int OpenChildDescriptor(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  siginfo_t info;
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info,
                 WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The system reaps this process's children itself (SIGCHLD ignored, or SA_NOCLDWAIT): a child's id
// is then freed, and may be reused, the moment the child ends.
bool SystemReapsChildren() {
  struct sigaction current;
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return true;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

}  // namespace

// --- Writes without SIGPIPE

int WriteAllNoSigPipe(int fd, const char* data, int n) {
  SigPipeBlock block;
  int done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<int>(w);
  }
  return done;
}

// --- Starting processes

pid_t SpawnProcess(const StrPtr& line, int kind, int in, int out, int err, Error* e) {
  const bool interruptDefault = (kind & kSpawnInterruptDefault) != 0;
  kind &= ~kSpawnInterruptDefault;
  StrArray args;
  SplitCommandLine(line, &args);
  if (args.Size() == 0) {
    e->Set(MsgOs::MissingCommand);
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(static_cast<size_t>(args.Size()) + 1);
  for (int i = 0; i < args.Size(); ++i) argv.push_back(args.At(i)->Text());
  argv.push_back(nullptr);

  // A source among the standard descriptors could be overwritten by an earlier dup2 of the file
  // actions (in on 1 while out goes onto 0): such sources get a copy above them first.
  int source[3] = {in, out, err};
  int copies[3] = {-1, -1, -1};
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    int fd = source[target];
    if (fd < 0 || fd > 2 || fd == target) continue;
    copies[target] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copies[target] < 0) rc = errno;
    source[target] = copies[target];
  }

  pid_t pid = -1;
  if (rc == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int target = 0; target < 3; ++target) {
      if (source[target] >= 0) posix_spawn_file_actions_adddup2(&actions, source[target], target);
    }
    if (kind == kSpawnNewConsole || kind == kSpawnNewGroup) {
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (interruptDefault) sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (kind == kSpawnDetached || kind == kSpawnNewGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  for (int& fd : copies) CloseFd(&fd);

  if (rc != 0) {
    StrBuf text(line);
    e->SetOsError("Execution Failed", text.Text(), rc);
    return -1;
  }
  return pid;
}

int ShellOpen(const StrPtr& target, Error* e) {
  int rc = platform::OpenUrl(target.View());
  if (rc == 0) return 0;
  StrBuf text(target);
  e->SetOsError("start", text.Text(), rc);
  return 1;
}

// --- CommandRunner

CommandRunner::~CommandRunner() { Release(); }

void CommandRunner::Release() {
  if (pid_ < 0) return;
  if (!detached_) {
    Wait();
    return;
  }
  if (!reaped_ && !waitFailed_) ReapInBackground(pid_);
  ResetChild(-1);
}

void CommandRunner::ResetChild(pid_t pid) {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = pid;
  reaped_ = waitFailed_ = terminated_ = gone_ = ownGroup_ = false;
  if (pid < 0) return;
  stopped_ = false;
  keepAlive_.Restart();
  // Readable once the child ends, so no wait needs sleeping slices to notice it (opened
  // close-on-exec); kernels without one get the slices.
  pidfd_ = OpenChildDescriptor(pid);
}

bool CommandRunner::AskedToStop() { return !keepAlive_.GoOnWhenDue(); }

bool CommandRunner::ChildGone() {
  if (gone_) return true;
  // A wait that fails has no child to wait for: one reaped by the system (SIGCHLD ignored) is gone.
  if (pid_ < 0 || reaped_ || waitFailed_ || Reap(WNOHANG) || waitFailed_) {
    gone_ = true;
    goneAt_ = std::chrono::steady_clock::now();
  }
  return gone_;
}

// Why no signal reaches a process that only reuses the child's id: the process descriptor names
// the child itself, not its number, and with the group flag the kernel finds the group by that same
// identity. The identity stays distinct from every later process's for as long as the descriptor
// is open, whether the child runs, is a zombie, or was reaped (by us, or by the system the moment
// it ended). Only where the kernel lacks the group flag (or has no descriptors) is a number used,
// and a number is ours only while the child is unreaped: a zombie keeps its id, and so its group's
// id, until we reap it, which comes after every signal of a stop. When the system reaps our
// children itself there is no such moment to rely on, so then the child alone is signalled,
// through its descriptor, or nothing at all without one.
bool CommandRunner::SendSignal(int sig, bool group) {
  group = group && ownGroup_;
  if (pidfd_ >= 0) {
    if (PidfdSendSignal(pidfd_, sig, group ? kPidfdSignalProcessGroup : 0) == 0) return true;
    if (!group || errno != EINVAL) return false;
  }
  if (!reaped_ && !waitFailed_ && !SystemReapsChildren()) {
    return (group ? ::killpg(pid_, sig) : ::kill(pid_, sig)) == 0;
  }
  return pidfd_ >= 0 && PidfdSendSignal(pidfd_, sig, 0) == 0;
}

bool CommandRunner::EndsBy(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (pidfd_ >= 0) {
      struct pollfd p = {pidfd_, POLLIN, 0};
      const int r = ::poll(&p, 1, MillisecondsLeft(deadline));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    siginfo_t info;
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No child of ours by that id any more: the system reaped it.
      return true;
    }
    if (info.si_pid != 0) return true;
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
  }
}

void CommandRunner::LetGroupEnd(std::chrono::steady_clock::time_point deadline) {
  // Until it is reaped the child, a zombie, still counts as a member of its group, so the group is
  // watched only where it can be signalled by the descriptor, which reaping leaves valid.
  if (pidfd_ < 0 || PidfdSendSignal(pidfd_, 0, kPidfdSignalProcessGroup) != 0) return;
  if (!reaped_ && !waitFailed_) Reap(0);
  while (SendSignal(0, true)) {
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
  }
}

void CommandRunner::Stop() {
  stopped_ = true;
  if (pid_ < 0 || reaped_ || waitFailed_) return;
  // Every signal goes before the reap, so that a group signalled by number still has the child's
  // id (see SendSignal).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
  SendSignal(SIGTERM, true);
  if (!EndsBy(deadline)) {
    if (SendSignal(SIGKILL, true)) terminated_ = true;
  } else if (ownGroup_) {
    // What the child started got the same SIGTERM and may take longer over it: the rest of the
    // grace is theirs, then whatever of the group is left is killed.
    LetGroupEnd(deadline);
    SendSignal(SIGKILL, true);
  }
  if (!reaped_ && !waitFailed_) Reap(0);
}

int CommandRunner::WaitForPipes(struct pollfd* p, int n, int* err) {
  for (;;) {
    if (stopped_) return kPipesStopped;
    int timeout = keepAlive_.MsUntilDue();
    bool watchEnd = false;
    // With a process descriptor the child's end wakes the poll; without one it is looked for at
    // each step.
    const bool gone = (pidfd_ < 0 || reaped_ || waitFailed_) ? ChildGone() : gone_;
    if (gone) {
      const int left = MillisecondsLeft(goneAt_ + std::chrono::milliseconds(kStopGraceMs));
      // Past the grace nothing more is taken, even from a pipe that still has bytes: a process
      // that writes without end would otherwise keep us here.
      if (left <= 0) return kPipesHeld;
      timeout = ShorterWait(timeout, left);
    } else if (pidfd_ >= 0) {
      watchEnd = true;
    } else {
      timeout = ShorterWait(timeout, KeepAlive::kDefaultPollPeriod);
    }

    assert(n >= 1 && n <= 2);
    struct pollfd all[3];
    const int count = n + (watchEnd ? 1 : 0);
    for (int i = 0; i < n; ++i) all[i] = {p[i].fd, p[i].events, 0};
    if (watchEnd) all[n] = {pidfd_, POLLIN, 0};
    const int r = ::poll(all, static_cast<nfds_t>(count), timeout);
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return kPipesFailed;
    }
    int ready = 0;
    for (int i = 0; i < n; ++i) {
      p[i].revents = r > 0 ? all[i].revents : 0;
      if (p[i].revents) ++ready;
    }
    if (watchEnd && r > 0 && all[n].revents) ChildGone();
    // Asked when a period has passed, also while the pipes stay busy, so that a child that writes
    // without end is stopped as soon as one that is silent.
    if (AskedToStop()) {
      Stop();
      return kPipesStopped;
    }
    if (ready > 0) return ready;
  }
}

void CommandRunner::Start(const StrPtr& line, int flags, int fds[2], Error* e) {
  if (line.Empty()) {
    e->Set(MsgOs::MissingCommand);
    return;
  }
  Release();

  int input[2];
  int output[2] = {-1, -1};
  if (int err = MakePipe(input)) {
    e->SetOsError("pipe", "", err);
    fds[0] = fds[1] = -1;
    return;
  }
  fds[1] = input[1];
  if (flags & kStartSharedOutput) {
    fds[0] = -1;
  } else if (int err = MakePipe(output)) {
    e->SetOsError("pipe", "", err);
    ::close(input[0]);
    ::close(input[1]);
    fds[0] = fds[1] = -1;
    return;
  } else {
    fds[0] = output[0];
  }

  const int childOut = (flags & kStartSharedOutput) ? -1 : output[1];
  const int childErr = (flags & (kStartSharedOutput | kStartSharedError)) ? -1 : output[1];
  const int kind = (flags & kStartHidden) ? kSpawnHidden : kSpawnDetached;
  pid_t pid = SpawnProcess(line, kind, input[0], childOut, childErr, e);

  CloseFd(&input[0]);
  CloseFd(&output[1]);
  if (pid < 0) {
    CloseFd(&fds[0]);
    CloseFd(&fds[1]);
    return;
  }
  ResetChild(pid);
  ownGroup_ = kind == kSpawnDetached;
}

void CommandRunner::StartArgs(const CommandArgs& args, int flags, int fds[2], Error* e) {
  StrBuf line;
  args.Join(&line);
  Start(line, flags, fds, e);
}

int CommandRunner::Run(const StrPtr& line, Error* e) {
  Release();
  pid_t pid = SpawnProcess(line, kSpawnPlain, -1, -1, -1, e);
  if (pid < 0) return -1;
  ResetChild(pid);
  return Wait();
}

bool CommandRunner::Reap(int options) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, options);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    waitFailed_ = true;
    return false;
  }
}

bool CommandRunner::PollDone(int ms) {
  if (pid_ < 0 || reaped_) return true;
  if (waitFailed_) return false;
  if (Reap(WNOHANG)) return true;
  if (waitFailed_ || ms <= 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (pidfd_ >= 0) {
    for (;;) {
      struct pollfd p = {pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, MillisecondsLeft(deadline));
      if (r < 0 && errno == EINTR && MillisecondsLeft(deadline) > 0) continue;
      break;
    }
    return Reap(WNOHANG);
  }
  for (;;) {
    int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    if (Reap(WNOHANG)) return true;
    if (waitFailed_) return false;
  }
}

int CommandRunner::Wait() {
  if (pid_ < 0) return 0;
  if (!keepAlive_.IsSet()) {
    if (!reaped_ && !waitFailed_) Reap(0);
  } else if (!stopped_) {
    while (!PollDone(keepAlive_.MsUntilDue()) && !waitFailed_) {
      if (AskedToStop()) {
        Stop();
        break;
      }
    }
  }
  const int code = reaped_ && !stopped_ ? ExitCodeOf(status_, terminated_) : -1;
  ResetChild(-1);
  return code;
}

void CommandRunner::Terminate() {
  if (pid_ < 0 || reaped_) return;
  if (SendSignal(SIGKILL, false)) terminated_ = true;
}

// --- PipedCommandRunner

PipedCommandRunner::~PipedCommandRunner() {
  CloseInput();
  CloseOutput();
  Release();
}

void PipedCommandRunner::CloseInput() { CloseFd(&fds_[1]); }

void PipedCommandRunner::CloseOutput() { CloseFd(&fds_[0]); }

int PipedCommandRunner::RunText(const StrPtr& text, const StrPtr& input, StrBuf* out, Error* e,
                                uint32_t keepAtMost) {
  CloseInput();
  CloseOutput();
  pending_.Clear();
  Start(text, kStartHidden, fds_, e);
  return Exchange(input, out, e, keepAtMost);
}

int PipedCommandRunner::RunArgs(const CommandArgs& args, const StrPtr& input, StrBuf* out,
                                Error* e) {
  StrBuf line;
  args.Join(&line);
  return RunText(line, input, out, e);
}

int PipedCommandRunner::WriteWhileReading(const StrPtr& input, StrBuf* got, bool* readFailed,
                                          uint32_t keepAtMost, bool* dropped) {
  const int wfd = fds_[1];
  const int rfd = fds_[0];
  const int n = static_cast<int>(input.Length());
  if (wfd < 0) return EBADF;
  if (rfd < 0) return WriteAllNoSigPipe(wfd, input.Text(), n) == n ? 0 : errno;

  // Our write end is ours alone (the child holds the other end), so making it non-blocking for the
  // exchange changes nothing for the child.
  const int oldFlags = ::fcntl(wfd, F_GETFL);
  if (oldFlags >= 0) ::fcntl(wfd, F_SETFL, oldFlags | O_NONBLOCK);
  SigPipeBlock block;
  bool reading = true;
  bool ok = true;
  int saved = 0;
  int done = 0;
  char chunk[4096];
  while (done < n) {
    struct pollfd p[2] = {{wfd, POLLOUT, 0}, {rfd, POLLIN, 0}};
    int r = WaitForPipes(p, reading ? 2 : 1, &saved);
    if (r == kPipesStopped) {
      saved = EINTR;
      ok = false;
      break;
    }
    if (r == kPipesHeld) {
      // The child has ended; whoever holds its input now is not the reader we wrote for.
      saved = EPIPE;
      ok = false;
      break;
    }
    if (r < 0) {
      ok = false;
      break;
    }
    if (reading && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      ssize_t got_n = ::read(rfd, chunk, sizeof chunk);
      if (got_n > 0) {
        AppendKept(got, chunk, static_cast<uint32_t>(got_n), keepAtMost, dropped);
      } else if (got_n == 0) {
        reading = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        // The read after the write reports it.
        reading = false;
        *readFailed = true;
      }
    }
    if (p[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
      ssize_t w = ::write(wfd, input.Text() + done, static_cast<size_t>(n - done));
      if (w > 0) {
        done += static_cast<int>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        saved = errno;
        ok = false;
        break;
      }
    }
  }
  if (oldFlags >= 0) ::fcntl(wfd, F_SETFL, oldFlags);
  return ok ? 0 : saved;
}

int PipedCommandRunner::Exchange(const StrPtr& input, StrBuf* out, Error* e, uint32_t keepAtMost) {
  if (e->Test()) return -1;
  out->Clear();

  bool dropped = false;
  StrBuf during;
  if (!input.Empty()) {
    bool readFailed = false;
    int err = WriteWhileReading(input, &during, &readFailed, keepAtMost, &dropped);
    if (err && !Stopped()) {
      e->SetOsError("write", "command", err);
      e->Fmt(out, Error::kFmtNewline);
      e->Clear();
    }
  }
  AppendKept(out, pending_.Text(), pending_.Length(), keepAtMost, &dropped);
  pending_.Clear();
  AppendKept(out, during.Text(), during.Length(), keepAtMost, &dropped);
  CloseInput();

  if (fds_[0] >= 0) {
    char chunk[4096];
    for (;;) {
      struct pollfd p = {fds_[0], POLLIN, 0};
      int err = 0;
      const int r = WaitForPipes(&p, 1, &err);
      // Stopped, or the child is gone and whoever holds its output is not waited for.
      if (r == kPipesStopped || r == kPipesHeld) break;
      ssize_t n = r < 0 ? -1 : ::read(fds_[0], chunk, sizeof chunk);
      if (n > 0) {
        AppendKept(out, chunk, static_cast<uint32_t>(n), keepAtMost, &dropped);
        continue;
      }
      if (n == 0) break;
      if (r > 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        err = errno;
      }
      e->SetOsError("read", "command", err);
      return -1;
    }
    CloseOutput();
  }

  const int code = Wait();
  if (Stopped()) {
    SetStoppedError(e);
    return -1;
  }
  if (code != 0 && out->Empty()) out->Set("no error message");
  // The end of a cut output is not the end of the child's text.
  if (dropped) return code;
  if (out->Length() > 0 && (*out)[out->Length() - 1] == '\n') out->Truncate(out->Length() - 1);
  if (out->Length() > 0 && (*out)[out->Length() - 1] == '\r') out->Truncate(out->Length() - 1);
  return code;
}

int PipedCommandRunner::ReadLine(StrBuf* line, StrBuf* pending, Error* e) {
  StrBuf* p = pending ? pending : &pending_;
  for (;;) {
    if (std::memchr(p->Text(), '\n', p->Length())) break;
    ssize_t n = -1;
    int err = EBADF;
    if (fds_[0] >= 0) {
      struct pollfd w = {fds_[0], POLLIN, 0};
      const int r = WaitForPipes(&w, 1, &err);
      if (r > 0) {
        const uint32_t old = p->Length();
        uint32_t room = p->Size() > old + 1 ? p->Size() - old - 1 : 0;
        if (room < 4096) room = 4096;
        char* dst = p->AddSpace(room);
        n = ::read(fds_[0], dst, room);
        p->SetLength(old + (n > 0 ? static_cast<uint32_t>(n) : 0));
        p->PutTerminator();
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        err = errno;
      } else if (r == kPipesHeld) {
        n = 0;
      }
    }
    if (Stopped()) {
      SetStoppedError(e);
    } else if (n < 0) {
      e->SetOsError("read", "command", err);
    }
    // The end of the output: a last unterminated line is still a line; nothing left is nothing.
    if (p->Empty()) {
      line->Clear();
      line->PutTerminator();
      return 0;
    }
    p->AppendChar('\n');
    break;
  }
  const char* nl = static_cast<const char*>(std::memchr(p->Text(), '\n', p->Length()));
  const uint32_t len = static_cast<uint32_t>(nl - p->Text()) + 1;
  line->Set(p->Text(), len);
  if (len == p->Length()) {
    p->Clear();
    p->PutTerminator();
  } else {
    p->Set(StrPtr(p->Text() + len, p->Length() - len));
  }
  return static_cast<int>(len);
}

void PipedCommandRunner::WriteInput(const StrPtr& text, Error* e) {
  if (text.Empty()) return;
  const int n = static_cast<int>(text.Length());
  if (fds_[1] < 0) {
    e->SetOsError("write", "command", EBADF);
    return;
  }
  if (WriteAllNoSigPipe(fds_[1], text.Text(), n) != n) e->SetOsError("write", "command");
}
