// The system event log as the error log sees it: entries of a type under a source name, written to
// syslog by default, and replaceable process-wide so tests can record what would have been logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class EventType { kError, kWarning, kInformation };

class EventLogSink {
 public:
  virtual ~EventLogSink() = default;
  // Writes one entry. Never fails toward the caller; an entry that cannot be written is dropped.
  // May be called from any thread at once.
  virtual void Report(std::string_view source, EventType type, std::string_view text) = 0;
};

// Sends each entry as one datagram to the local syslog socket, in the traditional line form
// "<PRI>Mmm dd hh:mm:ss SOURCE[pid]: text" with facility user and severity err, warning or info.
// The process's own openlog settings are neither used nor changed. The source is cut to 48 bytes,
// and bytes that would break the line's fields (blanks, control bytes, ":", "[", "]") become "_";
// one trailing line end of the text is dropped. A socket of stream type gets the entry ended by a
// NUL instead.
class SyslogEventLogSink : public EventLogSink {
 public:
  static constexpr char kDefaultSocket[] = "/dev/log";

  explicit SyslogEventLogSink(std::string socketPath = kDefaultSocket)
      : path_(std::move(socketPath)) {}
  void Report(std::string_view source, EventType type, std::string_view text) override {
    Write(source, type, text);
  }
  // Report with the outcome: 0, or the errno of the socket call that failed (ENOENT without a
  // syslog daemon). errno itself is left as it was.
  int Write(std::string_view source, EventType type, std::string_view text) const;

  // The line as sent, for a given process id and time.
  static std::string FormatLine(std::string_view source, EventType type, std::string_view text,
                                int pid, long long unixTime);

 private:
  std::string path_;
};

// Keeps every entry in memory, in order. Thread-safe.
class RecordingEventLogSink : public EventLogSink {
 public:
  struct Entry {
    std::string source;
    EventType type;
    std::string text;
  };
  void Report(std::string_view source, EventType type, std::string_view text) override;
  std::vector<Entry> Entries() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

// The process-wide sink: the syslog one unless another was installed.
EventLogSink& GetEventLogSink();

// Installs sink for the whole process (not owned; it must outlive its installation) and returns the
// one it replaces; null puts the syslog sink back. Reports already under way may still reach the
// old sink.
EventLogSink* SetEventLogSink(EventLogSink* sink);

// Installs a sink for the lifetime of the object and puts the previous one back.
class ScopedEventLogSink {
 public:
  explicit ScopedEventLogSink(EventLogSink* sink) : previous_(SetEventLogSink(sink)) {}
  ~ScopedEventLogSink() { SetEventLogSink(previous_); }
  ScopedEventLogSink(const ScopedEventLogSink&) = delete;
  ScopedEventLogSink& operator=(const ScopedEventLogSink&) = delete;

 private:
  EventLogSink* previous_;
};

}  // namespace platform
