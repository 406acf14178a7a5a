// The character-set table, detection from the code pages, and the current character set per process
// and per thread.
#include "support/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/codepage.h"

namespace {

struct CharSetRow {
  int number;
  const char* name;
  bool unicode;
  int codePage;  // 0: none leads here
};

// The whole table as the protocol fixes it.
const CharSetRow kTable[] = {
    {0, "none", false, 0},
    {1, "utf8", true, 65001},
    {2, "iso8859-1", false, 28591},
    {3, "utf16-nobom", true, 0},
    {4, "shiftjis", false, 932},
    {5, "eucjp", false, 20932},
    {6, "winansi", false, 1252},
    {7, "winoem", false, 437},
    {8, "macosroman", false, 10000},
    {9, "iso8859-15", false, 28605},
    {10, "iso8859-5", false, 28595},
    {11, "koi8-r", false, 20866},
    {12, "cp1251", false, 1251},
    {13, "utf16le", true, 0},
    {14, "utf16be", true, 0},
    {15, "utf16le-bom", true, 1200},
    {16, "utf16be-bom", true, 1201},
    {17, "utf16", true, 0},
    {18, "utf8-bom", true, 0},
    {19, "utf32-nobom", true, 0},
    {20, "utf32le", true, 0},
    {21, "utf32be", true, 0},
    {22, "utf32le-bom", true, 12000},
    {23, "utf32be-bom", true, 12001},
    {24, "utf32", true, 0},
    {25, "utf8unchecked", true, 0},
    {26, "utf8unchecked-bom", true, 0},
    {27, "cp949", false, 949},
    {28, "cp936", false, 936},
    {29, "cp950", false, 950},
    {30, "cp850", false, 850},
    {31, "cp858", false, 858},
    {32, "cp1253", false, 1253},
    {33, "cp737", false, 0},
    {34, "iso8859-7", false, 28597},
    {35, "cp1250", false, 1250},
    {36, "cp852", false, 852},
    {37, "iso8859-2", false, 28592},
};

// Code pages a test's fake console and ANSI settings answer.
int g_console_cp = 0;
int g_ansi_cp = 0;
int FakeCodePage(bool console) { return console ? g_console_cp : g_ansi_cp; }

class CharSetCodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::SetCodePageHook(FakeCodePage); }
  void TearDown() override { platform::SetCodePageHook(previous_); }
  platform::CodePageHook previous_ = nullptr;
};

TEST(CharSetTableTest, NamesNumbersAndUnicodeFlags) {
  ASSERT_EQ(CharSetApi::CharSetCount(), 38);
  ASSERT_EQ(std::size(kTable), 38u);
  for (const CharSetRow& row : kTable) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(CharSetApi::Name(row.number), nullptr);
    EXPECT_STREQ(CharSetApi::Name(row.number), row.name);
    EXPECT_EQ(CharSetApi::Lookup(row.name), row.number);
    EXPECT_EQ(CharSetApi::IsUnicode(row.number), row.unicode);
  }
  for (int outside : {-1, 38, 39, -38, 1000}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(CharSetApi::Name(outside), nullptr);
    EXPECT_FALSE(CharSetApi::IsUnicode(outside));
  }
}

TEST(CharSetTableTest, LookupIsExactAndCaseSensitive) {
  const char* unknown[] = {"",      "UTF8",   "Utf8",       "utf-8", "utf8 ",
                           " utf8", "UTF-16", "iso-8859-1", "Auto",  "AUTO",
                           "auto ", "utf8\t", "cp1252",     "cp437", "latin1"};
  for (const char* name : unknown) {
    SCOPED_TRACE(std::string("'") + name + "'");
    EXPECT_EQ(CharSetApi::Lookup(name), -1);
  }
  EXPECT_EQ(CharSetApi::Lookup(nullptr), -1);
  // A name with an embedded NUL is compared only up to the NUL, like any C string.
  EXPECT_EQ(CharSetApi::Lookup(std::string("utf16\0le", 8).c_str()), 17);
}

TEST_F(CharSetCodePageTest, DiscoverMapsEveryTableCodePage) {
  g_ansi_cp = 0;
  for (const CharSetRow& row : kTable) {
    if (!row.codePage) continue;
    SCOPED_TRACE(row.codePage);
    g_console_cp = row.codePage;
    EXPECT_EQ(CharSetApi::Discover(), row.number);
    EXPECT_EQ(CharSetApi::Lookup("auto"), row.number);
  }
  // No automatic answer for 737, for UTF-16/32 without marks, or for anything else.
  for (int cp : {737, 12002, 20127, 54936, 65000, 874, -1}) {
    SCOPED_TRACE(cp);
    g_console_cp = cp;
    EXPECT_EQ(CharSetApi::Discover(), -1);
  }
}

TEST_F(CharSetCodePageTest, DiscoverPrefersTheConsoleAndFallsBackToAnsi) {
  struct Row {
    int console, ansi, expected;
  } rows[] = {
      {65001, 1252, 1},                   // the console wins
      {0, 1252, 6},                       // no console: ANSI
      {0, 28605, 9},    {737, 1252, -1},  // a console page without an entry is not replaced by ANSI
      {0, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.console) + "/" + std::to_string(r.ansi));
    g_console_cp = r.console;
    g_ansi_cp = r.ansi;
    EXPECT_EQ(CharSetApi::Lookup("auto"), r.expected);
  }
}

// Runs fn on a fresh thread and waits for it.
template <typename Fn>
void OnThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

TEST(CurrentCharSetTest, ProcessWideUnlessThePerThreadModeIsOn) {
  SetCurrentCharSet(0);
  EXPECT_EQ(GetCurrentCharSet(), 0);

  // Mode off: a write on one thread is the process-wide value everyone without the mode sees.
  OnThread([] { SetCurrentCharSet(6); });
  EXPECT_EQ(GetCurrentCharSet(), 6);
  OnThread([] { EXPECT_EQ(GetCurrentCharSet(), 6); });

  // Mode on: the thread starts from the process value and its writes stay its own.
  OnThread([] {
    UseThreadCharSet(true);
    EXPECT_EQ(GetCurrentCharSet(), 6);
    SetCurrentCharSet(17);
    EXPECT_EQ(GetCurrentCharSet(), 17);
  });
  EXPECT_EQ(GetCurrentCharSet(), 6);

  // Turning the mode off returns the thread to the process value; on again copies it afresh.
  OnThread([] {
    UseThreadCharSet(true);
    SetCurrentCharSet(28);
    UseThreadCharSet(false);
    EXPECT_EQ(GetCurrentCharSet(), 6);
    SetCurrentCharSet(9);  // mode off: the process value
    UseThreadCharSet(true);
    EXPECT_EQ(GetCurrentCharSet(), 9);
  });
  EXPECT_EQ(GetCurrentCharSet(), 9);

  // A new thread starts with the mode off whatever another thread did.
  OnThread([] { SetCurrentCharSet(1); });
  EXPECT_EQ(GetCurrentCharSet(), 1);
  SetCurrentCharSet(0);
}

TEST(CurrentCharSetTest, NumbersAreNotChecked) {
  SetCurrentCharSet(99);
  EXPECT_EQ(GetCurrentCharSet(), 99);
  SetCurrentCharSet(-5);
  EXPECT_EQ(GetCurrentCharSet(), -5);
  SetCurrentCharSet(0);
}

}  // namespace
