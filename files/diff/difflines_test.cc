// DiffToLines, the diff step of the script bindings' client users: the lines it hands back for text
// and for other files, each failure carried in the Error, and no temporary file left on any path.
#include "files/diff/difflines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/testing/settings_test_util.h"

namespace {

using files::testing::WriteFile;

// Whether dir holds nothing; what it holds is named for the failure message.
::testing::AssertionResult Empty(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  if (names.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "left in " << dir << ":";
  for (const std::string& n : names) failure << " " << n;
  return failure;
}

std::unique_ptr<FileSys> FileOf(const std::string& path, FileSysType type) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

std::vector<std::string> Texts(const std::vector<StrBuf>& lines) {
  std::vector<std::string> out;
  for (const StrBuf& l : lines) out.emplace_back(l.Text(), l.Length());
  return out;
}

// The temporary files go to a directory of the test's own (TEMP), which must be empty afterwards.
class DiffToLinesTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    ASSERT_FALSE(inputs_.path().empty());
    ASSERT_FALSE(temp_.path().empty());
    env_.emplace("TEMP", temp_.path());
  }
  void TearDown() override {
    EXPECT_TRUE(Empty(temp_.path()));
    env_.reset();
    IsolatedSettingsTest::TearDown();
  }

  std::string Input(const std::string& name, const std::string& content) {
    WriteFile(inputs_ / name, content);
    return inputs_ / name;
  }

  platform::testing::TempDir inputs_;
  platform::testing::TempDir temp_;
  std::optional<platform::testing::ScopedEnv> env_;
};

TEST_F(DiffToLinesTest, TextFilesGiveTheDiffLinesWithoutLineEnds) {
  struct Row {
    const char* name;
    std::string left, right;
    const char* flags;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"normal", "a\nb\nc\n", "a\nB\nc\n", "", {"2c2", "< b", "---", "> B"}},
      {"added at the end", "a\n", "a\nb\n", "", {"1a2", "> b"}},
      {"unified", "a\nb\nc\n", "a\nB\nc\n", "u", {"@@ -1,3 +1,3 @@", " a", "-b", "+B", " c"}},
      {"same text", "a\nb\n", "a\nb\n", "u", {}},
      {"summary",
       "a\nb\nc\n",
       "a\nB\nc\nd\n",
       "s",
       {"add 1 chunks 1 lines", "deleted 0 chunks 0 lines", "changed 1 chunks 1 / 1 lines"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto left = FileOf(Input("left", r.left), TYPE_TEXT);
    auto right = FileOf(Input("right", r.right), TYPE_TEXT);
    std::vector<StrBuf> lines;
    Error e;
    DiffToLines(left.get(), right.get(), r.flags, &lines, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Texts(lines), r.want);
    EXPECT_TRUE(Empty(temp_.path()));
  }
}

// Files that are not both text are compared, never diffed: one line when they differ, none when
// they do not.
TEST_F(DiffToLinesTest, OtherFilesGiveOneLineWhenTheyDiffer) {
  struct Row {
    const char* name;
    FileSysType leftType, rightType;
    std::string left, right;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"binary, differ", TYPE_BINARY, TYPE_BINARY, "ab", "ac", {kFilesDifferLine}},
      {"binary, same", TYPE_BINARY, TYPE_BINARY, "a\nb\n", "a\nb\n", {}},
      {"text against binary", TYPE_TEXT, TYPE_BINARY, "a\nb\n", "a\nc\n", {kFilesDifferLine}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto left = FileOf(Input("left", r.left), r.leftType);
    auto right = FileOf(Input("right", r.right), r.rightType);
    std::vector<StrBuf> lines;
    Error e;
    DiffToLines(left.get(), right.get(), "u", &lines, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Texts(lines), r.want);
  }
}

// Each failure reaches the caller in e, with no lines and, checked at TearDown, no file left.
TEST_F(DiffToLinesTest, FailuresStayInTheErrorAndLeaveNothing) {
  const std::string present = Input("present", "a\n");
  const std::string missing = inputs_ / "missing";
  struct Row {
    const char* name;
    std::string left, right;
    bool tempDirMissing;
    const char* wantInMessage;
  };
  const Row rows[] = {
      {"left missing", missing, present, false, "missing"},
      {"right missing", present, missing, false, "missing"},
      {"temporary directory missing", present, present, true, "write"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<platform::testing::ScopedEnv> temp;
    if (r.tempDirMissing) temp.emplace("TEMP", temp_ / "gone");
    auto left = FileOf(r.left, TYPE_TEXT);
    auto right = FileOf(r.right, TYPE_TEXT);
    std::vector<StrBuf> lines;
    Error e;
    DiffToLines(left.get(), right.get(), "", &lines, &e);
    ASSERT_TRUE(e.Test());
    StrBuf message;
    e.Fmt(&message);
    EXPECT_NE(std::string(message.Text()).find(r.wantInMessage), std::string::npos)
        << message.Text();
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(Empty(temp_.path()));
  }
}

}  // namespace
