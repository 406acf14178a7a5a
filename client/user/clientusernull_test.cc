// The null user: silent output, errors copied into the caller's Error.
#include "client/user/clientusernull.h"

#include <gtest/gtest.h>

#include "client/testing/console_capture.h"
#include "support/error.h"

namespace {

using client::testing::ConsoleCapture;

// Hands ClientUserNULL errors and output directly and checks two things: what reached the console
// and what the caller's Error holds afterwards. The output checks capture the console around the
// calls and end the capture with Finish before reading it. The ids cover an error, a warning with
// one argument and an informational message.
const ErrorId kFirst = {0x30000000 | (9 << 10) | 11, "first failure"};
const ErrorId kSecond = {0x21000000 | (9 << 10) | 12, "second %what%"};
const ErrorId kInfo = {0x10000000 | (9 << 10) | 13, "just info"};

TEST(ClientUserNULLTest, KeepsOnlyTheLastReportedError) {
  Error caller;
  ClientUserNULL user(&caller);
  ConsoleCapture cap;
  {
    Error first;
    first.Set(kFirst);
    user.HandleError(&first);
  }
  {
    // Reported through Message, the way a command's messages arrive; the original goes away
    // before the caller reads its copy.
    Error second;
    second.Set(kSecond).AddTextArg("warning");
    user.Message(&second);
  }
  // Information sent through Message must not replace the warning, so the checks below still find
  // kSecond and a count of 1.
  Error info;
  info.Set(kInfo);
  user.Message(&info);
  user.OutputInfo('1', "info");
  user.OutputText("text", 4);
  user.OutputError("error");
  cap.Finish();

  EXPECT_EQ(cap.Out(), "");
  EXPECT_EQ(cap.Err(), "");
  EXPECT_EQ(caller.GetErrorCount(), 1);
  EXPECT_TRUE(caller.CheckId(kSecond));
  EXPECT_FALSE(caller.CheckIds(kFirst));
  EXPECT_TRUE(caller.IsWarning());
  // The argument is still filled in although the Error that carried it has gone out of scope.
  EXPECT_STREQ(caller.FmtText().Text(), "second warning");
}

TEST(ClientUserNULLTest, WithoutCallerErrorSwallowsEverything) {
  ClientUserNULL user;
  Error e;
  e.Set(kFirst);
  ConsoleCapture cap;
  user.HandleError(&e);
  user.Message(&e);
  user.OutputInfo('0', "info");
  user.OutputText("text", 4);
  cap.Finish();
  EXPECT_EQ(cap.Out(), "");
  EXPECT_EQ(cap.Err(), "");
}

// Without the identity check in HandleError, the caller's Error would be copied onto itself.
TEST(ClientUserNULLTest, ReportingTheCallerErrorItselfKeepsIt) {
  Error caller;
  caller.Set(kFirst);
  ClientUserNULL user(&caller);
  user.HandleError(&caller);
  EXPECT_TRUE(caller.CheckId(kFirst));
  EXPECT_STREQ(caller.FmtText().Text(), "first failure");
}

TEST(ClientUserNULLTest, BinaryOutputStillReachesStandardOutput) {
  ClientUserNULL user;
  ConsoleCapture cap;
  user.OutputBinary("bytes", 5);
  cap.Finish();
  EXPECT_EQ(cap.Out(), "bytes");
}

}  // namespace
