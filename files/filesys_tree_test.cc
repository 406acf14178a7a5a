// Tests of temporary names and directory trees on real files: the name format and placement,
// directory scans, the creation of parents, tree removal and the removal of empty parents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/lockedreplace.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/messages/msgsupport.h"
#include "support/strarray.h"
#include "support/strbufdict.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using files::testing::Exists;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;
using platform::testing::ScopedEnv;
using support::testing::ScopedTunable;

// The object's own path matters only to calls that act on path_, such as ScanDirectory.
// MakeParentDirs, RemoveTree and RemoveEmptyParents take the path as an argument, and there the
// object supplies settings such as the charset, stopDir_ and keepCwd_.
std::unique_ptr<FileIOBinary> Binary(const std::string& path, uint32_t type = TYPE_BINARY) {
  auto f = std::make_unique<FileIOBinary>();
  f->type_ = type;
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Goes through the factory, so the test sees the object through FileSys alone. A null from the
// factory is handed on instead of being given a path.
std::unique_ptr<FileSys> MakeFile(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Joins the names in array order, so comparing the result checks order as well as content; an
// empty array gives an empty string. The array stays the caller's to free.
std::string Names(StrArray* a) {
  std::string out;
  for (int i = 0; i < a->Size(); ++i) out += (i ? "," : "") + a->At(i)->ToString();
  return out;
}

// --- Temporary names and directories

TEST(FileSysTempNamesTest, FormatAndPlacement) {
  char name[FileSys::kTempNameSize];
  FileSys::FormatTempName(name);
  std::smatch m;
  std::string s = name;
  ASSERT_TRUE(std::regex_match(s, m, std::regex("t([0-9]+)t([0-9]+)t([0-9]+)\\.tmp"))) << s;
  EXPECT_EQ(m[1], std::to_string(getpid()));
  // The third group is the counter; the first two are the process and thread ids.
  int first = std::stoi(m[3]);
  FileSys::FormatTempName(name);
  s = name;
  ASSERT_TRUE(std::regex_match(s, m, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
  int second = std::stoi(m[1]);
  // The difference is taken modulo 1000000 so that a wrap between the two names still counts as a
  // small step: 999990 followed by 20 gives 30. A repeated number gives 0 and fails the lower
  // bound.
  int step = (second - first + 1000000) % 1000000;
  EXPECT_GE(step, 1);
  EXPECT_LE(step, 100);

  // The file layer steps the same per-thread counter as the settings and ticket writers: after
  // 150 of their names a counter of its own could not be past 100.
  std::thread([] {
    // A new thread has a per-thread counter that the names made above have not moved. At no more
    // than 100 a step, the 151 names here advance it by at most 15100, so a plain difference is
    // enough and no wrap has to be allowed for.
    char buffer[FileSys::kTempNameSize];
    for (int i = 0; i < 150; ++i) FormatTempFileName(buffer, sizeof buffer);
    std::smatch n;
    std::string theirs = buffer;
    ASSERT_TRUE(std::regex_match(theirs, n, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
    int last = std::stoi(n[1]);
    FileSys::FormatTempName(buffer);
    std::string ours = buffer;
    ASSERT_TRUE(std::regex_match(ours, n, std::regex("t[0-9]+t[0-9]+t([0-9]+)\\.tmp")));
    EXPECT_GE(std::stoi(n[1]) - last, 1) << theirs << " then " << ours;
    EXPECT_LE(std::stoi(n[1]) - last, 100) << theirs << " then " << ours;
  }).join();

  TempDir dir;
  auto f = Binary("");
  // The directory comes from the argument, not from the object's own path, which is empty here.
  // The file a.txt need not exist, because only the parent part of its path is used.
  f->SetTempNameBeside((dir / "a.txt").c_str());
  std::string path = f->path_.ToString();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(path.rfind(dir.path() + "/t", 0), 0u) << path;
  // The search starts just past the separator after the directory, so another separator would mean
  // the name had landed deeper than beside a.txt.
  EXPECT_EQ(path.find('/', dir.path().size() + 1), std::string::npos);
  EXPECT_FALSE(Exists(path));
}

// The ids in a name are those of the process and thread that make it, also in a forked child of a
// process that has made names before, and the child does not step through the parent's sequence.
TEST(FileSysTempNamesTest, AForkedChildNamesItsOwn) {
  const std::regex form("t([0-9]+)t([0-9]+)t([0-9]+)\\.tmp");
  char name[FileSys::kTempNameSize];
  // Made before the fork, so that whatever the naming code keeps in memory is already there for
  // the children to inherit.
  FileSys::FormatTempName(name);
  std::vector<std::string> parent;
  std::vector<std::string> children;
  // The parent makes no names between the two rounds, so both children start from the same
  // inherited state. Equal sequences would mean that they simply carried on from it.
  for (int round = 0; round < 2; ++round) {
    const platform::testing::ChildResult child = platform::testing::RunInChild([] {
      // The report is the child's process id followed by its 20 names, separated by single spaces;
      // the loop below takes it apart in that order.
      std::string out = std::to_string(getpid());
      for (int i = 0; i < 20; ++i) {
        char buffer[FileSys::kTempNameSize];
        FileSys::FormatTempName(buffer);
        out += std::string(" ") + buffer;
      }
      return out;
    });
    ASSERT_TRUE(child.ok) << child.report;
    children.push_back(child.report);
  }
  // These names are drawn after both forks, so they continue from the state the children copied. A
  // child that kept to the inherited sequence would show the same 20 numbers.
  for (int i = 0; i < 20; ++i) {
    FileSys::FormatTempName(name);
    parent.emplace_back(name);
  }
  std::vector<std::string> steps;
  for (const std::string& report : children) {
    const std::string pid = report.substr(0, report.find(' '));
    std::string names = report.substr(report.find(' ') + 1);
    std::smatch m;
    std::string seq;
    // The last name has no space after it, so its end is the string's size and the next start lies
    // one past that, which ends the loop. With "ab cd" the starts are 0, 3 and then 6, beyond the
    // size of 5.
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      const std::string one = names.substr(at, end - at);
      at = end + 1;
      ASSERT_TRUE(std::regex_match(one, m, form)) << one;
      EXPECT_EQ(m[1], pid) << one;
      EXPECT_EQ(m[2], pid) << "the child's only thread has the process's id: " << one;
      EXPECT_NE(m[1], std::to_string(getpid()));
      // Only the counter is collected. Whole names differ between processes through their ids
      // alone, which would hide a shared sequence.
      seq += m[3].str() + ",";
    }
    steps.push_back(seq);
  }
  std::string parentSeq;
  for (const std::string& one : parent) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, form)) << one;
    EXPECT_EQ(m[1], std::to_string(getpid()));
    parentSeq += m[3].str() + ",";
  }
  EXPECT_NE(steps[0], steps[1]) << "two children drew the same steps";
  EXPECT_NE(steps[0], parentSeq);
}

TEST(FileSysDirsTest, ScanDirectory) {
  TempDir dir;
  for (const char* n : {"b", "a", "C", "_x"}) WriteFile(dir / n, "");
  mkdir((dir / "sub").c_str(), 0755);
  Error e;
  std::unique_ptr<StrArray> names(Binary(dir.path())->ScanDirectory(&e));
  // Byte order puts upper case before the underscore and the underscore before lower case: C is
  // 0x43, _ is 0x5F and a is 0x61. Subdirectories are listed like files, while "." and ".." are
  // left out.
  EXPECT_EQ(Names(names.get()), "C,_x,a,b,sub");
  // A directory that cannot be opened yields an empty array and leaves the error unset, so a
  // caller cannot tell it from an empty directory.
  std::unique_ptr<StrArray> none(Binary(dir / "missing")->ScanDirectory(&e));
  EXPECT_EQ(none->Size(), 0);
  EXPECT_FALSE(e.Test());
}

// The listing's word on each name, beside the names ScanDirectory gives: a link is never taken for
// what it points at, and a file system that does not say leaves the kind unknown, never wrong.
TEST(FileSysDirsTest, ScanDirectoryKinds) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  WriteFile(dir / "empty", "");
  mkdir((dir / "sub").c_str(), 0755);
  // The target is relative to the directory holding the link, so this one and to-sub lead to real
  // entries and only dangling leads nowhere. All three must still be reported as kEntryOther,
  // since the kind comes from the directory entry and not from following the link.
  symlink("file", (dir / "to-file").c_str());
  symlink("sub", (dir / "to-sub").c_str());
  symlink("nowhere", (dir / "dangling").c_str());
  mkfifo((dir / "fifo").c_str(), 0644);
  Error e;
  auto f = Binary(dir.path());
  std::unique_ptr<StrArray> plain(f->ScanDirectory(&e));
  // Starts with stale values, so that a scan that appended without clearing would fail the size
  // check below.
  std::vector<uint8_t> kinds = {9, 9};
  std::unique_ptr<StrArray> names(f->ScanDirectoryKinds(&kinds, &e));
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(Names(names.get()), Names(plain.get()));
  // The two results are parallel: kinds[i] belongs to the name at i. The names are sorted together
  // with their kinds, which keeps them in step.
  ASSERT_EQ(kinds.size(), static_cast<size_t>(names->Size()));
  const std::map<std::string, uint8_t> want = {
      {"dangling", FileSys::kEntryOther}, {"empty", FileSys::kEntryFile},
      {"fifo", FileSys::kEntryOther},     {"file", FileSys::kEntryFile},
      {"sub", FileSys::kEntryDir},        {"to-file", FileSys::kEntryOther},
      {"to-sub", FileSys::kEntryOther}};
  for (int i = 0; i < names->Size(); ++i) {
    const std::string name = names->At(i)->ToString();
    SCOPED_TRACE(name);
    // Checked first because at() throws for a name that is not in the map.
    ASSERT_TRUE(want.count(name));
    const uint8_t kind = kinds[static_cast<size_t>(i)];
    EXPECT_TRUE(kind == want.at(name) || kind == FileSys::kEntryUnknown) << int{kind};
  }

  // Nothing to list: no names, no kinds left over from before.
  kinds = {1, 2, 3};
  std::unique_ptr<StrArray> none(Binary(dir / "missing")->ScanDirectoryKinds(&kinds, &e));
  EXPECT_EQ(none->Size(), 0);
  EXPECT_TRUE(kinds.empty());
  EXPECT_FALSE(e.Test());
}

TEST(FileSysDirsTest, MakeParentDirs) {
  TempDir dir;
  auto f = Binary(dir / "x");
  Error e;
  // Neither a nor a/b exists, so the call recurses up to the temporary directory and makes a and
  // then a/b on the way back. The last component is taken as a file name and is not created.
  f->MakeParentDirs(StrPtr((dir / "a/b/c.txt").c_str()), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists(dir / "a/b/c.txt"));
  f->MakeParentDirs(StrPtr((dir / "a/b/c.txt").c_str()), &e);
  EXPECT_FALSE(e.Test()) << "existing directories are no error";

  WriteFile(dir / "file", "");
  // The recursion first tries mkdir on the regular file itself; that fails with EEXIST, which is
  // not reported. The mkdir of file/sub then fails because its parent is no directory, so the
  // error names file/sub and not file.
  f->MakeParentDirs(StrPtr((dir / "file/sub/x").c_str()), &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("mkdir: " + (dir / "file/sub"), 0), 0u)
      << e.FmtText().Text();

  // A link in the parent's place is left as it is, whether or not it leads to a directory.
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "toA").c_str()), 0);
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* under : {"toA/x", "dangling/x"}) {
    SCOPED_TRACE(under);
    // A new error for each row, since e still holds the mkdir failure from above.
    Error le;
    f->MakeParentDirs(StrPtr((dir / under).c_str()), &le);
    EXPECT_FALSE(le.Test()) << le.FmtText().Text();
  }
  struct stat lst;
  // lstat looks at the link itself; stat would follow it to the absent target and fail.
  ASSERT_EQ(lstat((dir / "dangling").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_FALSE(Exists(dir / "gone"));

  // The length check runs on a probe object made during the call, so the setting counts although f
  // was made earlier. The long name's parent is the temporary directory, which exists: without the
  // check the call would return with no error.
  ScopedTunable lfn("filesys.windows.lfn", 0);
  Error le;
  std::string longPath = dir / std::string(300, 'l');
  f->MakeParentDirs(StrPtr(longPath.c_str()), &le);
  EXPECT_TRUE(le.CheckId(MsgFiles::PathTooLong));
}

// The directories made are noted outermost first, only those this call made; taking them away
// leaves what was there before and a directory something was put in since.
TEST(FileSysDirsTest, TheDirectoriesMadeCanBeTakenAwayAgain) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
  auto f = Binary(dir / "x");
  StrArray made;
  Error e;
  f->MakeParentDirsNoting(StrPtr((dir / "old/a/b/c/f.txt").c_str()), &made, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // Each level is added after the recursion for its parent has returned, which gives outermost
  // first. RemoveMadeDirs relies on that order when it goes through the array backwards.
  EXPECT_EQ(Names(&made), dir / "old/a" + "," + dir / "old/a/b" + "," + dir / "old/a/b/c");
  StrArray again;
  f->MakeParentDirsNoting(StrPtr((dir / "old/a/b/d/f.txt").c_str()), &again, &e);
  EXPECT_EQ(Names(&again), dir / "old/a/b/d");

  WriteFile(dir / "old/a/b/d/put-there-since", "");
  // Directory d holds a file, so its rmdir fails and is ignored. From made, c goes, but b still
  // contains d and a still contains b, so both stay.
  FileSys::RemoveMadeDirs(again);
  FileSys::RemoveMadeDirs(made);
  EXPECT_TRUE(Exists(dir / "old/a/b/d/put-there-since"));
  EXPECT_FALSE(Exists(dir / "old/a/b/c"));
  EXPECT_TRUE(Exists(dir / "old"));

  unlink((dir / "old/a/b/d/put-there-since").c_str());
  // The later array has to go first: d lies inside b, which belongs to made, and b can be removed
  // only once d is gone. The second attempt on c finds nothing and is ignored.
  FileSys::RemoveMadeDirs(again);
  FileSys::RemoveMadeDirs(made);
  EXPECT_FALSE(Exists(dir / "old/a"));
  EXPECT_TRUE(Exists(dir / "old"));
}

TEST(FileSysDirsTest, RemoveTreeRemovesLinksButNotWhatTheyPointAt) {
  TempDir dir;
  mkdir((dir / "keep").c_str(), 0755);
  WriteFile(dir / "keep/precious", "p");
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/sub").c_str(), 0755);
  WriteFile(dir / "tree/sub/f", "f");
  WriteFile(dir / "tree/ro", "r");
  // A read-only file does not hinder removal, because deleting an entry needs write permission on
  // its directory and not on the file.
  chmod((dir / "tree/ro").c_str(), 0444);
  symlink((dir / "keep").c_str(), (dir / "tree/link").c_str());
  symlink("nowhere", (dir / "tree/dangling").c_str());
  Error e;
  auto f = Binary(dir / "x");
  f->RemoveTree((dir / "tree").c_str(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadFile(dir / "keep/precious"), "p");

  // A link given as the tree: only the link goes.
  symlink((dir / "keep").c_str(), (dir / "toplink").c_str());
  // The link is unlinked before any scan of the directory, so nothing under keep is visited.
  f->RemoveTree((dir / "toplink").c_str(), &e);
  EXPECT_FALSE(Exists(dir / "toplink"));
  EXPECT_EQ(ReadFile(dir / "keep/precious"), "p");
  f->RemoveTree((dir / "missing").c_str(), &e);
  EXPECT_FALSE(e.Test());
}

// Runs the body with the process in directory d, and back where it was afterwards.
void InDirectory(const std::string& d, const std::function<void()>& body) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(d.c_str()), 0);
  // A fatal assertion inside the body returns only from the body, so the change back to the old
  // directory still runs.
  body();
  ASSERT_EQ(chdir(old), 0);
}

