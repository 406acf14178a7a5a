// Tests of the error log: the report form on each output (standard error and output, the log file,
// the event log through a recording sink), the hook, the tag and its reset, and the abort path.
#include "support/messagelog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/messages/msgsupport.h"

namespace {

using platform::EventType;
using platform::RecordingEventLogSink;
using platform::ScopedEventLogSink;

// Points a standard descriptor at a temporary file for the object's lifetime; Text() reads what
// was written so far.
class CapturedFd {
 public:
  // Captures at descriptor level because the log writes with write(2), which swapping a stdio
  // stream would not catch. The original descriptor is duplicated before dup2 replaces it, as that
  // duplicate is the only way back.
  explicit CapturedFd(int fd) : fd_(fd) {
    // Text still buffered by stdio must leave first. The log flushes the stream before it writes,
    // so old output would otherwise land in the capture file ahead of the report and break the
    // exact comparisons.
    std::fflush(nullptr);
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    path_ = dir + "/messagelog-XXXXXX";
    // mkstemp fills in the X's in place and needs a writable, NUL-terminated buffer; the finished
    // name is then copied back for Text() and the destructor.
    std::vector<char> buf(path_.begin(), path_.end());
    buf.push_back(0);
    file_ = mkstemp(buf.data());
    path_ = buf.data();
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  // Flushes while the descriptor still points at the file, so stdio output made during the capture
  // does not spill into the restored one.
  ~CapturedFd() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    unlink(path_.c_str());
  }
  // Opens the file anew by its path, so reading does not move the offset that writes through the
  // captured descriptor use. The result is cumulative: a second call returns the earlier text
  // again, followed by what was added.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_;
  int saved_;
  int file_;
  std::string path_;
};

// A file that does not exist reads as an empty string, which the routing test relies on for the
// rows that expect no log file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct HookCalls {
  int count = 0;
  std::string last;
  // Has the signature of MessageLog::Hook; the arg given to SetHook must be the HookCalls object
  // itself.
  static void Record(void* arg, const Error* e) {
    auto* self = static_cast<HookCalls*>(arg);
    ++self->count;
    self->last = e->FmtText().ToString();
  }
};

class MessageLogTest : public ::testing::Test {
 protected:
  // The settings are process-wide, so a tag, mode or file left by one test would change the next.
  // Resetting afterwards also drops a hook whose argument was a local of the test body.
  void SetUp() override { MessageLog::Reset(); }
  void TearDown() override { MessageLog::Reset(); }

  std::string TempPath(const char* name) {
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
  }

  RecordingEventLogSink events_;
  // Declared after events_, so it is built later and destroyed first, and the sink it points to
  // outlives it.
  ScopedEventLogSink install_{&events_};
};

TEST_F(MessageLogTest, EmptyErrorWritesNothingAnywhere) {
  HookCalls hook;
  MessageLog::SetHook(&HookCalls::Record, &hook);
  Error empty;
  {
    CapturedFd err(STDERR_FILENO);
    // 7 is kHeader, kHook and kConsole together (1 + 2 + 4). Even so nothing comes out, since a
    // null or empty Error returns before any formatting or routing.
    MessageLog::Report(&empty, 7);
    MessageLog::Report(nullptr, 7);
    EXPECT_EQ(err.Text(), "");
  }
  MessageLog::SetOutputMode(MessageLog::kEventLog);
  MessageLog::Report(&empty, 7);
  EXPECT_TRUE(events_.Entries().empty());
  EXPECT_EQ(hook.count, 0);
}

