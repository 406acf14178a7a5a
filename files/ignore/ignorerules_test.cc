// Ignore rules on a small tree with ignore files at several levels: negations, directory rules, the
// defaults, the reported deciding file and line, the cache, and reuse of the rule list between
// directories agreeing with a fresh build for every question.
#include "files/ignore/ignorerules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/map/mapentrytable.h"

namespace {

class IgnoreTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/z7ignoreXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Write(".z7ignore",
          "# comment\n"
          "*.o\n"
          "!keep.o\n"
          "build/\n"
          "\\#x\n"
          "/anchored.txt\n"
          "a...b\n");
    Write("sub/.z7ignore", "  *.log  \r\n!important.log\n");
    std::filesystem::create_directories(root_ + "/sub/deep");
    Write("ab/.z7ignore", "*.tmp\n");
    std::filesystem::create_directories(root_ + "/abc/x");
    Write("global.ignore", "secret\n/rooted\n");
    setting_ = ".z7ignore;" + root_ + "/global.ignore";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& relative, const std::string& content) {
    const std::string path = root_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string root_;
  std::string setting_;
};

struct Question {
  const char* path;  // below the tree's root
  bool directory;
  bool ignored;
  const char* line;  // "file:line:rule" with "@" for the root; null when nothing decided
};

const Question kQuestions[] = {
    {"x.o", false, true, "@/.z7ignore:2:*.o"},
    {"keep.o", false, false, "@/.z7ignore:3:!keep.o"},
    {"sub/deep/y.o", false, true, "@/.z7ignore:2:*.o"},
    {"sub/a.log", false, true, "@/sub/.z7ignore:1:*.log"},
    {"sub/deep/a.log", false, true, "@/sub/.z7ignore:1:*.log"},
    {"sub/important.log", false, false, "@/sub/.z7ignore:2:!important.log"},
    {"a.log", false, false, nullptr},
    {"build", true, true, "@/.z7ignore:4:build/"},
    {"sub/build/f.c", false, true, "@/.z7ignore:4:build/"},
    {"sub/build", false, false, nullptr},
    {"#x", false, true, "@/.z7ignore:5:#x"},
    {"anchored.txt", false, true, "@/.z7ignore:6:/anchored.txt"},
    {"sub/anchored.txt", false, false, nullptr},
    {"aXb", false, false, nullptr},
    // A negated rule keeps every directory it could re-include something below.
    {"x.o", true, false, "@/.z7ignore:3:!keep.o"},
    {"x.o/y", false, true, "@/.z7ignore:2:*.o"},
    {"x.o/keep.o", false, false, "@/.z7ignore:3:!keep.o"},
    {".z7root", false, true, "- defaults:1:**/.z7root"},
    {"sub/deep/.z7root/f", false, true, "- defaults:1:**/.z7root"},
    // A file named by a full path: unanchored rules at any depth, anchored ones never.
    {"sub/secret", false, true, "@/global.ignore:1:secret"},
    {"rooted", false, false, nullptr},
    {"ab/g.tmp", false, true, "@/ab/.z7ignore:1:*.tmp"},
    {"abc/x/g.tmp", false, false, nullptr},
};

std::string Expect(const char* line, const std::string& root) {
  std::string s = line ? line : "";
  const size_t at = s.find('@');
  if (at != std::string::npos) s.replace(at, 1, root);
  return s;
}

TEST_F(IgnoreTreeTest, DecidesEachQuestionWithItsFileAndLine) {
  for (const Question& q : kQuestions) {
    SCOPED_TRACE(std::string(q.path) + (q.directory ? " (dir)" : ""));
    IgnoreRules rules;
    StrBuf line;
    const std::string path = root_ + "/" + q.path;
    const bool ignored = q.directory
                             ? rules.RejectDir(path.c_str(), setting_.c_str(), nullptr, &line)
                             : rules.RejectFile(path.c_str(), setting_.c_str(), nullptr, &line);
    EXPECT_EQ(ignored, q.ignored);
    EXPECT_EQ(line.ToString(), Expect(q.line, root_));
  }
}

