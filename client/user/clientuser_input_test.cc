// The console user's input: InputData, the four prompt forms and ErrorPause, with standard input
// fed from files and pipes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "client/api/clientuser.h"
#include "client/testing/console_capture.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"
#include "support/testing/scoped_tunable.h"

namespace {

using client::testing::ConsoleCapture;

const ErrorId kQuestion = {0x10000000 | (9 << 10) | 7, "Password for %user%: "};

TEST(ClientUserInputTest, InputDataReadsEverythingAcrossBlocks) {
  // A small block size makes the loop run many times over the same input.
  support::testing::ScopedTunable block("filesys.bufsize", 4096);
  std::string input;
  for (int i = 0; i < 3000; ++i) input += "line " + std::to_string(i) + "\n";
  input += std::string("\0tail", 5);
  struct Case {
    std::string input;
  } cases[] = {{""}, {"x"}, {std::string(4096, 'a')}, {input}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    ClientUser user;
    StrBuf out("stale");
    Error e;
    ConsoleCapture cap(c.input);
    user.InputData(&out, &e);
    cap.Finish();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(out.View(), c.input);
    EXPECT_EQ(out.Text()[out.Length()], '\0');
  }
}

// A signal that interrupts the read of standard input is not its end: the rest must still arrive.
std::atomic<int> gSignals{0};
void CountSignal(int) { ++gSignals; }

TEST(ClientUserInputTest, InputDataSurvivesInterruptedReads) {
  struct sigaction act {
  }, old{};
  act.sa_handler = CountSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  gSignals = 0;

  ClientUser user;
  StrBuf out;
  Error e;
  ConsoleCapture cap;
  int writeEnd = cap.UseInputPipe();
  pthread_t reader = pthread_self();
  std::thread feeder([&] {
    (void)!write(writeEnd, "first|", 6);
    // The reader has taken "first|" and waits for more; every signal lands in that wait.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(reader, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!write(writeEnd, "second", 6);
    close(writeEnd);
  });
  user.InputData(&out, &e);
  feeder.join();
  cap.Finish();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GT(gSignals.load(), 0);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(out.View(), "first|second");
}

TEST(ClientUserInputTest, ReadFailuresAreReportedNotTakenForTheEnd) {
  ClientUser user;
  StrBuf data("stale"), answer("stale");
  Error dataError, promptError;
  ConsoleCapture cap;
  close(STDIN_FILENO);  // every read now fails with EBADF
  user.InputData(&data, &dataError);
  user.Prompt(StrPtr("Q "), &answer, 0, &promptError);
  cap.Finish();
  EXPECT_TRUE(dataError.IsError());
  EXPECT_EQ(data.Length(), 0u);
  EXPECT_TRUE(promptError.IsError());
  EXPECT_FALSE(promptError.CheckId(MsgClientUser::EofReadingTerminal));
  EXPECT_EQ(answer.Length(), 0u);
}

TEST(ClientUserInputTest, PromptReadsOneLine) {
  const std::string longLine(2047, 'x');
  struct Case {
    const char* name;
    std::string input;
    int noOutput;
    std::string answer;
    std::string unread;  // what the next reader of standard input gets
    bool eof;
  } cases[] = {
      {"plain", "yes\nnext\n", 0, "yes", "next\n", false},
      {"cr lf", "yes\r\n", 0, "yes", "", false},
      {"only one of each", "yes\r\r\n", 0, "yes\r", "", false},
      {"lf before cr stays", "a\n\rb", 0, "a", "\rb", false},
      {"last line without newline", "abc", 0, "abc", "", false},
      {"empty line", "\nrest", 0, "", "rest", false},
      {"end of input", "", 0, "", "", true},
      {"no output", "y\n", 1, "y", "", false},
      {"2047 and newline", longLine + "\nrest", 0, longLine, "\nrest", false},
      {"2048", longLine + "yz\n", 0, longLine, "yz\n", false},
      {"2046 and newline", longLine.substr(1) + "\nrest", 0, longLine.substr(1), "rest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientUser user;
    StrBuf answer("stale");
    Error e;
    ConsoleCapture cap(c.input);
    user.Prompt(StrPtr("Question? "), &answer, 0, c.noOutput, &e);
    cap.Finish();
    EXPECT_EQ(answer.View(), c.answer);
    EXPECT_EQ(cap.UnreadInput(), c.unread);
    EXPECT_EQ(cap.Out(), c.noOutput ? "" : "Question? ");
    EXPECT_EQ(cap.Err(), "");
    if (c.eof) {
      EXPECT_TRUE(e.IsError());
      EXPECT_TRUE(e.CheckId(MsgClientUser::EofReadingTerminal));
    } else {
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    }
  }
}

// The shorter forms reach the full form (through the virtual call, so a host's override of the
// full form serves them all) with the arguments they stand for.
class FullFormUser : public ClientUser {
 public:
  using ClientUser::Prompt;
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput, Error*) override {
    seen = text.ToString() + "|" + std::to_string(noEcho) + "|" + std::to_string(noOutput);
    answer->Set("ok");
  }
  std::string seen;
};

TEST(ClientUserInputTest, PromptFormsReachTheFullForm) {
  Error question;
  question.Set(kQuestion).AddTextArg("bruno");
  struct Case {
    const char* name;
    std::function<void(ClientUser*, StrBuf*, Error*)> run;
    const char* seen;
  } cases[] = {
      {"text", [](ClientUser* u, StrBuf* a, Error* e) { u->Prompt(StrPtr("Q "), a, 1, e); },
       "Q |1|0"},
      {"error", [&](ClientUser* u, StrBuf* a, Error* e) { u->Prompt(&question, a, 0, e); },
       "Password for bruno: |0|0"},
      {"error no output",
       [&](ClientUser* u, StrBuf* a, Error* e) { u->Prompt(&question, a, 1, 1, e); },
       "Password for bruno: |1|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullFormUser user;
    StrBuf answer;
    Error e;
    c.run(&user, &answer, &e);
    EXPECT_EQ(user.seen, c.seen);
    EXPECT_EQ(answer.View(), "ok");
  }
}

TEST(ClientUserInputTest, NoEchoPromptOffATerminalEndsTheLine) {
  // Standard input is a file here, so the echo stays as it is; the line end the user's Enter
  // would have shown is still written.
  ClientUser user;
  StrBuf answer;
  Error e;
  ConsoleCapture cap("secret\n");
  user.Prompt(StrPtr("Password: "), &answer, 1, &e);
  cap.Finish();
  EXPECT_EQ(answer.View(), "secret");
  EXPECT_EQ(cap.Out(), "Password: \n");
  EXPECT_FALSE(e.Test());
}

class EditingUser : public ClientUser {
 public:
  using ClientUser::SetEditFile;
};

TEST(ClientUserInputTest, ErrorPauseShowsWaitsAndDropsTheEditFile) {
  platform::testing::TempDir dir;
  std::string edited = dir / "edited.txt";
  std::string bystander = dir / "bystander.txt";
  struct Case {
    const char* name;
    bool editFile;
    std::string input;
    bool eof;
  } cases[] = {
      {"with edit file", true, "\n", false},
      {"without edit file", false, "\n", false},
      {"end of input still drops", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(edited) << "x\n";
    std::ofstream(bystander) << "x\n";
    EditingUser user;
    if (c.editFile) user.SetEditFile(StrPtr(edited.c_str()));
    Error e;
    ConsoleCapture cap(c.input);
    user.ErrorPause("Something failed.\n", &e);
    cap.Finish();
    EXPECT_EQ(cap.Err(), "Something failed.\n");
    EXPECT_EQ(cap.Out(), "Hit return to continue...");
    struct stat st;
    EXPECT_EQ(stat(edited.c_str(), &st) == 0, !c.editFile);
    EXPECT_EQ(stat(bystander.c_str(), &st), 0);
    EXPECT_TRUE(user.EditFile().Empty());
    EXPECT_EQ(e.CheckId(MsgClientUser::EofReadingTerminal), c.eof);
  }
}

}  // namespace