// The report form on standard error, with and without the header, under each severity name.
TEST_F(MessageLogTest, ReportsGoToStandardErrorWithHeaderAndIndent) {
  struct Row {
    const ErrorId* id;
    // 3 is kHeader plus kHook. No hook is installed here, so only the header line and the tab
    // show; with 0 both are gone.
    int flags;
    const char* tag;
    const char* expected;
  } rows[] = {
      {&MsgRpc::PartnerExited, 3, nullptr, "Error error:\n\tPartner exited unexpectedly.\n"},
      {&MsgRpc::BufferTooBig, 3, nullptr, "Error error:\n\tRpc buffer too big to send!\n"},
      {&MsgRpc::PartnerExited, 0, nullptr, "Partner exited unexpectedly.\n"},
      {&MsgRpc::PartnerExited, 3, "trust", "trust error:\n\tPartner exited unexpectedly.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    MessageLog::Reset();
    if (row.tag) MessageLog::SetTag(row.tag);
    Error e;
    e.Set(*row.id);
    // Built anew for each row, so each comparison sees one report only.
    CapturedFd err(STDERR_FILENO);
    MessageLog::Report(&e, row.flags);
    EXPECT_EQ(err.Text(), row.expected);
  }
}

TEST_F(MessageLogTest, WarningHeaderAndTwoMessagesNewestFirst) {
  static const ErrorId kWarn = {0x20000001, "disk nearly full"};
  Error e;
  e.Set(MsgSupport::NoParm).AddTextArg("func");
  e.Set(kWarn);
  HookCalls hook;
  MessageLog::SetHook(&HookCalls::Record, &hook);
  CapturedFd err(STDERR_FILENO);
  MessageLog::Report(&e, MessageLog::kHeader | MessageLog::kHook);
  // Severity follows the worst message: NoParm is fatal, so the header says "error".
  EXPECT_EQ(err.Text(), "Error error:\n\tdisk nearly full\n\tRequired parameter 'func' not set!\n");
  EXPECT_EQ(hook.count, 1);

  Error w;
  w.Set(kWarn);
  // Captures standard error a second time while err is still active. Its saved descriptor is
  // therefore err's file, and destruction in reverse order unwinds first to that file and then to
  // the real standard error.
  CapturedFd err2(STDERR_FILENO);
  MessageLog::Report(&w, MessageLog::kHeader);
  EXPECT_EQ(err2.Text(), "Error warning:\n\tdisk nearly full\n");
  EXPECT_EQ(hook.count, 1) << "the hook runs only when flag 2 asks for it";
}

TEST_F(MessageLogTest, StandardOutputModeAddsStandardErrorForTheConsole) {
  MessageLog::SetOutputMode(MessageLog::kStdout);
  Error e;
  e.Set(MsgRpc::PartnerExited);
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  MessageLog::Report(&e, MessageLog::kHeader);
  EXPECT_EQ(out.Text(), "Error error:\n\tPartner exited unexpectedly.\n");
  EXPECT_EQ(err.Text(), "");
  // Neither descriptor is a terminal here, so the console copy goes to standard error as well.
  MessageLog::Report(&e, MessageLog::kConsole);
  EXPECT_EQ(err.Text(), "Partner exited unexpectedly.\n");
}

// The header line is left out in this mode: the tag travels as the source and the severity as the
// type. kHeader still indents the text by a tab. Only a fatal Error is typed as an error, so
// kFailed comes out as a warning.
TEST_F(MessageLogTest, EventLogModeWritesOneEntryTypedBySeverity) {
  static const ErrorId kWarn = {0x20000001, "disk nearly full"};
  static const ErrorId kFailed = {0x30000002, "it failed"};
  struct Row {
    const ErrorId* id;
    EventType type;
    const char* text;
  } rows[] = {
      {&MsgRpc::BufferTooBig, EventType::kError, "\tRpc buffer too big to send!\n"},
      {&kFailed, EventType::kWarning, "\tit failed\n"},
      {&kWarn, EventType::kWarning, "\tdisk nearly full\n"},
  };
  MessageLog::SetOutputMode(MessageLog::kEventLog);
  MessageLog::SetTag("trust");
  HookCalls hook;
  MessageLog::SetHook(&HookCalls::Record, &hook);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The console report at the end of the loop body adds an entry of its own, which would spoil
    // the next row's count.
    events_.Clear();
    Error e;
    e.Set(*row.id);
    CapturedFd err(STDERR_FILENO);
    MessageLog::Report(&e, MessageLog::kHeader | MessageLog::kHook);
    ASSERT_EQ(events_.Entries().size(), 1u);
    EXPECT_EQ(events_.Entries()[0].source, "trust");
    EXPECT_EQ(events_.Entries()[0].type, row.type);
    EXPECT_EQ(events_.Entries()[0].text, row.text);
    EXPECT_EQ(err.Text(), "");
    MessageLog::Report(&e, MessageLog::kConsole);
    // This report has no kHeader and so no tab; substr(1) drops it from the expected text, turning
    // "\tit failed\n" into "it failed\n".
    EXPECT_EQ(err.Text(), std::string(row.text).substr(1));
  }
  EXPECT_EQ(hook.count, 0) << "the event log takes the report instead of the hook";
}