// One IgnoreRules asked in changing directories (same, higher, lower, sideways, and a sibling whose
// name begins like the last directory) reuses its list where it may; every answer must equal a
// fresh object's.
TEST_F(IgnoreTreeTest, ReusedListAgreesWithFreshBuilds) {
  const char* order[] = {"abc/x/g.tmp",
                         "ab/g.tmp",
                         "sub/deep/a.log",
                         "sub/a.log",
                         "x.o",
                         "sub/deep/y.o",
                         "keep.o",
                         "sub/important.log",
                         "abc/x/g.tmp",
                         "ab/g.tmp",
                         "sub/deep/a.log",
                         "a.log",
                         "ab/x.o",
                         "sub/build/f.c",
                         "#x",
                         "sub/secret"};
  IgnoreRules shared;
  for (int round = 0; round < 2; ++round) {
    for (const char* relative : order) {
      SCOPED_TRACE(relative);
      const std::string path = root_ + "/" + relative;
      StrBuf sharedLine, freshLine;
      IgnoreRules fresh;
      const bool a = shared.RejectFile(path.c_str(), setting_.c_str(), nullptr, &sharedLine);
      const bool b = fresh.RejectFile(path.c_str(), setting_.c_str(), nullptr, &freshLine);
      EXPECT_EQ(a, b);
      EXPECT_EQ(sharedLine.ToString(), freshLine.ToString());
    }
  }
}

// The same in a random order over every question, files and directories alike.
TEST_F(IgnoreTreeTest, ReusedListAgreesInRandomOrder) {
  for (unsigned seed : {5u, 6u, 7u}) {
    std::mt19937 rng(seed);
    IgnoreRules shared;
    const int n = static_cast<int>(sizeof kQuestions / sizeof kQuestions[0]);
    for (int i = 0; i < 300; ++i) {
      const Question& q = kQuestions[rng() % n];
      SCOPED_TRACE(std::string(q.path) + (q.directory ? " (dir)" : ""));
      const std::string path = root_ + "/" + q.path;
      StrBuf sharedLine;
      const bool a = q.directory
                         ? shared.RejectDir(path.c_str(), setting_.c_str(), nullptr, &sharedLine)
                         : shared.RejectFile(path.c_str(), setting_.c_str(), nullptr, &sharedLine);
      EXPECT_EQ(a, q.ignored);
      EXPECT_EQ(sharedLine.ToString(), Expect(q.line, root_));
    }
  }
}

// The deciding rule found the plain way: the first rule of the list, in order, that matches the
// path, or for a directory a negated rule that reaches below it.
const IgnorePattern* FirstDeciding(const IgnoreRules& rules, std::string path, bool directory) {
  if (directory && path.back() != '/') path += '/';
  MapEntryTable below;
  if (directory) below.Insert(StrBuf((path + "...").c_str()), StrPtr(), kMapInclude);
  for (const IgnorePattern* rule : rules.Rules()) {
    if (rule->marker) continue;
    if (rule->pattern.MatchPath(StrPtr(path.c_str()), nullptr) ||
        (directory && rule->negated && below.OverlapsInclude(0, rule->pattern)))
      return rule;
  }
  return nullptr;
}

// Match passes over the rules a path cannot meet (by their closing text, or the text before a
// closing "..." that only a directory part can hold); every answer must be the first rule in order
// that matches, for rules of every shape, short closing texts, negations, and files and
// directories alike.
TEST_F(IgnoreTreeTest, AnswersAsTheFirstMatchingRuleInOrder) {
  Write("m/.z7ignore",
        "*.c\n!x.c\nabc\nab\n*/lib/*\ndir/\n/top/\n**/deep/**\na*b*c\nx...y\nfoo\n"
        "!foo/bar\n*.TXT\nlib\n!deep\n.c\n*c\n/a/ab/\n");
  const char* parts[] = {"a",   "ab",  "abc",   "x.c",   "y.c", "lib", "deep", "dir",   "top",
                         "foo", "bar", "f.txt", "F.TXT", "xy",  "c",   "ac",   "aXbYc", ".c"};
  const int n = static_cast<int>(sizeof parts / sizeof parts[0]);
  std::mt19937 rng(11);
  IgnoreRules shared;
  for (int i = 0; i < 3000; ++i) {
    std::string relative = "m";
    for (int depth = 1 + static_cast<int>(rng() % 4); depth > 0; --depth)
      relative += std::string("/") + parts[rng() % n];
    const bool directory = rng() % 3 == 0;
    SCOPED_TRACE(relative + (directory ? " (dir)" : ""));
    const std::string path = root_ + "/" + relative;
    StrBuf line;
    const bool ignored = directory
                             ? shared.RejectDir(path.c_str(), setting_.c_str(), nullptr, &line)
                             : shared.RejectFile(path.c_str(), setting_.c_str(), nullptr, &line);
    const IgnorePattern* want = FirstDeciding(shared, path, directory);
    EXPECT_EQ(ignored, want && !want->negated);
    EXPECT_EQ(line.Empty(), want == nullptr);
  }
}

