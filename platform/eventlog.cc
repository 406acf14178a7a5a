// The syslog event-log sink, speaking the local syslog socket directly so the host's own openlog
// state is left alone, and the process-wide choice of sink.
#include "platform/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Reports reach the process-wide sink through one atomic pointer, which starts at a syslog sink
// and can be swapped at run time. The syslog sink builds a complete line, then opens, uses and
// closes a socket for each attempt, so no connection outlives a report. The recording sink keeps
// copies in memory under a mutex instead. Swapping does not delete the old sink, so whoever owns
// it must keep it alive while other threads may still be reporting to it.
constexpr size_t kMaxSourceBytes = 48;

int Severity(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      break;
  }
  return LOG_INFO;
}

SyslogEventLogSink& DefaultSink() {
  static SyslogEventLogSink* sink =
      new SyslogEventLogSink();  // never destroyed: reports may come late
  return *sink;
}

std::atomic<EventLogSink*>& CurrentSink() {
  static std::atomic<EventLogSink*> current{&DefaultSink()};
  return current;
}

int SendTo(const std::string& path, int type, const std::string& line) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the array, so the zeroed address still ends in a null byte after
  // the copy.
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int e = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    e = errno;
  } else {
    size_t done = 0;
    // A stream socket may take only part of the line, so sending resumes at the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE.
    while (done < line.size()) {
      ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return e;
}

}  // namespace

std::string SyslogEventLogSink::FormatLine(std::string_view source, EventType type,
                                           std::string_view text, int pid, long long unixTime) {
  char stamp[32] = "";
  time_t t = static_cast<time_t>(unixTime);
  struct tm local;
  if (localtime_r(&t, &local)) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);

  std::string ident(source.substr(0, kMaxSourceBytes));
  for (char& c : ident) {
    unsigned char u = static_cast<unsigned char>(c);
    // These characters would blur the "name[pid]: " prefix, so "My App[1]" becomes "My_App_1_".
    if (u <= 0x20 || u == 0x7f || c == ':' || c == '[' || c == ']') c = '_';
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  char head[64];
  // The priority combines facility and severity: LOG_USER (8) with LOG_ERR (3) gives "<11>".
  std::snprintf(head, sizeof head, "<%d>%s ", LOG_USER | Severity(type), stamp);
  std::string line = head;
  line += ident;
  line += '[' + std::to_string(pid) + "]: ";
  line += text;
  return line;
}

int SyslogEventLogSink::Write(std::string_view source, EventType type,
                              std::string_view text) const {
  int saved = errno;
  std::string line = FormatLine(source, type, text, static_cast<int>(getpid()), time(nullptr));
  int e = SendTo(path_, SOCK_DGRAM, line);
  // EPROTOTYPE means the socket at this path is a stream one, which keeps no message boundaries,
  // so a null byte marks the end of the record.
  if (e == EPROTOTYPE) {
    line.push_back('\0');
    e = SendTo(path_, SOCK_STREAM, line);
  }
  errno = saved;
  return e;
}

void RecordingEventLogSink::Report(std::string_view source, EventType type, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{std::string(source), type, std::string(text)});
}

std::vector<RecordingEventLogSink::Entry> RecordingEventLogSink::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void RecordingEventLogSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

EventLogSink& GetEventLogSink() { return *CurrentSink().load(); }

EventLogSink* SetEventLogSink(EventLogSink* sink) {
  // Null selects the default sink, so the stored pointer is never null and GetEventLogSink can
  // dereference it unchecked.
  return CurrentSink().exchange(sink ? sink : &DefaultSink());
}

}  // namespace platform