TEST_F(MessageLogTest, LogFileTakesTheTextInsteadOfStandardError) {
  std::string path = TempPath("messagelog-file.log");
  // The name is fixed and the log appends, so a file left by an earlier run would show up in front
  // of the two reports.
  unlink(path.c_str());
  MessageLog::SetLogFile(path.c_str(), true);
  Error e;
  e.Set(MsgRpc::PartnerExited);
  CapturedFd err(STDERR_FILENO);
  MessageLog::Report(&e, MessageLog::kHeader);
  MessageLog::Report(&e, MessageLog::kHeader);
  EXPECT_EQ(ReadFile(path),
            "Error error:\n\tPartner exited unexpectedly.\n"
            "Error error:\n\tPartner exited unexpectedly.\n");
  EXPECT_EQ(err.Text(), "");
  MessageLog::WriteText("to both\n", true);
  EXPECT_EQ(err.Text(), "to both\n");
  EXPECT_TRUE(events_.Entries().empty());
  unlink(path.c_str());
}

// Where one text goes, by output mode, log file and console flag. The event log takes it as an
// information entry; a log file replaces the standard handles unless the console is asked for; an
// unknown mode writes only to the log file and, for the console, to standard error.
TEST_F(MessageLogTest, WriteTextRoutesByModeLogFileAndConsole) {
  // The event-log mode is tested before the log file, so the row with both expects an empty file.
  // With kStderr, a log file and the console, the text goes to the file and then on to standard
  // error. Mode 0 without either stops before any write.
  struct Row {
    int mode;
    bool logFile;
    bool console;
    const char* out;
    const char* err;
    const char* file;
    bool event;
  } rows[] = {
      {MessageLog::kStderr, false, false, "", "t\n", "", false},
      {MessageLog::kStderr, false, true, "", "t\n", "", false},
      {MessageLog::kStdout, false, false, "t\n", "", "", false},
      {MessageLog::kStdout, false, true, "t\n", "t\n", "", false},
      {MessageLog::kEventLog, false, false, "", "", "", true},
      {MessageLog::kEventLog, false, true, "", "t\n", "", true},
      {MessageLog::kEventLog, true, false, "", "", "", true},
      {MessageLog::kStderr, true, false, "", "", "t\n", false},
      {MessageLog::kStderr, true, true, "", "t\n", "t\n", false},
      {MessageLog::kStdout, true, true, "t\n", "t\n", "t\n", false},
      {0, false, false, "", "", "", false},
      {0, false, true, "", "t\n", "", false},
      {0, true, false, "", "", "t\n", false},
  };
  std::string path = TempPath("messagelog-route.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + (row.logFile ? " file" : "") +
                 (row.console ? " console" : ""));
    MessageLog::Reset();
    events_.Clear();
    // Without this, the "t\n" of an earlier row would still be there, and the next row with a log
    // file would read "t\nt\n".
    unlink(path.c_str());
    MessageLog::SetOutputMode(row.mode);
    if (row.logFile) MessageLog::SetLogFile(path.c_str(), false);
    {
      CapturedFd out(STDOUT_FILENO);
      CapturedFd err(STDERR_FILENO);
      MessageLog::WriteText("t\n", row.console);
      EXPECT_EQ(out.Text(), row.out);
      EXPECT_EQ(err.Text(), row.err);
    }
    EXPECT_EQ(ReadFile(path), row.file);
    auto entries = events_.Entries();
    // Fatal to the test on a mismatch, because entries[0] is read below.
    ASSERT_EQ(entries.size(), row.event ? 1u : 0u);
    if (row.event) {
      EXPECT_EQ(entries[0].type, EventType::kInformation);
      EXPECT_EQ(entries[0].text, "t\n");
    }
  }
  unlink(path.c_str());
}

