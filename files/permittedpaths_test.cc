// The permitted-directories check over a table of lists and paths, absolute and relative, and the
// check of where the links on a path lead, over a small tree of directories and links.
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
#include "platform/beneath.h"
#include "support/envsettings.h"
#include "support/testing/settings_test_util.h"

namespace {

class PermittedPathsTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    support::testing::IsolatedSettingsTest::SetUp();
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
    support::testing::IsolatedSettingsTest::TearDown();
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

// A tree below the test directory: ws (the working directory) with a directory, a file and links
// that stay inside, lead out, chain, point back in absolutely or dangle; a directory outside; a
// second permitted directory; and a link to ws that a list may name instead of ws.
// "@" stands for the test directory. Each row is checked with the kernel's beneath-lookup and
// with the real-path route that stands in for it where the kernel lacks it.
TEST_F(PermittedPathsTest, LinksOnTheWayMustLeadNoFurtherThanTheList) {
  const std::string top = cwd_.substr(0, cwd_.rfind('/'));
  for (const char* d : {"ws/sub", "outside/deep", "second"})
    ASSERT_EQ(system(("mkdir -p '" + top + "/" + d + "'").c_str()), 0);
  for (const char* f : {"ws/sub/f", "outside/secret"}) {
    const int fd = open((top + "/" + f).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const struct {
    std::string target, link;
  } links[] = {
      {"sub", "ws/in"},
      {"../outside", "ws/dout"},
      {"../outside/secret", "ws/flink"},
      {"dout", "ws/chain"},
      {"in", "ws/chainin"},
      {top + "/ws/sub", "ws/absin"},
      {top + "/outside", "ws/absout"},
      {"../second", "ws/tosecond"},
      {"../outside/missing", "ws/dangling"},
      {"ws", "wslink"},
  };
  for (const auto& l : links)
    ASSERT_EQ(symlink(l.target.c_str(), (top + "/" + l.link).c_str()), 0) << l.link;

  struct Row {
    std::string list;
    std::string path;
    bool through;  // follow a link at the path itself
    bool want;
  };
  const Row rows[] = {
      {"@/ws", "@/ws/sub/f", false, true},
      {"@/ws", "@/ws/new/deeper/f", false, true},
      {"@/ws", "sub/f", false, true},
      {"@/ws", "@/ws/in/f", false, true},
      {"@/ws", "@/ws/chainin/new", false, true},
      {"@/ws", "@/ws/absin/f", false, true},
      {"@/ws", "@/ws/dout/thru.txt", false, false},
      {"@/ws", "@/ws/dout/deep/new/x", false, false},
      {"@/ws", "dout/thru.txt", false, false},
      {"@/ws", "@/ws/chain/x", false, false},
      {"@/ws", "@/ws/absout/x", false, false},
      {"@/ws", "@/ws/tosecond/x", false, false},
      {"@/ws;@/second", "@/ws/tosecond/x", false, true},
      // A link at the path is what a write acts on; a read goes through it.
      {"@/ws", "@/ws/flink", false, true},
      {"@/ws", "@/ws/flink", true, false},
      {"@/ws", "@/ws/dout", false, true},
      {"@/ws", "@/ws/dout", true, false},
      {"@/ws", "@/ws/in", true, true},
      // Nothing can be walked through a link to nothing, and creating through it fails.
      {"@/ws", "@/ws/dangling/x", false, true},
      // A list entry reached through a link is as good as its real directory.
      {"@/wslink", "@/wslink/sub/f", false, true},
      {"@/wslink", "@/wslink/dout/x", false, false},
      // Real paths decide here; the text of the path is InsidePermittedPaths's to judge.
      {"@/ws", "@/wslink/sub/f", false, true},
      // An entry that does not exist yet holds what will be made below it, wherever the links
      // to it lead.
      {"@/ws/newroot", "@/ws/newroot/a/f", false, true},
      {"@/ws/dout/newroot", "@/ws/dout/newroot/a/f", false, true},
      {"@/ws/dout/newroot", "@/ws/dout/secret", false, false},
      {"@/ws", "@/ws/../outside/secret", false, false},
      // Longer than any lookup takes: the part that can be looked up decides.
      {"@/ws", "@/ws/dout/" + std::string(5000, 'x') + "/f", false, false},
      {"@/ws", "@/ws/sub/" + std::string(5000, 'x') + "/f", false, true},
      {"", "@/ws/dout/x", false, true},
  };
  for (const bool beneath : {true, false}) {
    platform::SetOpenBeneathEnabled(beneath);
    for (const Row& r : rows) {
      std::string list = r.list, path = r.path;
      for (std::string* s : {&list, &path})
        for (size_t at; (at = s->find('@')) != std::string::npos;) s->replace(at, 1, top);
      SCOPED_TRACE(std::string(beneath ? "beneath-lookup" : "real paths") + ": list '" + list +
                   "' path '" + path + "'" + (r.through ? " through a final link" : ""));
      std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
      ASSERT_TRUE(f);
      f->SetPath(StrPtr(path.c_str()));
      EXPECT_EQ(ResolvesInsidePermittedPaths(f.get(), StrPtr(list.c_str()), r.through), r.want);
    }
  }
  platform::SetOpenBeneathEnabled(true);
}

}  // namespace
