// Child processes: the runner that starts a program with or without pipes to its standard streams,
// waits for it and collects its output, and the opener that hands a file or web address to the
// desktop. The argument lists and their quoting are in support/commandline.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "support/commandline.h"
#include "support/keepalive.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class Error;
struct pollfd;

// Writes all n bytes to fd, looping over partial writes and interruptions, without the process
// dying of SIGPIPE when the reader has gone: SIGPIPE is blocked in the calling thread for the
// duration and a SIGPIPE the write raised is taken off again. Returns the number of bytes written;
// fewer than n means a failure, with errno set (EPIPE when the reader has gone).
int WriteAllNoSigPipe(int fd, const char* data, int n);

// SpawnProcess kinds. kSpawnPlain shares everything with the caller.
inline constexpr int kSpawnPlain = 0;
inline constexpr int kSpawnHidden = 1;
inline constexpr int kSpawnNewConsole = 2;
inline constexpr int kSpawnDetached = 3;
inline constexpr int kSpawnNewGroup = 4;
// Added to any kind: the child starts with SIGINT at its default action even while the caller
// ignores it (a console tool runs with the client ignoring Ctrl-C, but the tool itself must stay
// interruptible).
inline constexpr int kSpawnInterruptDefault = 0x100;

// Starts the program of the command line (split by SplitCommandLine, looked up on PATH; no shell
// reads the line) with the given standard input, output and error descriptors (-1: the caller's
// own). Kinds kSpawnDetached and kSpawnNewGroup put the child in a process group of its own, so the
// terminal's Ctrl-C does not reach it; kSpawnNewConsole and kSpawnNewGroup give the child no
// descriptors beyond its standard streams. The child starts with no signals blocked and SIGPIPE at
// its default action, whatever the caller has. Returns the child's process id, or -1 after adding
// "Missing command!" (a line without a word) or the operating-system error "Execution Failed" with
// the command line.
pid_t SpawnProcess(const StrPtr& line, int kind, int in, int out, int err, Error* e);

// Hands a file name or web address to the desktop's opener (platform::OpenUrl). Returns 0, or
// non-zero after adding the operating-system error "start" with the target.
int ShellOpen(const StrPtr& target, Error* e);

// Holds at most one child. When destroyed while holding a child it waits for it, unless it is
// detached: a detached child is left running (and reaped in the background once it ends).
// A runner belongs to one thread.
//
// Stopping: every wait for the child (its end, its output, room for its input) asks the runner's
// keep-alive once a poll period (its PollPeriod, KeepAlive::kDefaultPollPeriod below 1). When it
// answers 0 the child is ended: SIGTERM, SIGKILL if it is still there kStopGraceMs later, and
// reaped; nothing more is read from it or written to it. A child that leads a process group of its
// own (started without kStartHidden) is ended with its whole group, so what it started in the
// group goes too: SIGTERM to the group, then SIGKILL to whatever of it is left once the group has
// emptied or kStopGraceMs has passed (as soon as the child has ended where the kernel cannot
// signal a group through a process descriptor). A child that shares the caller's group
// (kStartHidden, Run) is signalled alone. No signal ever reaches a process that merely reuses the
// child's id, even while the host ignores SIGCHLD (see SendSignal). Without a keep-alive only the
// wait for the child's end is without limit, as the caller asked.
class CommandRunner {
 public:
  // How long a stopped child has to end on SIGTERM, and how long the output of a child that has
  // ended is still read while some other process (one it started) holds it open.
  static constexpr int kStopGraceMs = 500;

  // Start flags.
  static constexpr int kStartNone = 1;          // changes nothing
  static constexpr int kStartHidden = 2;        // kSpawnHidden instead of kSpawnDetached
  static constexpr int kStartSharedOutput = 4;  // output and errors to the caller's; fds[0] = -1
  static constexpr int kStartSharedError = 8;   // errors to the caller's standard error

