// Tests of the version banner and the identification texts.
#include "support/banner.h"

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <regex>
#include <string>

#include "platform/platform.h"

namespace {

// Checks the banner by exact text from its third line on, and its first two lines only loosely, so
// their wording may change. Lines cuts off the leading lines for that comparison. The other tests
// cover how the ident and date enter the last line, how an ident is put together, and the form of
// the build date. Output buffers in two of the tests start with old text to show that it is
// replaced.
std::string Lines(int from, const std::string& text) {
  // The text from line `from` (0-based) on.
  size_t pos = 0;
  // Each round moves pos just past one line feed: with "a\nb\nc" and from 2 it goes 0, 2, 4 and
  // leaves "c". Running out of lines ends the loop and gives an empty text.
  for (int i = 0; i < from && pos != std::string::npos; ++i) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  return pos == std::string::npos ? "" : text.substr(pos);
}

TEST(VersionBannerTest, ModeDecidesTheBuildLines) {
  const std::string common =
      "This product includes software developed by the OpenSSL Project\n"
      "for use in the OpenSSL Toolkit (https://www.openssl.org/)\n"
      "Version of OpenSSL Libraries: " +
      std::string(OPENSSL_VERSION_TEXT) +
      "\n"
      "See 'z7 help [ -l ] legal' for additional license information on\n"
      "these licenses and others.\n";
  // The ident given below without its "@(#)", then the date in brackets.
  const std::string rev = "Rev. Z7PYTHON/LINUXX64/2025.1/77 (2025.1/1000 API) (2025/03/04).\n";
  struct Case {
    int mode;
    std::string tail;
  };
  // Modes 1, 3 and -1 expect no build lines, so values outside 0 and 2 are accepted and add
  // nothing.
  const Case cases[] = {
      {0, "Extensions/scripting support built-in.\nParallel sync threading built-in.\n" + rev},
      {1, rev},
      {2, "Using no memory manager.\n" + rev},
      {3, rev},
      {-1, rev},
  };
  VersionIdent id{"@(#)Z7PYTHON/LINUXX64/2025.1/77 (2025.1/1000 API)", "2025/03/04"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    StrBuf out("stale text that must go\n");
    WriteVersionBanner(id, &out, c.mode);
    std::string text = out.ToString();
    EXPECT_EQ(Lines(2, text), common + c.tail);
    // The first two lines are the product line (ending with a full stop) and the rights notice.
    std::string first = text.substr(0, text.find('\n'));
    // Checked ahead of back(), which needs a text that is not empty.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '.');
    EXPECT_NE(text.find("Copyright"), std::string::npos);
    EXPECT_EQ(text.find("stale"), std::string::npos);
  }
}

TEST(VersionBannerTest, IdentLosesItsFirstFourCharactersWhateverTheyAre) {
  struct Case {
    const char* ident;
    const char* date;
    const char* lastLine;
  };
  // "abcdXYZ" shows that four characters go whatever they are. "@(#)" is used up exactly and "@("
  // is too short; both leave nothing between the two blanks after "Rev.". Null pointers count as
  // empty texts.
  const Case cases[] = {
      {"@(#)X/Y", "2024/12/31", "Rev. X/Y (2024/12/31).\n"},
      {"abcdXYZ", "d", "Rev. XYZ (d).\n"},
      {"@(#)", "", "Rev.  ().\n"},
      {"@(", "2024/01/01", "Rev.  (2024/01/01).\n"},
      {nullptr, nullptr, "Rev.  ().\n"},
  };
  for (const Case& c : cases) {
    // A null ident must not reach the trace as a C string, so a label takes its place.
    SCOPED_TRACE(c.ident ? c.ident : "(null)");
    StrBuf out;
    WriteVersionBanner(VersionIdent{c.ident, c.date}, &out, 1);
    std::string text = out.ToString();
    // The search starts at size - 2 to pass over the final line feed and find the one before it;
    // adding 1 gives the start of the last line.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last, c.lastLine);
  }
}

TEST(VersionIdentTextTest, CarriesProgramPlatformAndLibraryRelease) {
  StrBuf ident("old");
  MakeVersionIdent("Z7PYTHON", "2025.1", "77", &ident);
  // The expectation uses the same constants as the code, so it holds on any platform and after a
  // release change.
  EXPECT_EQ(ident.ToString(), std::string("@(#)Z7PYTHON/") + platform::kPlatformTag +
                                  "/2025.1/77 (" + kLibraryRelease + "/" + kLibraryChange +
                                  " API)");
}

TEST(VersionIdentTextTest, BuildDateIsAValidYearMonthDay) {
  // The match results point into this string, so it must be a named variable that outlives them.
  std::string date = BuildDate();
  std::smatch m;
  // An ASSERT, because the groups read below are filled only by a match. The two-digit day also
  // rules out a blank left in front of a one-digit day.
  ASSERT_TRUE(std::regex_match(date, m, std::regex(R"((\d{4})/(\d{2})/(\d{2}))"))) << date;
  EXPECT_GE(std::stoi(m[1].str()), 2024);
  EXPECT_GE(std::stoi(m[2].str()), 1);
  EXPECT_LE(std::stoi(m[2].str()), 12);
  EXPECT_GE(std::stoi(m[3].str()), 1);
  EXPECT_LE(std::stoi(m[3].str()), 31);
}

}  // namespace
