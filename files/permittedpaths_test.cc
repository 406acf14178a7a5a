// The permitted-directories check over a table of lists and paths, absolute and relative.
#include "files/permittedpaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/filesys.h"
#include "support/envsettings.h"
#include "support/testing/settings_test_util.h"

namespace {

class PermittedPathsTest : public settings_test::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    settings_test::IsolatedSettingsTest::SetUp();
    ASSERT_GE(start_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    cwd_ = std::string(real) + "/ws";
    free(real);
    ASSERT_EQ(mkdir(cwd_.c_str(), 0755), 0);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    SetEnv("PWD", cwd_);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(start_), 0);
    close(start_);
    settings_test::IsolatedSettingsTest::TearDown();
  }

  int start_ = -1;
  std::string cwd_;
};

TEST_F(PermittedPathsTest, Table) {
  struct Row {
    std::string list;
    std::string path;
    bool want;
  };
  // "@" stands for the working directory.
  const Row rows[] = {
      {"", "/anything/at/all", true}, {"", "../even/this", true},     {"/ws", "/ws/a", true},
      {"/ws", "/ws", true},           {"/ws/", "/ws/a", true},        {"/ws", "/wsx/a", false},
      {"/ws", "/other/a", false},     {"/ws", "/ws/../x", false},     {"/ws", "/ws/a/..", false},
      {"/ws", "..", false},           {"/ws", "/ws/a\\..\\b", false}, {"/ws", "/ws/..b", true},
      {"/ws", "/ws/b..", true},       {"/a;/ws", "/ws/f", true},      {"/a;;/ws", "/ws/f", true},
      {";;", "/ws/f", false},         {"@", "sub/f", true},           {"@", "./f", true},
      {"@", "../ws/f", false},        {"/elsewhere", "sub/f", false}, {".", "f", true},
      {"./sub", "sub/f", true},       {"./sub", "other/f", false},    {"./sub", "@/sub/f", true},
      {"/x;./sub", "@/sub", true},
  };
  for (const Row& r : rows) {
    std::string list = r.list, path = r.path;
    for (std::string* s : {&list, &path})
      for (size_t at; (at = s->find('@')) != std::string::npos;) s->replace(at, 1, cwd_);
    SCOPED_TRACE("list '" + list + "' path '" + path + "'");
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    ASSERT_TRUE(f);
    f->SetPath(StrPtr(path.c_str()));
    EXPECT_EQ(f->InsidePermittedPaths(StrPtr(list.c_str())), r.want);
  }
}

// The working directory is the settings' one: a program's PWD decides for relative paths.
TEST_F(PermittedPathsTest, RelativePathsFollowTheSettingsWorkingDirectory) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  ASSERT_TRUE(f);
  f->SetPath(StrPtr("f.txt"));
  EnvSettings settings;
  settings.Override("PWD", "/projects/one");
  EXPECT_TRUE(f->InsidePermittedPaths(StrPtr("/projects"), &settings));
  EXPECT_FALSE(f->InsidePermittedPaths(StrPtr(cwd_.c_str()), &settings));
  EXPECT_TRUE(f->InsidePermittedPaths(StrPtr(cwd_.c_str())));
}

}  // namespace