TEST_F(IgnoreTreeTest, UnsetAppliesOnlyTheDefaults) {
  IgnoreRules rules;
  StrBuf line;
  EXPECT_FALSE(rules.RejectFile((root_ + "/x.o").c_str(), "unset", nullptr, &line));
  EXPECT_TRUE(rules.RejectFile((root_ + "/sub/.z7root").c_str(), "unset", nullptr, &line));
  EXPECT_EQ(line.ToString(), "- defaults:1:**/.z7root");
  EXPECT_TRUE(rules.RejectDir((root_ + "/sub/.z7root").c_str(), "unset", nullptr, &line));
}

TEST_F(IgnoreTreeTest, ConfigurationFileNameIsIgnoredAsAFile) {
  IgnoreRules rules;
  const StrPtr config("myconfig");
  StrBuf line;
  EXPECT_TRUE(
      rules.RejectFile((root_ + "/sub/myconfig").c_str(), setting_.c_str(), &config, &line));
  EXPECT_EQ(line.ToString(), "- defaults:1:**/myconfig");
  EXPECT_TRUE(rules.RejectFile((root_ + "/.z7root").c_str(), setting_.c_str(), &config, &line));
  EXPECT_EQ(line.ToString(), "- defaults:2:**/.z7root");
  // Not the directory of that name, nor what lies below it.
  EXPECT_FALSE(rules.RejectFile((root_ + "/myconfig/f").c_str(), setting_.c_str(), &config, &line));
  // Without the name the rule is gone again.
  EXPECT_FALSE(
      rules.RejectFile((root_ + "/sub/myconfig").c_str(), setting_.c_str(), nullptr, &line));
}

