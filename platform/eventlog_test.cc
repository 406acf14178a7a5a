// Tests of the event-log sinks: the syslog line as a daemon receives it on a socket of either type,
// and the process-wide sink swapped for a recording one.
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "platform/testing/scoped_env.h"

namespace platform {
namespace {

using platform::testing::TempDir;

// A socket standing where the syslog daemon's would.
int Listen(const std::string& path, int type) {
  // Returns the bound descriptor, which the caller closes, or -1 so that the test's ASSERT_GE
  // stops it.
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Only a stream socket needs a listen; a datagram socket can receive as soon as it is bound.
  if (type == SOCK_STREAM && listen(fd, 1) != 0) return -1;
  return fd;
}

// Process id and time are passed in, so the whole line but the time stamp can be compared exactly.
// In the fourth row the blank, colon, both brackets and the control byte each become "_", and only
// one of the two line ends is dropped; the 55-byte source of the last row is cut to 48.
TEST(SyslogSinkTest, LineFormat) {
  struct Case {
    const char* source;
    EventType type;
    const char* text;
    const char* line;  // after the time stamp
  } cases[] = {
      {"Error", EventType::kError, "Error error:\n\tbad thing\n",
       "Error[42]: Error error:\n\tbad thing"},
      {"trust", EventType::kWarning, "w", "trust[42]: w"},
      {"Error", EventType::kInformation, "", "Error[42]: "},
      {"a b:c[d]\x01", EventType::kInformation, "x\n\n", "a_b_c_d__[42]: x\n"},
      {"0123456789012345678901234567890123456789012345678901234", EventType::kInformation, "t",
       "012345678901234567890123456789012345678901234567[42]: t"},
  };
  // Indexed by the value of EventType, so the order must follow the enum: error, warning,
  // information. With LOG_USER being 8, the priorities are 11, 12 and 14.
  const int pri[] = {LOG_USER | LOG_ERR, LOG_USER | LOG_WARNING, LOG_USER | LOG_INFO};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = SyslogEventLogSink::FormatLine(c.source, c.type, c.text, 42, 1700000000);
    std::string head = "<" + std::to_string(pri[static_cast<int>(c.type)]) + ">";
    ASSERT_EQ(line.substr(0, head.size()), head);
    std::smatch m;
    // The match results point into this string, so it needs a name and must live as long as m.
    std::string rest = line.substr(head.size());
    // Only the shape of the time stamp is checked, with a day below 10 padded by a blank. The
    // group uses [^]* because "." does not match line ends, which the text may contain.
    ASSERT_TRUE(std::regex_match(
        rest, m, std::regex("[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d ([^]*)")))
        << rest;
    EXPECT_EQ(m[1].str(), c.line);
  }
}

TEST(SyslogSinkTest, DeliversToDatagramAndStreamSockets) {
  TempDir dir;
  const std::string dgramPath = dir / "log-dgram";
  int dgram = Listen(dgramPath, SOCK_DGRAM);
  ASSERT_GE(dgram, 0);
  SyslogEventLogSink sink(dgramPath);
  // A value set beforehand shows that Write leaves errno alone even when it succeeds.
  errno = EDOM;
  EXPECT_EQ(sink.Write("Error", EventType::kWarning, "Error warning:\n\tcareful\n"), 0);
  EXPECT_EQ(errno, EDOM);
  char buf[512];
  // The bound socket queues the datagram, so sending and receiving can share one thread, and a
  // single recv takes the whole entry.
  ssize_t n = recv(dgram, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. 12
  // is facility user (8) plus severity warning (4).
  EXPECT_EQ(got.rfind("<12>", 0), 0u) << got;
  std::string tail = "Error[" + std::to_string(getpid()) + "]: Error warning:\n\tcareful";
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  close(dgram);

  const std::string streamPath = dir / "log-stream";
  int stream = Listen(streamPath, SOCK_STREAM);
  ASSERT_GE(stream, 0);
  std::string received;
  // Collects until end of file, since a stream may hand over the entry in pieces. The loop ends
  // once the sender's side of the connection is closed.
  std::thread daemon([&] {
    int c = accept(stream, nullptr, nullptr);
    char b[256];
    ssize_t k;
    while ((k = read(c, b, sizeof b)) > 0) received.append(b, static_cast<size_t>(k));
    close(c);
  });
  EXPECT_EQ(SyslogEventLogSink(streamPath).Write("trust", EventType::kError, "e"), 0);
  // After the join the main thread may read received without a lock.
  daemon.join();
  close(stream);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.rfind("<11>", 0), 0u);
  EXPECT_EQ(received.back(), '\0');
  EXPECT_NE(received.find("trust[" + std::to_string(getpid()) + "]: e"), std::string::npos);

  // No daemon: the entry is dropped with the reason, the caller sees nothing.
  EXPECT_EQ(SyslogEventLogSink(dir / "nobody").Write("Error", EventType::kError, "x"), ENOENT);
  // Report has no result to check; the test only needs it to return normally where Write gave
  // ENOENT.
  SyslogEventLogSink(dir / "nobody").Report("Error", EventType::kError, "x");
}

TEST(EventLogSinkChoiceTest, RecordingSinkReplacesAndIsReplaced) {
  // The address is kept so the later checks can tell that this very sink came back, not merely one
  // of the same type.
  EventLogSink* before = &GetEventLogSink();
  ASSERT_NE(dynamic_cast<SyslogEventLogSink*>(before), nullptr);
  // Declared outside the scopes below, because the sinks are not owned and must outlive their
  // installation.
  RecordingEventLogSink outer, inner;
  {
    ScopedEventLogSink a(&outer);
    GetEventLogSink().Report("Error", EventType::kInformation, "one");
    {
      // When b ends it reinstalls outer, the sink it replaced, so "three" goes to outer and inner
      // keeps only "two".
      ScopedEventLogSink b(&inner);
      GetEventLogSink().Report("trust", EventType::kError, "two");
    }
    GetEventLogSink().Report("Error", EventType::kWarning, "three");
  }
  EXPECT_EQ(&GetEventLogSink(), before);
  auto o = outer.Entries();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].source, "Error");
  EXPECT_EQ(o[0].type, EventType::kInformation);
  EXPECT_EQ(o[0].text, "one");
  EXPECT_EQ(o[1].type, EventType::kWarning);
  EXPECT_EQ(o[1].text, "three");
  auto i = inner.Entries();
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(i[0].source, "trust");
  EXPECT_EQ(i[0].text, "two");

  // The syslog sink is already in place here, and the call still returns its address rather than
  // null.
  EXPECT_EQ(SetEventLogSink(nullptr), before) << "null puts the syslog sink back";
  EXPECT_EQ(&GetEventLogSink(), before);
}

}  // namespace
}  // namespace platform