TEST(FileSysDirsTest, RemoveTreeEmptiesReadOnlyDirectoriesButNeverRemovesTheWorkingDirectory) {
  TempDir dir;
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/ro").c_str(), 0755);
  WriteFile(dir / "tree/ro/f", "f");
  // The mode is narrowed only after the file is in place, since an ordinary user could not create
  // it in a directory without write permission. RemoveTree has to give the owner that permission
  // back to delete f.
  chmod((dir / "tree/ro").c_str(), 0555);
  mkdir((dir / "tree/here").c_str(), 0755);
  WriteFile(dir / "tree/here/g", "g");
  auto f = Binary(dir / "x");
  Error e;
  // Entries are visited in byte order, so here comes before ro. Its file g is deleted, its own
  // removal is refused with EBUSY, and the error ends the loop before ro is touched.
  InDirectory(dir / "tree/here", [&] { f->RemoveTree((dir / "tree").c_str(), &e); });
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("rmdir: ", 0), 0u) << e.FmtText().Text();
  // The walk stopped at the working directory (its content went) and left the rest.
  EXPECT_EQ(Tree(dir.path()), "tree/(here/(),ro/(f))");
  // A fresh error is needed because the walk stops as soon as the one passed in is set. The
  // process has left tree/here by now, so nothing is refused.
  Error again;
  f->RemoveTree((dir / "tree").c_str(), &again);
  EXPECT_FALSE(again.Test()) << again.FmtText().Text();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileSysDirsTest,
     RemoveEmptyParentsNeverGoesAboveTheStopDirectoryOrRemovesTheWorkingDirectory) {
  // In the first two rows e and d go and the walk ends at ws once trailing separators are dropped.
  // In the next two the first parent, ws/d/e, is not below the stop directory, so nothing goes. In
  // the last, e goes and d is kept as the working directory.
  struct Row {
    const char* name;
    const char* stop;  // below the temporary directory; null: none
    const char* cwd;   // the working directory during the walk; null: unchanged
    const char* after;
  } rows[] = {
      {"stop directory with a trailing separator", "ws/", nullptr, "other/(),ws/()"},
      {"stop directory with two", "ws//", nullptr, "other/(),ws/()"},
      {"a path outside the stop directory", "other", nullptr, "other/(),ws/(d/(e/()))"},
      {"the stop directory below the path's parents", "ws/d/e/deeper", nullptr,
       "other/(),ws/(d/(e/()))"},
      {"the working directory without keepCwd", nullptr, "ws/d", "other/(),ws/(d/())"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // This sibling also keeps the temporary directory from ever being empty, so a walk that
    // climbed too far could not remove it.
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "ws").c_str(), 0755);
    mkdir((dir / "ws/d").c_str(), 0755);
    mkdir((dir / "ws/d/e").c_str(), 0755);
    // The file f.txt is never created; the walk works from the text of the path and begins at its
    // parent.
    auto f = Binary(dir / "ws/d/e/f.txt");
    if (row.stop) f->stopDir_.Set(StrPtr((dir / row.stop).c_str()));
    Error e;
    auto walk = [&] { f->RemoveEmptyParents(StrPtr((dir / "ws/d/e/f.txt").c_str()), &e); };
    if (row.cwd)
      InDirectory(dir / row.cwd, walk);
    else
      walk();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(Tree(dir.path()), row.after);
  }
}

