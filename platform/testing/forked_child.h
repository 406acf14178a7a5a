// Runs part of a test in a forked child and hands back the text it reports, so a test can reach
// what would end or bypass the test process itself: permission checks that root passes (the child
// drops to an unprivileged user), resource limits, signals. Test code only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace platform::testing {

// The user and group a child runs as when it gives up root ("nobody" on most systems).
inline constexpr uid_t kUnprivilegedId = 65534;

// Makes the process an unprivileged user for good when it runs as root: no supplementary groups,
// then the real, effective and saved group and user ids kUnprivilegedId. Nothing for a process that
// is not root, which permission checks already apply to. "" on success, else what failed.
inline std::string DropPrivileges() {
  if (geteuid() != 0) return "";
  if (setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
    return std::string("setresgid: ") + std::strerror(errno);
  if (setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
    return std::string("setresuid: ") + std::strerror(errno);
  if (geteuid() == 0 || getegid() == 0) return "still privileged after the drop";
  return "";
}

struct ChildOptions {
  // When not empty, the child works in this directory, entered before any drop: the unprivileged
  // user then needs search permission on it alone, not on the directories above it.
  std::string dir;
  // Run the body as kUnprivilegedId (see DropPrivileges).
  bool unprivileged = false;
  // The child is killed when it has not ended this long after the fork.
  int timeoutMs = 30000;
};

struct ChildResult {
  // True when the child ran its body and ended normally; false when its set-up failed, it died of
  // a signal or it ran past the deadline (report then says which).
  bool ok = false;
  std::string report;
};

// Forks; the child enters options.dir, drops privileges when asked, runs body and sends the text
// it returns back through a pipe, then ends with _exit (no destructors, no test teardown: objects
// of the test are the parent's). The body must not use test assertions, which would be recorded
// in the child only; it describes what it saw and the parent compares that. Only the forking
// thread exists in the child, so the body must not wait for anything another thread of the test
// process would do.
inline ChildResult RunInChild(const std::function<std::string()>& body,
                              const ChildOptions& options = {}) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.report = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.report = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    int code = 0;
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) {
      text = std::string("chdir: ") + std::strerror(errno);
      code = 1;
    } else if (options.unprivileged && !(text = DropPrivileges()).empty()) {
      code = 1;
    } else {
      try {
        text = body();
      } catch (const std::exception& ex) {
        text = std::string("exception: ") + ex.what();
        code = 1;
      } catch (...) {
        text = "exception";
        code = 1;
      }
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t w = write(fds[1], text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    _exit(code);
  }
  close(fds[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      timedOut = rc == 0;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    result.report = "timed out; reported so far: " + result.report;
  } else if (WIFSIGNALED(status)) {
    result.report = "killed by signal " + std::to_string(WTERMSIG(status)) +
                    "; reported so far: " + result.report;
  } else {
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return result;
}

}  // namespace platform::testing
