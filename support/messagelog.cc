// The error log: formatting, the three outputs, the log file under its lock, and the abort path.
#include "support/messagelog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/eventlog.h"
#include "support/error.h"

namespace {

constexpr char kDefaultTag[] = "Error";

struct Settings {
  std::string tag = kDefaultTag;
  int mode = MessageLog::kStderr;
  std::string logFile;
  bool lock = false;
  MessageLog::Hook hook = nullptr;
  void* hookArg = nullptr;
};

// Never destroyed: reports may come from static destructors and other threads during exit.
struct State {
  std::mutex mu;  // guards settings
  Settings settings;
  std::mutex fileMu;  // serialises the log file's open-write-close when settings.lock is on
};

State& GetState() {
  static State* state = new State();
  return *state;
}

// A copy of the settings for one operation. An empty tag puts the output mode, tag, log file and
// lock back first; the hook is the caller's own and stays.
Settings Snapshot() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.settings.tag.empty()) {
    Settings defaults;
    defaults.hook = s.settings.hook;
    defaults.hookArg = s.settings.hookArg;
    s.settings = defaults;
  }
  return s.settings;
}

std::string_view ViewOf(const StrPtr& text) { return std::string_view(text.Text(), text.Length()); }

platform::EventType TypeOf(const Error* e) {
  if (!e) return platform::EventType::kInformation;
  return e->IsFatal() ? platform::EventType::kError : platform::EventType::kWarning;
}

void Event(const Settings& s, const Error* e, const StrPtr& text) {
  platform::GetEventLogSink().Report(s.tag, TypeOf(e), ViewOf(text));
}

// Writes all of text to fd; the one call normally takes everything, the loop covers a signal or a
// pipe that takes less. False when the descriptor refuses.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void WriteStdWith(const Settings& s, const StrPtr& text, bool toStderr) {
  int fd = toStderr ? STDERR_FILENO : STDOUT_FILENO;
  if (!DescriptorOpen(fd)) {
    Event(s, nullptr, text);
    return;
  }
  // What stdio holds for the descriptor goes first, so the report keeps its place in the output.
  std::fflush(toStderr ? stderr : stdout);
  int saved = errno;
  WriteAll(fd, text.Text(), text.Length());
  errno = saved;
}

// Appends the text to the log file; on failure the text and the failure go to the event log.
void WriteLogFile(const Settings& s, const StrPtr& text) {
  std::unique_lock<std::mutex> hold(GetState().fileMu, std::defer_lock);
  if (s.lock) hold.lock();
  int saved = errno;
  Error failure;
  int fd = ::open(s.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    failure.SetOsError("open for write", s.logFile.c_str());
  } else {
    if (!WriteAll(fd, text.Text(), text.Length())) failure.SetOsError("write", s.logFile.c_str());
    if (::close(fd) != 0 && !failure.Test()) failure.SetOsError("close", s.logFile.c_str());
  }
  if (failure.Test()) {
    Event(s, nullptr, text);
    StrBuf why;
    failure.Fmt(&why, Error::kFmtNewline);
    Event(s, &failure, why);
  }
  errno = saved;
}

void WriteTextWith(const Settings& s, const StrPtr& text, bool console) {
  if (s.mode == MessageLog::kEventLog) {
    Event(s, nullptr, text);
    if (!console) return;
  } else if (!s.logFile.empty()) {
    WriteLogFile(s, text);
    if (!console) return;
  }
  if (s.mode != MessageLog::kStdout && s.mode != MessageLog::kStderr && !console) return;
  if (s.mode == MessageLog::kStdout) {
    WriteStdWith(s, text, false);
    // The console copy also goes to standard error, unless both are the same terminal anyway.
    if (console && !(::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO)))
      WriteStdWith(s, text, true);
    return;
  }
  WriteStdWith(s, text, true);
}

void ReportWith(const Settings& s, const Error* e, int flags) {
  if (!e || e->GetSeverity() == E_EMPTY) return;
  StrBuf body;
  e->Fmt(&body, ((flags & MessageLog::kHeader) ? Error::kFmtIndent : 0) | Error::kFmtNewline);
  bool console = (flags & MessageLog::kConsole) != 0;
  if (s.mode == MessageLog::kEventLog) {
    Event(s, e, body);
    if (console) WriteStdWith(s, body, true);
    return;
  }
  if (flags & MessageLog::kHeader) {
    StrBuf text;
    text << StrPtr(s.tag.data(), static_cast<uint32_t>(s.tag.size())) << " " << e->SeverityText()
         << ":\n"
         << body;
    WriteTextWith(s, text, console);
  } else {
    WriteTextWith(s, body, console);
  }
  if ((flags & MessageLog::kHook) && s.hook) s.hook(s.hookArg, e);
}

bool DebuggerAttached() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return tracer != 0;
}

}  // namespace

void MessageLog::Report(const Error* e, int flags) { ReportWith(Snapshot(), e, flags); }

void MessageLog::WriteText(const StrPtr& text, bool console) {
  WriteTextWith(Snapshot(), text, console);
}

void MessageLog::WriteStd(const StrPtr& text, bool toStderr) {
  WriteStdWith(Snapshot(), text, toStderr);
}

void MessageLog::ReportEvent(const Error* e, const StrPtr& text) { Event(Snapshot(), e, text); }

void MessageLog::Abort(const Error* e) {
  if (!e || !e->Test()) return;
  Report(e, kHeader | kHook | kConsole);
  if (DebuggerAttached()) {
    static const char kNote[] = "event: Process Abort\n";
    WriteAll(STDERR_FILENO, kNote, sizeof kNote - 1);
    ::raise(SIGTRAP);
  }
  std::_Exit(-1);
}

void MessageLog::SetTag(const char* tag) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  s.settings.tag = tag ? tag : "";
}

StrBuf MessageLog::Tag() {
  Settings s = Snapshot();
  return StrBuf(s.tag.c_str());
}

void MessageLog::SetOutputMode(int mode) {
  Snapshot();
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  s.settings.mode = mode;
}

int MessageLog::OutputMode() { return Snapshot().mode; }

void MessageLog::SetLogFile(const char* path, bool lock) {
  Snapshot();
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  s.settings.logFile = path ? path : "";
  s.settings.lock = lock;
}

void MessageLog::SetHook(Hook hook, void* arg) {
  Snapshot();
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  s.settings.hook = hook;
  s.settings.hookArg = arg;
}

void MessageLog::Reset() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  s.settings = Settings();
}

Error& AssertionError() {
  static Error* error = new Error();  // never destroyed, like the log itself
  return *error;
}
