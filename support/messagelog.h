// MessageLog: the process-wide error log for failures that have no caller to report to, with its
// outputs (standard error or output, a log file, the event log) and the abort path for internal
// errors.
#pragma once

#include "support/strbuf.h"

class Error;

// One process-wide log; every operation is static. Reports go, by output mode, to standard error
// (the default), standard output, or the event log (platform/eventlog.h: syslog unless a test
// installs another sink). A log file, when set, takes the text instead of the standard handles.
//
// A report formats the Error's messages; with kHeader it is headed by a line made of the tag, a
// blank, the severity name and a colon, and the messages are indented by a tab:
//     Error error:
//     \tPartner exited unexpectedly.
//
// Reporting never fails toward its caller: handle and event-log failures are dropped; a log file
// that cannot be written is reported to the event log together with the text.
//
// Threads: reports may come from any thread. Each report reaches each output with one write call,
// so whole reports do not interleave on a descriptor. The settings are guarded by a mutex of the
// log's own; with the file lock on, the open-write-close cycle of the log file is serialised too.
class MessageLog {
 public:
  // Report flags.
  static constexpr int kHeader = 1;   // header line and tab indent
  static constexpr int kHook = 2;     // call the report hook
  static constexpr int kConsole = 4;  // also to the console

  // Output modes.
  static constexpr int kStdout = 1;
  static constexpr int kStderr = 2;
  static constexpr int kEventLog = 3;

  // Called after a report with kHook (not in event-log mode), on the reporting thread.
  using Hook = void (*)(void* arg, const Error* e);

  // Formats and writes the messages of an Error of severity info or worse; an empty Error (or null)
  // writes nothing.
  static void Report(const Error* e, int flags);
  // Writes one formatted text to the outputs; console adds the standard handles to a log file.
  static void WriteText(const StrPtr& text, bool console);
  // Writes to standard error (or output) with one write call past any stdio buffering; without an
  // open descriptor the text becomes an information event.
  static void WriteStd(const StrPtr& text, bool toStderr);
  // One event-log entry under the tag: error type for a fatal Error, warning for any other, and
  // information without one.
  static void ReportEvent(const Error* e, const StrPtr& text);
  // For a warning or worse: reports with all three flags, stops in an attached debugger, and ends
  // the process with exit status -1. Returns for anything less.
  static void Abort(const Error* e);

  // The tag heads every report and names the event source; initially "Error". An empty tag puts
  // the output mode, the tag, the log file and its lock back to their defaults at the next
  // operation; the hook stays.
  static void SetTag(const char* tag);
  static StrBuf Tag();
  // kStdout, kStderr or kEventLog. Any other value writes reports only to a log file, and to
  // standard error when a report asks for the console.
  static void SetOutputMode(int mode);
  static int OutputMode();
  // A file that takes the reports (appended to, created when missing); null or empty for none.
  // With lock set, writes to it are serialised.
  static void SetLogFile(const char* path, bool lock);
  static void SetHook(Hook hook, void* arg);
  // Back to the initial settings: tag "Error", standard error, no log file, no hook, no lock.
  static void Reset();
};

// The process-wide Error that internal checks fill with a fatal message before MessageLog::Abort.
// Like every Error it belongs to one thread at a time.
Error& AssertionError();
