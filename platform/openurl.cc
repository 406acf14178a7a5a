// Starting the desktop opener without a shell and without leaving a zombie behind.
#include "platform/openurl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Waits for the opener in the background, so it leaves no zombie. This layer sits below the one
// that starts threads for the rest of the code (support/trythread.h), so it starts its one thread
// itself, with the same care: a refused thread only leaves the finished child a zombie until the
// process ends.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

int Spawn(std::string_view target) {
  std::string arg = target.front() == '-' ? "./" + std::string(target) : std::string(target);
  std::string program = kUrlOpener;
  char* argv[] = {program.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int e = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e) return e;
  ReapInBackground(pid);
  return 0;
}

}  // namespace

int OpenUrl(std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return EINVAL;
  // The argument's copies are the only allocations: without memory for them nothing starts.
  try {
    return Spawn(target);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace platform