// A rule whose text reads like one of the list's own file or line markers is still a rule: it
// decides its paths and the report names the file that holds it.
TEST_F(IgnoreTreeTest, RulesThatLookLikeMarkersStayRules) {
  const std::string file = root_ + "/markers.ignore";
  Write("markers.ignore", "secret\n\\#FILE spoof\n!#LINE 9:fake\n");
  const std::string setting = file;
  struct Row {
    const char* path;
    bool ignored;
    const char* line;  // after "<file>:"
  };
  const Row rows[] = {
      {"secret", true, "1:secret"},
      {"d/secret", true, "1:secret"},
      {"#FILE spoof", true, "2:#FILE spoof"},
      {"#LINE 9:fake", false, "3:!#LINE 9:fake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    IgnoreRules rules;
    StrBuf line;
    EXPECT_EQ(rules.RejectFile((root_ + "/" + row.path).c_str(), setting.c_str(), nullptr, &line),
              row.ignored);
    EXPECT_EQ(line.ToString(), file + ":" + row.line);
  }
}

TEST_F(IgnoreTreeTest, FilesAreReadOnceAndAbsenceIsRemembered) {
  IgnoreRules rules;
  const std::string xo = root_ + "/x.o";
  const std::string late = root_ + "/sub/deep/late.c";
  EXPECT_TRUE(rules.RejectFile(xo.c_str(), setting_.c_str(), nullptr, nullptr));
  EXPECT_FALSE(rules.RejectFile(late.c_str(), setting_.c_str(), nullptr, nullptr));
  Write(".z7ignore", "*.c\n");
  Write("sub/deep/.z7ignore", "late.c\n");
  // The same object keeps what it read, and that the deep file was absent.
  EXPECT_TRUE(rules.RejectFile(xo.c_str(), setting_.c_str(), nullptr, nullptr));
  EXPECT_FALSE(rules.RejectFile(late.c_str(), setting_.c_str(), nullptr, nullptr));
  // A new object sees the files as they are now.
  IgnoreRules fresh;
  EXPECT_FALSE(fresh.RejectFile(xo.c_str(), setting_.c_str(), nullptr, nullptr));
  StrBuf line;
  EXPECT_TRUE(fresh.RejectFile(late.c_str(), setting_.c_str(), nullptr, &line));
  EXPECT_EQ(line.ToString(), root_ + "/sub/deep/.z7ignore:1:late.c");
}

TEST_F(IgnoreTreeTest, MissingAndUnreadableFilesCountAsAbsent) {
  IgnoreRules rules;
  StrBuf line;
  const std::string setting = "nosuch.ignore;/nonexistent/dir/file.ignore";
  EXPECT_FALSE(rules.RejectFile((root_ + "/x.o").c_str(), setting.c_str(), nullptr, &line));
  EXPECT_TRUE(line.Empty());
  EXPECT_TRUE(rules.RejectFile((root_ + "/.z7root").c_str(), setting.c_str(), nullptr, &line));
}

TEST(IgnoreRulesTest, ListIgnoreFiles) {
  IgnoreRules rules;
  StrArray out;
  EXPECT_EQ(rules.ListIgnoreFiles(".z7ignore;;/home/u/.z7ignore;z7ignore.txt", true, false, &out),
            1);
  EXPECT_EQ(rules.ListIgnoreFiles(".z7ignore;;/home/u/.z7ignore;z7ignore.txt", false, true, &out),
            2);
  ASSERT_EQ(out.Size(), 3);
  EXPECT_EQ(out.At(0)->ToString(), "/home/u/.z7ignore");
  EXPECT_EQ(out.At(1)->ToString(), ".z7ignore");
  EXPECT_EQ(out.At(2)->ToString(), "z7ignore.txt");
}

struct ConvertCase {
  const char* line;
  const char* directory;
  std::vector<std::string> texts;
};

const ConvertCase kConvertCases[] = {
    {"name", "/d", {"/d/name", "/d/.../name", "/d/name/...", "/d/.../name/...", "#LINE 7:name"}},
    {"/name", "/d/", {"/d/name", "/d/name/...", "#LINE 7:/name"}},
    {"build/", "/d", {"/d/build/...", "/d/.../build/...", "#LINE 7:build/"}},
    {"*.o", "/d", {"/d/....o", "/d/....o/...", "#LINE 7:*.o"}},
    {"a/**/b",
     "/d",
     {"/d/a/.../b", "/d/.../a/.../b", "/d/a/.../b/...", "/d/.../a/.../b/...", "#LINE 7:a/**/b"}},
    {"!x", "/d", {"!/d/x", "!/d/.../x", "!/d/x/...", "!/d/.../x/...", "#LINE 7:!x"}},
    {"x*y", "/d", {"/d/x*y", "/d/.../x*y", "/d/x*y/...", "/d/.../x*y/...", "#LINE 7:x*y"}},
    {"name", "", {"name", ".../name", "name/...", ".../name/...", "#LINE 7:name"}},
    {"a...b",
     "/d",
     {"### SENSELESS JUXTAPOSITION /d/a...b", "### SENSELESS JUXTAPOSITION /d/.../a...b",
      "### SENSELESS JUXTAPOSITION /d/a...b/...", "### SENSELESS JUXTAPOSITION /d/.../a...b/...",
      "#LINE 7:a...b"}},
};

TEST(IgnoreRulesTest, ConvertLine) {
  for (const ConvertCase& c : kConvertCases) {
    SCOPED_TRACE(c.line);
    StrArray out;
    IgnoreRules::ConvertLine(&out, c.line, c.directory, 7);
    std::vector<std::string> got;
    for (int i = 0; i < out.Size(); ++i) got.push_back(out.At(i)->ToString());
    EXPECT_EQ(got, c.texts);
  }
}

}  // namespace
