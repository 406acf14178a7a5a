// Code pages from the locale's codeset and the hook tests use to replace them.
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The tests cover code-page lookup at three levels: codeset names alone, the locale chosen through
// LC_ALL, and the hook that overrides both. Tests that depend on the locale set LC_ALL through a
// scoped object, which puts the earlier value back when the scope ends. The environment and the
// hook are process-wide, so a test that changes either must restore it for the tests that follow.
TEST(CodePageTest, CodesetNamesMapToCodePages) {
  struct Row {
    const char* codeset;
    int codePage;
  } rows[] = {
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"Utf_8", 65001},
      {"ISO-8859-1", 28591},
      {"ISO-8859-15", 28605},
      {"iso8859-2", 28592},
      {"ISO-8859-5", 28595},
      {"ISO-8859-7", 28597},
      {"KOI8-R", 20866},
      {"CP1251", 1251},
      {"CP1252", 1252},
      {"EUC-JP", 20932},
      {"SHIFT_JIS", 932},
      {"GBK", 936},
      {"GB2312", 936},
      {"BIG5", 950},
      {"EUC-KR", 949},
      {"ANSI_X3.4-1968", 20127},
      {"", 0},
      {"UTF-7", 0},
      {"ISO-8859-1 ", 0},
      {"A-VERY-LONG-CODESET-NAME-THAT-FITS-NOTHING-AT-ALL", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codeset);
    // The long name has 40 letters once its hyphens are dropped, more than the 31 the lookup's
    // buffer holds, so it yields 0. A trailing space is kept and spoils the match.
    EXPECT_EQ(platform::CodePageForCodeset(r.codeset), r.codePage);
  }
  EXPECT_EQ(platform::CodePageForCodeset(nullptr), 0);
}

// Sets LC_ALL for the lifetime of the object.
class ScopedLcAll {
 public:
  explicit ScopedLcAll(const char* value) {
    if (const char* old = std::getenv("LC_ALL")) saved_ = old;
    setenv("LC_ALL", value, 1);
  }
  ~ScopedLcAll() {
    if (saved_) {
      setenv("LC_ALL", saved_->c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }

 private:
  // Stays disengaged when LC_ALL was unset, so the destructor removes the variable instead of
  // leaving it set but empty.
  std::optional<std::string> saved_;
};

TEST(CodePageTest, AnsiCodePageFollowsTheEnvironmentsLocale) {
  {
    ScopedLcAll lc("C.UTF-8");
    EXPECT_EQ(platform::AnsiCodePage(), 65001);
  }
  {
    ScopedLcAll lc("C");
    EXPECT_EQ(platform::AnsiCodePage(), 20127);
  }
  {
    // A locale that is not installed falls back to the C locale's codeset.
    ScopedLcAll lc("xx_NOWHERE.NOCODESET");
    EXPECT_EQ(platform::AnsiCodePage(), 20127);
  }
}

TEST(CodePageTest, ConsoleCodePageNeedsATerminal) {
  ScopedLcAll lc("C.UTF-8");
  // The expected value depends on how the test is run, since standard input may or may not be a
  // terminal.
  EXPECT_EQ(platform::ConsoleCodePage(), isatty(STDIN_FILENO) ? 65001 : 0);
}

int Fake(bool console) { return console ? 437 : 1252; }

TEST(CodePageTest, HookReplacesBothAndIsRestored) {
  ScopedLcAll lc("C.UTF-8");
  platform::CodePageHook before = platform::SetCodePageHook(Fake);
  EXPECT_EQ(platform::ConsoleCodePage(), 437);
  EXPECT_EQ(platform::AnsiCodePage(), 1252);
  EXPECT_EQ(platform::SetCodePageHook(before), Fake);
  EXPECT_EQ(platform::AnsiCodePage(), 65001);
}

}  // namespace
