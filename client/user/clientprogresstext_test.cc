// The console progress line: one at a time, the drawn values, the redraw and the two endings.
#include "client/user/clientprogresstext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/testing/console_capture.h"

namespace {

using client::testing::ConsoleCapture;

TEST(ClientProgressTextTest, OnlyOneLineShowsAtATime) {
  std::unique_ptr<ClientProgressText> first(ClientProgressText::Create());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ClientProgressText::Create(), nullptr);
  {
    ConsoleCapture cap;
    first->Done(kProgressDone);
  }
  // Done frees the line even though the first indicator still exists; deleting it later must not
  // take the line from the second.
  std::unique_ptr<ClientProgressText> second(ClientProgressText::Create());
  ASSERT_NE(second, nullptr);
  first.reset();
  EXPECT_TRUE(ClientProgressText::Showing());
  EXPECT_EQ(ClientProgressText::Create(), nullptr);
  // An indicator deleted without Done frees the line too.
  second.reset();
  EXPECT_FALSE(ClientProgressText::Showing());
  std::unique_ptr<ClientProgressText> third(ClientProgressText::Create());
  EXPECT_NE(third, nullptr);
}

TEST(ClientProgressTextTest, DrawsValueAndSpinner) {
  struct Row {
    const char* name;
    int total;
    int units;
    int positions[2];
    const char* expected;
  };
  const Row rows[] = {
      {"percentage", 200, 1, {50, 199}, "sync 25% |\b\b\b\b\b99% /"},
      {"count without total", 0, 2, {7, 1234}, "sync 7 |\b\b\b1234 /"},
      {"spinner only", 0, 0, {7, 1234}, "sync  |\b\b /"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ClientProgressText> p(ClientProgressText::Create());
    ASSERT_NE(p, nullptr);
    ConsoleCapture cap;
    p->SetDescription(StrPtr("sync"), row.units);
    p->SetTotal(row.total);
    p->Update(row.positions[0]);
    p->Update(row.positions[1]);
    cap.Finish();
    EXPECT_EQ(cap.Out(), row.expected);
  }
}

TEST(ClientProgressTextTest, RedrawsTheWholeLineEveryFortiethUpdate) {
  std::unique_ptr<ClientProgressText> p(ClientProgressText::Create());
  ASSERT_NE(p, nullptr);
  ConsoleCapture cap;
  p->SetDescription(StrPtr("get"), 0);
  for (int i = 0; i < 41; ++i) p->Update(i);
  cap.Finish();
  // Forty spinner steps drawn over each other, then the line from its start and the first step.
  std::string expected = "get  |";
  for (int i = 1; i < 40; ++i) expected += std::string("\b\b ") + "|/-\\"[i % 4];
  expected += "\rget  |";
  EXPECT_EQ(cap.Out(), expected);
}

TEST(ClientProgressTextTest, EndsWithFinishingOrFailed) {
  struct Row {
    int status;
    bool updated;
    const char* expected;
  };
  const Row rows[] = {
      {kProgressDone, true, "x 50% |\bfinishing\n"},
      {0, false, "x finishing\n"},
      {kProgressFailed, true, "x 50% |\bfailed!\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    std::unique_ptr<ClientProgressText> p(ClientProgressText::Create());
    ASSERT_NE(p, nullptr);
    ConsoleCapture cap;
    p->SetDescription(StrPtr("x"), 1);
    p->SetTotal(2);
    if (row.updated) p->Update(1);
    p->Done(row.status);
    // Nothing is drawn once the line has ended.
    p->Update(2);
    cap.Finish();
    EXPECT_EQ(cap.Out(), row.expected);
    EXPECT_FALSE(ClientProgressText::Showing());
  }
}

}  // namespace
