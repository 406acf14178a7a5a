// After every test of the file layer the private temporary directory must be as empty as before it:
// a test's own directories are gone with their objects, so anything still there (a temporary name,
// a lock file, a link probe) was left behind by the code under test or by the test itself.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"

namespace {

std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      const std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Fails the test that just ended for every entry of dir, then removes them so the next test is
// judged on its own.
class LeftoverCheck : public testing::EmptyTestEventListener {
 public:
  explicit LeftoverCheck(std::string dir) : dir_(std::move(dir)) {}

  void OnTestEnd(const testing::TestInfo&) override {
    for (const std::string& name : EntriesOf(dir_)) {
      ADD_FAILURE() << "left behind in the temporary directory: " << name;
      std::error_code ec;
      std::filesystem::remove_all(dir_ + "/" + name, ec);
    }
  }

 private:
  std::string dir_;
};

// The test main sets TMPDIR just before the tests run, after static initialisation: the directory
// is read when the environment is set up.
class LeftoverEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) return;
    testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck(dir));
  }
};

[[maybe_unused]] testing::Environment* const kLeftoverEnvironment =
    testing::AddGlobalTestEnvironment(new LeftoverEnvironment);

// The listener sees what lies in the directory, and the name check of the test directories knows
// the names the file layer makes.
TEST(TmpdirLeftoversTest, WhatATestLeavesIsSeen) {
  const std::string dir = std::getenv("TMPDIR");
  EXPECT_TRUE(EntriesOf(dir).empty()) << "clean at the start";
  files::testing::WriteFile(dir + "/plain", "x");
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetTempNameBeside((dir + "/target").c_str());
  Error e;
  f->WriteAll(StrPtr("y"), &e);
  ASSERT_FALSE(e.Test());
  const std::string temp = f->Path()->ToString();
  EXPECT_TRUE(files::testing::HasTempName(temp.substr(dir.size() + 1))) << temp;
  EXPECT_EQ(EntriesOf(dir).size(), 2u);
  // Taken away again, or the listener would fail this test for either.
  f->SetDeleteOnClose();
  f.reset();
  std::remove((dir + "/plain").c_str());
  EXPECT_TRUE(EntriesOf(dir).empty());
}

TEST(TmpdirLeftoversTest, TemporaryNames) {
  struct Row {
    const char* name;
    bool temp;
  } rows[] = {
      {"t12t34t56.tmp", true}, {"foot1t2t3.tmp", true}, {"dt1t2t3.tmp", true}, {"t1t2.tmp", false},
      {"t1t2t3.tmp.x", false}, {"ta t2t3.tmp", false},  {"1t2t3.tmp", false},  {"tt2t3.tmp", false},
      {"t1t2t.tmp", false},    {"a.tmp", false},        {"", false},           {".tmp", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(files::testing::HasTempName(row.name), row.temp);
  }
}

}  // namespace