  // keepAlive is not owned and must outlive the runner's waits; null: none.
  explicit CommandRunner(KeepAlive* keepAlive = nullptr) : keepAlive_(keepAlive) {}
  virtual ~CommandRunner();
  // Replaces the keep-alive the next waits ask (null: none); the same terms as the constructor's.
  void SetKeepAlive(KeepAlive* keepAlive) { keepAlive_.Set(keepAlive); }
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Starts a child with a pipe to its standard input (fds[1], our write end) and, unless
  // kStartSharedOutput, a pipe from its standard output and error (fds[0], our read end). Our ends
  // are never inherited by any child. An empty line adds "Missing command!" and leaves fds alone;
  // any other failure ("pipe", or SpawnProcess's) leaves fds at -1. A child still held from an
  // earlier start is first let go as the destructor would.
  void Start(const StrPtr& line, int flags, int fds[2], Error* e);
  void StartText(const StrPtr& text, int flags, int fds[2], Error* e) {
    Start(text, flags, fds, e);
  }
  void StartArgs(const CommandArgs& args, int flags, int fds[2], Error* e);
  // Runs a child that shares the caller's standard streams and waits for it. Its exit code, or -1
  // when it could not be started.
  int Run(const StrPtr& line, Error* e);
  // True when no child is held or the child has ended within ms milliseconds (0: just look);
  // false while it runs or when the wait fails.
  bool PollDone(int ms);
  // Waits for the child's end, as long as the keep-alive lets it, and lets the child go. Its exit
  // code (0 to 255; 128 + the signal's number when a signal ended it; 1 after Terminate); 0 when no
  // child is held; -1 when the wait failed or was stopped (Stopped() then tells).
  int Wait();
  // Ends the child alone (SIGKILL); Wait then answers 1. Nothing when no child runs.
  void Terminate();

  // True once the keep-alive stopped a wait of this runner (and the child was ended); stays true
  // until the next start.
  bool Stopped() const { return stopped_; }

  void SetDetached(bool detached) { detached_ = detached; }
  // The child's process id, -1 when none is held.
  pid_t Pid() const { return pid_; }

 protected:
  // Lets a held child go as the destructor does: waits unless detached.
  void Release();

  // What WaitForPipes found.
  static constexpr int kPipesStopped = -1;  // the keep-alive said stop; the child is ended
  static constexpr int kPipesFailed = -2;   // poll failed; its errno in *err
  static constexpr int kPipesHeld = 0;      // the child ended kStopGraceMs ago, the pipes are open
  // Polls the n descriptors of p (at least one) until one is ready, asking the keep-alive every
  // period and watching for the child's end, so that a process the child left behind holding our
  // pipes keeps us no longer than kStopGraceMs after it. The poll's count (> 0, with the revents
  // set), or one of the kPipes values.
  int WaitForPipes(struct pollfd* p, int n, int* err);
  // Ends the child (with its group when it leads one) as a stop does, reaps it and marks the
  // runner stopped.
  void Stop();

 private:
  // Sends sig (0: only looks) to the child's process group when group is set and the child leads
  // one, else to the child alone. True when it reached a process. Never signals a process that
  // only reuses the child's id.
  bool SendSignal(int sig, bool group);
  // Waits until the child has ended, at most until deadline, without reaping it; true once it has.
  bool EndsBy(std::chrono::steady_clock::time_point deadline);
  // After the child's end: lets the rest of its group end on the SIGTERM it got, at most until
  // deadline. Reaps the child where its group can still be signalled afterwards.
  void LetGroupEnd(std::chrono::steady_clock::time_point deadline);

  // waitpid with the options; true once the child's status is known (reaped_). Sets waitFailed_
  // when the child cannot be waited for.
  bool Reap(int options);

  // True once the child is known to have ended (reaped, or beyond our wait), noting when that was
  // first seen in goneAt_.
  bool ChildGone();
  // Asks the keep-alive when a period has passed since the last question: true when it said stop.
  bool AskedToStop();
  // Holds pid (-1: none) with a fresh state.
  void ResetChild(pid_t pid);

