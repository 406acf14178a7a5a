// Redirects the process's standard input, output and error for one scope, so a test can feed the
// console user's input and read back exactly what it wrote. Test code only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace client::testing {

// While it lives, descriptor 0 reads the given input (from an unlinked temporary file, or from a
// pipe whose write end the test holds, see UseInputPipe) and descriptors 1 and 2 write into
// temporary files; with mergeErrors both go to one file, so the order of the two streams shows.
// stdio's buffers are flushed at each switch. Finish (or destruction) puts the descriptors back.
//
// Test assertions must wait until Finish: a failure printed while the capture is on would land in
// the captured output instead of the test log.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(const std::string& input = "", bool mergeErrors = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedIn_ = dup(STDIN_FILENO);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    outFd_ = TempFile();
    errFd_ = mergeErrors ? outFd_ : TempFile();
    int inFd = TempFile();
    WriteAll(inFd, input);
    lseek(inFd, 0, SEEK_SET);
    dup2(inFd, STDIN_FILENO);
    close(inFd);
    dup2(outFd_, STDOUT_FILENO);
    dup2(errFd_, STDERR_FILENO);
  }
  ~ConsoleCapture() { Finish(); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Replaces standard input by the read end of a new pipe and returns its write end (the caller
  // closes it to end the input).
  int UseInputPipe() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    return fds[1];
  }

  // Restores the descriptors and keeps what was written; safe to call twice.
  void Finish() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ReadAll(outFd_);
    err_ = errFd_ == outFd_ ? out_ : ReadAll(errFd_);
    // Whatever the code under test left unread on standard input.
    rest_ = ReadAll(STDIN_FILENO, false);
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    for (int fd : {savedIn_, savedOut_, savedErr_, outFd_}) close(fd);
    if (errFd_ != outFd_) close(errFd_);
    savedIn_ = savedOut_ = savedErr_ = outFd_ = errFd_ = -1;
  }

  // Valid after Finish.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  // The input the code under test left unread (for a file input; empty for a pipe still open).
  const std::string& UnreadInput() const { return rest_; }

 private:
  static int TempFile() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/console-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd >= 0) unlink(name.c_str());
    return fd;
  }
  static void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // From the start of a file, or (fromStart false) from the current position; a pipe is read
  // only when data is waiting.
  static std::string ReadAll(int fd, bool fromStart = true) {
    std::string text;
    if (fromStart) {
      lseek(fd, 0, SEEK_SET);
    } else if (lseek(fd, 0, SEEK_CUR) < 0) {
      return text;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  int savedIn_ = -1, savedOut_ = -1, savedErr_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_, rest_;
};

}  // namespace client::testing