TEST(FileSysDirsTest, RemoveEmptyParents) {
  TempDir dir;
  const std::string ws = dir / "ws";
  mkdir(ws.c_str(), 0755);
  // Rebuilds the two levels for each block. The results of mkdir are not looked at, so a level
  // that is already there does no harm.
  auto make = [&] {
    mkdir((ws + "/d").c_str(), 0755);
    mkdir((ws + "/d/e").c_str(), 0755);
  };
  {
    SCOPED_TRACE("stops at the stop directory");
    make();
    auto f = Binary(ws + "/d/e/f.txt");
    f->stopDir_.Set(StrPtr(ws.c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(ws + "/d"));
    EXPECT_TRUE(Exists(ws));
  }
  {
    SCOPED_TRACE(
        "a directory holding only .DS_Store counts as empty; one with a file stops the walk");
    make();
    // The rmdir of e fails at first; the scan then finds .DS_Store as the only name, deletes it
    // and tries again. In d the scan also finds a single name, but it is other, so the walk ends
    // there.
    WriteFile(ws + "/d/e/.DS_Store", "");
    WriteFile(ws + "/d/other", "");
    auto f = Binary(ws + "/d/e/f.txt");
    f->stopDir_.Set(StrPtr(ws.c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_FALSE(Exists(ws + "/d/e"));
    EXPECT_TRUE(Exists(ws + "/d/other"));
    // Clears what this block left behind, so that the next one starts with an empty ws.
    unlink((ws + "/d/other").c_str());
    rmdir((ws + "/d").c_str());
  }
  {
    SCOPED_TRACE("keeps the current directory");
    make();
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir((ws + "/d").c_str()), 0);
    auto f = Binary(ws + "/d/e/f.txt");
    // Adds the comparison by text with getcwd. If the two spellings differ, for example through a
    // link in the temporary path, the comparison by device and inode still ends the walk at d.
    f->keepCwd_ = 1;
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/d/e/f.txt").c_str()), &e);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_FALSE(Exists(ws + "/d/e"));
    EXPECT_TRUE(Exists(ws + "/d"));
    rmdir((ws + "/d").c_str());
  }
  {
    SCOPED_TRACE("a linked directory is never removed");
    mkdir((dir / "real").c_str(), 0755);
    symlink((dir / "real").c_str(), (ws + "/link").c_str());
    auto f = Binary(ws + "/link/f.txt");
    // The stop directory is set above the link, so ws/link passes the stop check and it is the
    // lstat test that ends the walk.
    f->stopDir_.Set(StrPtr(dir.path().c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((ws + "/link/f.txt").c_str()), &e);
    EXPECT_TRUE(Exists(ws + "/link"));
    EXPECT_TRUE(Exists(dir / "real"));
  }
}

// --- Temporary directory and permitted paths, as members

TEST(FileSysMembersTest, SetGlobalTempNameUsesTheTemporaryDirectory) {
  TempDir dir;
  ScopedEnv temp("TEMP", dir.path());
  // Starts with a path in some other directory, to show that the new name takes its place and is
  // not put beside it.
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, "/elsewhere/x");
  f->SetGlobalTempName();
  const std::string path = f->Path()->ToString();
  ASSERT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
  EXPECT_TRUE(files::testing::HasTempName(path.substr(dir.path().size() + 1))) << path;
  EXPECT_FALSE(Exists(path)) << "only the name is made";
}

TEST(FileSysMembersTest, InsidePermittedPaths) {
  // An empty list permits everything, but an empty entry between two semicolons does not, as
  // /other/a shows. The other rows fix that a match ends at a component boundary (/wsx is not
  // under /ws), that ".." is resolved before comparing, and that case counts.
  struct Row {
    const char* path;
    const char* list;
    bool inside;
  } rows[] = {
      {"/ws/a", "", true},        {"/ws/a", "/ws", true},     {"/ws", "/ws", true},
      {"/wsx/a", "/ws", false},   {"/ws/../x", "/ws", false}, {"/other/a", "/x;;/ws", false},
      {"/ws/a", "/x;;/ws", true}, {"/WS/a", "/ws", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.path << " in '" << row.list << "'");
    std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, row.path);
    EXPECT_EQ(f->InsidePermittedPaths(StrPtr(row.list)), row.inside);
  }
}
}  // namespace