TEST_F(MessageLogTest, LogFileFailureGoesToTheEventLogWithTheText) {
  // Opening creates a missing file but not a missing directory, so the open fails.
  std::string path = TempPath("no-such-dir/messagelog.log");
  MessageLog::SetLogFile(path.c_str(), false);
  CapturedFd err(STDERR_FILENO);
  MessageLog::WriteText("lost line\n", false);
  EXPECT_EQ(err.Text(), "");
  auto entries = events_.Entries();
  // The lost text comes first and the reason second, as two separate entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "Error");
  EXPECT_EQ(entries[0].type, EventType::kInformation);
  EXPECT_EQ(entries[0].text, "lost line\n");
  EXPECT_EQ(entries[1].type, EventType::kWarning) << "an open failure is not fatal";
  // Only the part up to the path is compared; the system's wording of the error follows it.
  EXPECT_NE(entries[1].text.find("open for write: " + path + ": "), std::string::npos)
      << entries[1].text;
}

TEST_F(MessageLogTest, ClosedStandardErrorBecomesAnInformationEvent) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  close(STDERR_FILENO);
  MessageLog::WriteStd("nowhere to go\n", true);
  // Put back before the checks. Nothing may open a descriptor between the close and this line,
  // since it would be given the free number 2 and the log would find standard error open.
  dup2(saved, STDERR_FILENO);
  close(saved);
  auto entries = events_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, EventType::kInformation);
  EXPECT_EQ(entries[0].text, "nowhere to go\n");
}

// An empty tag puts the output mode, the tag, the log file and its lock back; the report hook is
// not one of them and keeps working.
TEST_F(MessageLogTest, EmptyTagPutsEveryDefaultBackButTheHook) {
  std::string path = TempPath("messagelog-reset.log");
  HookCalls hook;
  MessageLog::SetHook(&HookCalls::Record, &hook);
  MessageLog::SetOutputMode(MessageLog::kEventLog);
  MessageLog::SetLogFile(path.c_str(), true);
  // This only stores the empty tag. The defaults return when the next operation takes its
  // snapshot, here the OutputMode() call below.
  MessageLog::SetTag("");
  EXPECT_EQ(MessageLog::OutputMode(), MessageLog::kStderr);
  EXPECT_EQ(MessageLog::Tag(), "Error");
  Error e;
  e.Set(MsgRpc::PartnerExited);
  CapturedFd err(STDERR_FILENO);
  MessageLog::Report(&e, MessageLog::kHeader | MessageLog::kHook);
  EXPECT_EQ(err.Text(), "Error error:\n\tPartner exited unexpectedly.\n");
  EXPECT_TRUE(events_.Entries().empty());
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the log file was forgotten";
  EXPECT_EQ(hook.count, 1) << "the hook was forgotten";
  // Reset, unlike an empty tag, forgets the hook too.
  MessageLog::Reset();
  CapturedFd err2(STDERR_FILENO);
  MessageLog::Report(&e, MessageLog::kHeader | MessageLog::kHook);
  EXPECT_EQ(hook.count, 1);
}

TEST_F(MessageLogTest, AbortBelowWarningReturns) {
  static const ErrorId kInfo = {0x10000003, "just saying"};
  Error e;
  e.Set(kInfo);
  CapturedFd err(STDERR_FILENO);
  // Reaching the next line is itself part of the check, as Abort would otherwise end the test
  // process.
  MessageLog::Abort(&e);
  MessageLog::Abort(nullptr);
  EXPECT_EQ(err.Text(), "");
}

TEST_F(MessageLogTest, AbortReportsAndEndsTheProcessWithMinusOne) {
  // Runs the child by starting the test program afresh instead of continuing from a bare fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exit status keeps only its low eight bits, so -1 is seen as 255. The pattern is anchored at
  // both ends: although Abort asks for the console too, standard error mode writes the report just
  // once.
  EXPECT_EXIT(
      {
        AssertionError().Set(MsgRpc::BufferTooBig);
        MessageLog::Abort(&AssertionError());
      },
      ::testing::ExitedWithCode(255), "^Error error:\n\tRpc buffer too big to send!\n$");
}

}  // namespace
