// The scripted test server (testserver/) run as a subprocess for one test: started with a scenario
// and any further options, its port read from the first line it prints, and its JSON-lines
// transcript read back as the messages and events it recorded. The other servers of testserver/
// that announce themselves on their first line start through the same class.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_paths.h"

extern char** environ;

namespace net::testing {

class TestServerProcess {
 public:
  ~TestServerProcess() { Stop(); }

  // python3 -m testserver --transcript <transcript> <args...>; false when it did not print a port.
  bool Start(const std::string& transcript, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--transcript", transcript};
    all.insert(all.end(), args.begin(), args.end());
    return StartModule("testserver", all) &&
           line_.find_first_not_of("0123456789") == std::string::npos;
  }

  // python3 -m <module> <args...> in the source tree, for any of the test servers there that
  // announce themselves on the first line of their standard output; that line (without its end)
  // is kept as FirstLine(). False when it could not be started or printed no first line.
  bool StartModule(const std::string& module, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string root = platform::testing::SourceDir();
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string python = platform::testing::Python();
    std::vector<std::string> all = {python, "-m", module};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    line_ = line;
    return !line_.empty();
  }

  // The exit status once the server ended by itself; -1 when it did not within about 30 s.
  int Wait() {
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Ends the server (SIGTERM) and waits for it.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The port Start read; for a server started with StartModule, its whole first line.
  const std::string& Port() const { return line_; }
  const std::string& FirstLine() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// "C user-mirror" / "S release" per message and "* <note>" per event, in transcript order.
inline std::vector<std::string> TranscriptLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    std::string dir = j.value("dir", "?");
    if (dir == "*") {
      out.push_back("* " + j.value("note", std::string()));
    } else if (j.contains("func") && j["func"].is_string()) {
      out.push_back(dir + " " + j["func"].get<std::string>());
    }
  }
  return out;
}

}  // namespace net::testing