  // The keep-alive, asked once a period (KeepAlive::kDefaultPollPeriod when it leaves it to us).
  KeepAliveAsker keepAlive_;
  pid_t pid_ = -1;
  // A process descriptor of the child, readable once it ends; -1 where the kernel has none.
  int pidfd_ = -1;
  bool gone_ = false;
  std::chrono::steady_clock::time_point goneAt_;
  bool stopped_ = false;
  bool reaped_ = false;
  bool waitFailed_ = false;
  bool terminated_ = false;
  bool detached_ = false;
  // The child leads a process group of its own (its id is the group's).
  bool ownGroup_ = false;
  int status_ = 0;
};

// A runner whose child's standard input and output are pipes held by the runner. Destroying it
// closes both descriptors (so the child sees the end of its input) and then waits for the child
// unless it is detached.
class PipedCommandRunner : public CommandRunner {
 public:
  explicit PipedCommandRunner(KeepAlive* keepAlive = nullptr) : CommandRunner(keepAlive) {}
  ~PipedCommandRunner() override;

  // Start with kStartHidden into the runner's own descriptors, then Exchange. The exit code, or -1.
  int RunText(const StrPtr& text, const StrPtr& input, StrBuf* out, Error* e,
              uint32_t keepAtMost = kKeepAll);
  int RunArgs(const CommandArgs& args, const StrPtr& input, StrBuf* out, Error* e);
  // Gives the child all of input, collects all its output into out and waits for it; returns its
  // exit code. Returns -1 at once when e already holds an error, -1 when reading the output fails
  // ("read" / "command"), and -1 when the keep-alive stopped the exchange (the error "wait" /
  // "command" with EINTR's text; the child is ended). Output is read while the input is written, so
  // a child that answers before it has read everything cannot stall the exchange. The output ends
  // kStopGraceMs after the child's end even while a process the child started still holds it. A
  // failed write ("write" / "command") does not end it: the formatted error, with a line feed,
  // starts the output and e is cleared. Output left in PendingOutput() by ReadLine comes first. A
  // child that ends with a code other than 0 and writes nothing gives the output "no error
  // message". One trailing line feed and then one trailing carriage return are removed. With
  // keepAtMost, out keeps only the first keepAtMost bytes of the output while the rest is still
  // read and dropped, so a child that writes without end costs no memory and never blocks on a full
  // pipe; the trailing line end is then removed only when nothing was dropped.
  static constexpr uint32_t kKeepAll = UINT32_MAX;
  int Exchange(const StrPtr& input, StrBuf* out, Error* e, uint32_t keepAtMost = kKeepAll);
  // Moves the next output line, with its line feed, from the front of pending (null: the runner's
  // own PendingOutput()) into line, reading the child's output as needed. A last line without a
  // line feed gets one. Returns the line's length; 0 at the end of the output with nothing pending
  // (or after a read failure, added as "read" / "command", or a stop, added as Exchange does, with
  // nothing pending). The output ends after the child's end as in Exchange.
  int ReadLine(StrBuf* line, StrBuf* pending, Error* e);
  // Writes all of text to the child's input; a failure adds "write" / "command".
  void WriteInput(const StrPtr& text, Error* e);

  // The runner's descriptors, as Start fills them: [0] our read end of the child's output, [1] our
  // write end of its input; -1 when closed.
  int* Descriptors() { return fds_; }
  StrBuf* PendingOutput() { return &pending_; }
  // Closes our end of the child's input, so the child sees the end of it.
  void CloseInput();

 private:
  void CloseOutput();
  // Writes input while taking whatever output arrives meanwhile into got. 0, or the errno of the
  // write that failed.
  int WriteWhileReading(const StrPtr& input, StrBuf* got, bool* readFailed, uint32_t keepAtMost,
                        bool* dropped);

  int fds_[2] = {-1, -1};
  StrBuf pending_;
};
