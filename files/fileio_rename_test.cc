// Tests of deletes and renames on real files in a private directory: permission failures, plain,
// nested and failing renames, moves across file systems, and that no temporary file is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/digest.h"
#include "files/fileio.h"
#include "files/fileiobinary.h"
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

using files::testing::Binary;
using files::testing::Exists;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;
using platform::testing::ChildResult;
using platform::testing::RunInChild;
using support::testing::ScopedTunable;

// --- Deletes

TEST(FileIODeleteTest, Unlink) {
  TempDir dir;
  WriteFile(dir / "ro", "x");
  chmod((dir / "ro").c_str(), 0444);
  mkdir((dir / "d").c_str(), 0755);
  WriteFile(dir / "d/inner", "x");
  symlink("d", (dir / "dlink").c_str());
  Error e;
  Binary(dir / "ro")->Unlink(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "ro"));
  Binary(dir / "dlink")->Unlink(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(Exists(dir / "dlink"));
  EXPECT_TRUE(Exists(dir / "d/inner")) << "only the link goes";

  Binary(dir / "d")->Unlink(&e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind("unlink: " + (dir / "d") + ": ", 0), 0u)
      << e.FmtText().Text();
  EXPECT_TRUE(Exists(dir / "d"));
  // A report goes only into an Error that holds none yet.
  Binary(dir / "missing")->UnlinkOnce(&e);
  EXPECT_EQ(e.GetErrorCount(), 1);
  Error fresh;
  Binary(dir / "missing")->UnlinkOnce(&fresh);
  EXPECT_TRUE(fresh.Test());
  Binary("")->Unlink(&fresh);
  EXPECT_EQ(fresh.GetErrorCount(), 1);
  Binary(dir / "missing")->Unlink(nullptr);
}

TEST(FileIODeleteTest, PermissionFailures) {
  files::testing::QuickRetries quick;
  TempDir dir;
  mkdir((dir / "locked").c_str(), 0755);
  WriteFile(dir / "locked/f", "x");
  WriteFile(dir / "ro", "x");
  chmod((dir / "locked").c_str(), 0555);
  chmod((dir / "ro").c_str(), 0444);
  // Root passes every permission check, so the operations run in a child that works in the
  // directory as an unprivileged user.
  chmod(dir.path().c_str(), 0755);
  const ChildResult child = RunInChild(
      [] {
        std::string out;
        // A file in a directory the user may not write: the delete is retried, then reported.
        Error e;
        Binary("locked/f")->Unlink(&e);
        out += e.CheckId(MsgOs::OsError) ? e.FmtText().ToString() : "no OS error";
        // A read-only file cannot be opened for writing; the failure counts as busy for lock loops.
        auto ro = Binary("ro");
        Error oe;
        ro->Open(FOM_WRITE, &oe);
        out += "\n" + (oe.Test() ? oe.FmtText().ToString() : "opened");
        out += ro->OpenFailedBusy() ? " (busy)" : " (not busy)";
        return out;
      },
      {.dir = dir.path(), .unprivileged = true});
  chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(child.ok) << child.report;
  EXPECT_EQ(child.report,
            "unlink: locked/f: Permission denied\n"
            "open for write: ro: Permission denied (busy)");
  EXPECT_TRUE(Exists(dir / "locked/f"));
  EXPECT_EQ(ReadFile(dir / "ro"), "x");
}

// --- Renames

TEST(FileIORenameTest, ReplacesTheTargetAndSetsItsPermissions) {
  TempDir dir;
  WriteFile(dir / "src", "new");
  WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  auto src = Binary(dir / "src");
  src->perms_ = PERM_RO;
  src->SetDeleteOnClose();
  auto dst = Binary(dir / "dst");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_FALSE(Exists(dir / "src"));
  EXPECT_FALSE(dst->Stat() & STAT_WRITABLE);
  EXPECT_EQ(dst->perms_, PERM_RO);
  EXPECT_EQ(src->deleteOnClose_, 0);
}

// Fails every rename whose source is the chosen path as a rename across file systems fails, and
// passes the others to the system, while it lives.
class ScopedCrossDevice {
 public:
  explicit ScopedCrossDevice(const std::string& from) {
    from_ = from;
    old_ = FileIO::SetRenameCall(&Call);
  }
  ~ScopedCrossDevice() {
    FileIO::SetRenameCall(old_);
    from_.clear();
  }
  ScopedCrossDevice(const ScopedCrossDevice&) = delete;
  ScopedCrossDevice& operator=(const ScopedCrossDevice&) = delete;

  static int calls_;

 private:
  static int Call(const char* from, const char* to, unsigned int flags) {
    if (from_ == from) {
      ++calls_;
      errno = EXDEV;
      return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  static std::string from_;
  FileIO::RenameCall old_;
};
std::string ScopedCrossDevice::from_;
int ScopedCrossDevice::calls_ = 0;

// A file installed the client's way: written under a temporary name with the mode and time asked,
// closed, and renamed over its target. What the target ends with must not depend on how few steps
// got it there: its mode comes from the permission kind and the target's type word, a target
// object whose Chmod sets nothing leaves the writable mode the rename needs, and a failed rename
// leaves the source writable and the target as it was.
TEST(FileIORenameTest, AnInstalledFileGetsTheModeAndTimeAsked) {
  files::testing::QuickRetries quick;
  const int mask = static_cast<int>(FileSys::CreationMask());
  struct Row {
    const char* name;
    int perms;
    uint32_t sourceType;
    uint32_t targetType;
    int targetMode;  // the existing target's mode; 0: no target; -1: a directory in the way
    bool crossDevice;
    int wantMode;  // before the creation mask; for a failure, the source's
    bool fails;
  };
  const Row rows[] = {
      {"read-only, new target", PERM_RO, TYPE_BINARY, TYPE_BINARY, 0, false, 0444, false},
      {"read-only over a writable file", PERM_RO, TYPE_BINARY, TYPE_BINARY, 0666, false, 0444,
       false},
      {"writable over a read-only file", PERM_RW, TYPE_BINARY, TYPE_BINARY, 0444, false, 0666,
       false},
      {"the target's type decides the execute bits", PERM_RO, TYPE_BINARY,
       TYPE_BINARY | TYPE_M_EXEC, 0644, false, 0555, false},
      {"an executable source onto a plain target", PERM_RW, TYPE_BINARY | TYPE_M_EXEC, TYPE_BINARY,
       0755, false, 0666, false},
      {"a private kind", PERM_RW_PRIVATE, TYPE_BINARY, TYPE_BINARY, 0644, false, 0600, false},
      {"a target object that sets no mode", PERM_RO, TYPE_BINARY, TYPE_SYMLINK, 0, false, 0666,
       false},
      {"across file systems", PERM_RO, TYPE_BINARY, TYPE_BINARY, 0666, true, 0444, false},
      {"a directory in the way", PERM_RO, TYPE_BINARY, TYPE_BINARY, -1, false, 0666, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string target = dir / "f";
    if (row.targetMode > 0) {
      WriteFile(target, "old");
      chmod(target.c_str(), static_cast<mode_t>(row.targetMode));
    } else if (row.targetMode < 0) {
      mkdir(target.c_str(), 0755);
      WriteFile(target + "/x", "X");
    }
    std::unique_ptr<FileSys> temp(FileSys::MakeForType(row.sourceType));
    temp->SetDeleteOnClose();
    temp->SetTempNameBeside(target.c_str());
    const std::string tempPath = temp->Path()->Text();
    temp->perms_ = row.perms;
    temp->modTime_ = 1500000000;
    Error e;
    temp->WriteAll(StrPtr("new content"), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    std::unique_ptr<FileSys> dst(FileSys::MakeForType(row.targetType));
    dst->SetPath(StrPtr(target.c_str()));
    {
      std::unique_ptr<ScopedCrossDevice> across;
      if (row.crossDevice) across = std::make_unique<ScopedCrossDevice>(tempPath);
      temp->Rename(dst.get(), &e);
    }
    if (row.fails) {
      ASSERT_TRUE(e.CheckId(MsgOs::OsError));
      EXPECT_EQ(e.FmtText().ToString().rfind("rename: failed to rename " + target + " after 10", 0),
                0u)
          << e.FmtText().Text();
      EXPECT_EQ(ModeBits(tempPath), row.wantMode & ~mask) << "the source is left writable";
      EXPECT_EQ(ReadFile(tempPath), "new content");
      EXPECT_EQ(Tree(dir.path()), "f/(x)," + tempPath.substr(dir.path().size() + 1));
      EXPECT_EQ(ModeBits(target), 0755);
      continue;
    }
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    temp.reset();  // the moved file is no longer the temporary object's to delete
    EXPECT_EQ(Tree(dir.path()), "f");
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_EQ(ModeBits(target), row.wantMode & ~mask);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime), 1500000000);
  }
}

// One rename of the table: the files before, the rename, and the whole tree after.
struct RenameRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> before;  // path -> content; "/" ends a dir
  const char* from;
  const char* to;
  int caseMode;
  bool crossDevice;  // the system says the two lie on different file systems
  bool fails;
  const char* after;    // Tree() of the directory afterwards
  const char* toHolds;  // content of the target afterwards (null: not a file)
  int toMode = 0;       // the target's mode bits before the rename (0: as made)
};

TEST(FileIORenameTest, Table) {
  files::testing::QuickRetries quick;
  const RenameRow rows[] = {
      {"plain", {{"a", "A"}}, "a", "b", 0, false, false, "b", "A"},
      {"onto an existing file", {{"a", "A"}, {"b", "B"}}, "a", "b", 0, false, false, "b", "A"},
      {"onto a read-only file",
       {{"a", "A"}, {"b", "ro"}},
       "a",
       "b",
       0,
       false,
       false,
       "b",
       "A",
       0444},
      {"onto itself", {{"a", "A"}}, "a", "a", 0, false, false, "a", "A"},
      {"across file systems", {{"a", "A"}}, "a", "b", 0, true, false, "b", "A"},
      {"across file systems onto an existing file",
       {{"a", "A"}, {"b", "B"}},
       "a",
       "b",
       0,
       true,
       false,
       "b",
       "A"},
      {"a link across file systems", {{"a", "@target"}}, "a", "b", 0, true, false, "b", nullptr},
      {"a file becomes a directory of its own name",
       {{"foo", "F"}},
       "foo",
       "foo/bar",
       0,
       false,
       false,
       "foo/(bar)",
       "F"},
      {"and back: the directory gives way to the file in it",
       {{"foo/", ""}, {"foo/bar", "F"}},
       "foo/bar",
       "foo",
       0,
       false,
       false,
       "foo",
       "F"},
      {"through a chain of single directories",
       {{"d/", ""}, {"d/e/", ""}, {"d/e/x", "X"}},
       "d/e/x",
       "d",
       0,
       false,
       false,
       "d",
       "X"},
      {"case only, mode 0", {{"a", "A"}}, "a", "A", 0, false, false, "A", "A"},
      {"case only, mode 1", {{"a", "A"}}, "a", "A", 1, false, false, "A", "A"},
      {"case only, mode 2", {{"a", "A"}}, "a", "A", 2, false, false, "A", "A"},
      {"case only onto an existing file, mode 0 replaces",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       0,
       false,
       false,
       "a",
       "upper"},
      {"case only onto an existing file, mode 1 must not replace",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       1,
       false,
       true,
       "A,a",
       "lower"},
      {"case only onto an existing executable, mode 1: it keeps its mode",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       1,
       false,
       true,
       "A,a",
       "lower",
       0751},
      {"case only onto an existing file, mode 2 replaces",
       {{"A", "upper"}, {"a", "lower"}},
       "A",
       "a",
       2,
       false,
       false,
       "a",
       "upper"},
      {"a file never replaces a directory",
       {{"a", "A"}, {"d/", ""}, {"d/x", "X"}},
       "a",
       "d",
       0,
       false,
       true,
       "a,d/(x)",
       nullptr},
      {"a directory never replaces an empty directory",
       {{"d1/", ""}, {"d2/", ""}},
       "d1",
       "d2",
       0,
       false,
       true,
       "d1/(),d2/()",
       nullptr},
      {"a private directory in the way keeps its mode",
       {{"a", "A"}, {"d/", ""}, {"d/x", "X"}},
       "a",
       "d",
       0,
       false,
       true,
       "a,d/(x)",
       nullptr,
       0700},
  };
  for (const RenameRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedCaseMode mode(row.caseMode);
    TempDir dir;
    for (const auto& [path, content] : row.before) {
      std::string p = path;
      if (p.back() == '/')
        mkdir((dir / p.substr(0, p.size() - 1)).c_str(), 0755);
      else if (content[0] == '@')
        symlink(content + 1, (dir / p).c_str());
      else
        WriteFile(dir / p, content);
    }
    if (row.toMode) chmod((dir / row.to).c_str(), static_cast<mode_t>(row.toMode));
    const int toModeBefore = ModeBits(dir / row.to);
    // Links are moved by link objects, whose Chmod leaves the link alone.
    const bool link = row.before[0].second[0] == '@';
    auto src = Binary(dir / row.from, link ? TYPE_SYMLINK : TYPE_BINARY);
    src->perms_ = PERM_RW;
    src->SetDeleteOnClose();
    auto dst = Binary(dir / row.to, link ? TYPE_SYMLINK : TYPE_BINARY);
    Error e;
    ScopedCrossDevice::calls_ = 0;
    {
      std::unique_ptr<ScopedCrossDevice> fake;
      if (row.crossDevice) fake = std::make_unique<ScopedCrossDevice>(dir / row.from);
      src->Rename(dst.get(), &e);
    }
    if (row.crossDevice) {
      EXPECT_GT(ScopedCrossDevice::calls_, 0) << "the fake was never asked";
    }
    EXPECT_EQ(e.Test(), row.fails) << e.FmtText().Text();
    EXPECT_EQ(Tree(dir.path()), row.after);
    if (row.fails) {
      EXPECT_EQ(ModeBits(dir / row.to), toModeBefore) << "a failed rename leaves the target's mode";
    }
    if (row.toHolds) {
      EXPECT_EQ(ReadFile(dir / row.to), row.toHolds);
    }
    if (!row.fails && std::string(row.from) != row.to) {
      EXPECT_EQ(src->deleteOnClose_, 0) << "the moved file is no longer the source's to delete";
      if (row.toHolds) {
        EXPECT_TRUE(dst->Stat() & STAT_WRITABLE) << "the target gets PERM_RW";
      }
    }
    if (std::string(row.name) == "a link across file systems") {
      char target[64] = {};
      EXPECT_GT(readlink((dir / "b").c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "target");
    }
  }
}

TEST(FileIORenameTest, AcrossFileSystemsKeepsTheContentModeAndTime) {
  TempDir dir;
  std::string big(300000, 'q');
  WriteFile(dir / "a", big);
  chmod((dir / "a").c_str(), 0750);
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  ScopedCrossDevice fake(dir / "a");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "b"), big);
  EXPECT_EQ(ModeBits(dir / "b"), 0750);
  EXPECT_EQ(Binary(dir / "b")->StatModeTime(), 1100000000);
  EXPECT_EQ(Tree(dir.path()), "b");
  // Never replacing: an existing target stays, and the copy made on the way is gone again.
  WriteFile(dir / "a", "new");
  WriteFile(dir / "c", "old");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "c").c_str()), EEXIST);
  EXPECT_EQ(Tree(dir.path()), "a,b,c");
  EXPECT_EQ(ReadFile(dir / "c"), "old");
}

TEST(FileIORenameTest, AFailedRenameKeepsTheTargetItWouldHaveReplaced) {
  // The source vanished after its Chmod: the system rename fails and the target must still be
  // there (a delete-first rename would have lost it).
  files::testing::QuickRetries quick;
  TempDir dir;
  WriteFile(dir / "dst", "precious");
  chmod((dir / "dst").c_str(), 0444);
  mkdir((dir / "d").c_str(), 0755);
  auto src = Binary(dir / "d/src");
  WriteFile(dir / "d/src", "new");
  struct Vanish {
    static int Call(const char* from, const char* to, unsigned int flags) {
      ::unlink(from);
      return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
    }
  };
  FileIO::RenameCall old = FileIO::SetRenameCall(&Vanish::Call);
  Error e;
  src->Rename(Binary(dir / "dst").get(), &e);
  FileIO::SetRenameCall(old);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(ReadFile(dir / "dst"), "precious");
  EXPECT_EQ(ModeBits(dir / "dst") & 0200, 0) << "the target keeps its read-only state";
}

// The client's way of replacing a file, and every way it can fail: afterwards the directory holds
// what it held before (plus the finished target on success), never a temporary file.
TEST(FileIORenameTest, TemporaryFilesAreNeverLeftBehind) {
  files::testing::QuickRetries quick;
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> run;
    const char* after;
  };
  // Writes a temporary file beside target through a delete-on-close object and renames it over
  // target; the object goes out of scope whatever happened.
  auto replace = [](const std::string& target, const std::string& content, Error* e) {
    std::unique_ptr<FileSys> tmp(FileSys::MakeForType(TYPE_BINARY));
    tmp->SetDeleteOnClose();
    tmp->SetTempNameBeside(target.c_str());
    tmp->Open(FOM_WRITE, e);
    if (e->Test()) return;
    tmp->Write(content.data(), static_cast<int>(content.size()), e);
    tmp->Close(e);
    if (e->Test()) return;
    std::unique_ptr<FileSys> dst(FileSys::MakeForType(TYPE_BINARY));
    dst->SetPath(StrPtr(target.c_str()));
    tmp->Rename(dst.get(), e);
  };
  const Row rows[] = {
      {"success",
       [&](const std::string& d) {
         Error e;
         replace(d + "/f", "new", &e);
         EXPECT_FALSE(e.Test());
         EXPECT_EQ(ReadFile(d + "/f"), "new");
       },
       "f"},
      {"the target's directory is missing",
       [&](const std::string& d) {
         Error e;
         replace(d + "/f", "new", &e);
         EXPECT_TRUE(e.Test());
       },
       "f"},  // run below with the target in a missing directory
      {"the rename keeps failing",
       [&](const std::string& d) {
         mkdir((d + "/busy").c_str(), 0755);
         WriteFile(d + "/busy/x", "x");
         Error e;
         replace(d + "/busy", "new", &e);
         EXPECT_TRUE(e.Test());
       },
       "busy/(x),f"},
      {"a file that must become a directory, whose directories cannot be made",
       [&](const std::string& d) {
         ScopedTunable lfn("filesys.windows.lfn", 0);
         WriteFile(d + "/foo", "F");
         auto src = Binary(d + "/foo");
         src->SetDeleteOnClose();
         std::string deep = d + "/foo/" + std::string(200, 'l') + "/" + std::string(100, 'm');
         Error e;
         src->Rename(Binary(deep).get(), &e);
         EXPECT_TRUE(e.CheckIds(MsgFiles::RenameMkdirFailed)) << e.FmtText().Text();
         EXPECT_EQ(src->path_.ToString(), d + "/foo") << "the file went back to its own name";
         src->ClearDeleteOnClose();
       },
       "f,foo"},
      {"a directory that cannot give way",
       [&](const std::string& d) {
         mkdir((d + "/dir").c_str(), 0755);
         WriteFile(d + "/dir/x", "X");
         auto src = Binary(d + "/dir/x");
         // The walk that removes the emptied directory stops right there.
         src->stopDir_.Set(StrPtr((d + "/dir").c_str()));
         Error e;
         src->Rename(Binary(d + "/dir").get(), &e);
         EXPECT_TRUE(e.Test());
         EXPECT_EQ(src->path_.ToString(), d + "/dir/x");
       },
       "dir/(x),f"},
      {"across file systems onto a directory",
       [&](const std::string& d) {
         mkdir((d + "/dir").c_str(), 0755);
         WriteFile(d + "/dir/x", "X");
         WriteFile(d + "/a", "A");
         ScopedCrossDevice fake(d + "/a");
         Error e;
         Binary(d + "/a")->Rename(Binary(d + "/dir").get(), &e);
         EXPECT_TRUE(e.Test());
       },
       "a,dir/(x),f"},
      {"a link whose rename fails",
       [&](const std::string& d) {
         std::unique_ptr<FileSys> link(FileSys::MakeForType(TYPE_SYMLINK));
         link->SetDeleteOnClose();
         link->SetTempNameBeside((d + "/l").c_str());
         Error e;
         link->Open(FOM_WRITE, &e);
         link->Write("target", 6, &e);
         link->Close(&e);
         ASSERT_FALSE(e.Test()) << e.FmtText().Text();
         link->Rename(Binary(d + "/missing/l").get(), &e);
         EXPECT_TRUE(e.Test());
       },
       "f"},
      {"an exclusive create of an existing file",
       [&](const std::string& d) {
         auto f = Binary(d + "/f", TYPE_BINARY | TYPE_M_EXCL);
         f->SetDeleteOnClose();
         Error e;
         f->Open(FOM_WRITE, &e);
         EXPECT_TRUE(e.Test());
         EXPECT_TRUE(f->OpenFailedBusy());
       },
       "f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    WriteFile(dir / "f", "old");
    if (std::string(row.name) == "the target's directory is missing")
      row.run(dir / "missing");
    else
      row.run(dir.path());
    EXPECT_EQ(Tree(dir.path()), row.after);
    EXPECT_EQ(ReadFile(dir / "f"), std::string(row.name) == "success" ? "new" : "old");
  }
}

// A directory in the way whose listing fails, as a directory the user may not read does.
class UnlistableDir : public FileIOBinary {
 public:
  StrArray* ScanDirectory(Error* e) override {
    e->SetOsError("opendir", path_.Text(), EACCES);
    return new StrArray();
  }
};

// Fails every rename to a temporary name (a name a nested rename moves a file aside to), and
// passes the others to the system, while it lives.
class ScopedTempRenamesFail {
 public:
  ScopedTempRenamesFail() { old_ = FileIO::SetRenameCall(&Call); }
  ~ScopedTempRenamesFail() { FileIO::SetRenameCall(old_); }
  ScopedTempRenamesFail(const ScopedTempRenamesFail&) = delete;
  ScopedTempRenamesFail& operator=(const ScopedTempRenamesFail&) = delete;

 private:
  static int Call(const char* from, const char* to, unsigned int flags) {
    if (files::testing::HasTempName(to)) {
      errno = EACCES;
      return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  FileIO::RenameCall old_;
};

// Each step of a rename between nested paths that can fail, with its message. The file being
// renamed is a temporary file marked delete-on-close, as the client's are: it must stay where it
// was, and still be the object's to delete.
TEST(FileIORenameTest, NestedRenameFailures) {
  files::testing::QuickRetries quick;
  ScopedTunable lfn("filesys.windows.lfn", 0);
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before;  // path -> content; "/" ends a dir
    const char* from;
    const char* to;
    bool tempRenamesFail;
    bool unlistableTarget;
    bool longPath;  // below directories that make the source's path longer than 260 bytes
    const ErrorId* id;
    const char* message;  // the message's start; "@" stands for the directory of the row
    const char* after;
  };
  const Row rows[] = {
      {"the file cannot be moved aside to make way for a directory",
       {{"foo", "F"}},
       "foo",
       "foo/bar",
       true,
       false,
       false,
       &MsgFiles::RenameTempFailed,
       "Rename of @/foot",
       "foo"},
      {"the file cannot be moved out of the directory in its way",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       true,
       false,
       false,
       &MsgFiles::RenameTempFailed,
       "Rename of @/dt",
       "d/(x)"},
      {"the directory in the way cannot be listed",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       false,
       true,
       false,
       &MsgFiles::RenameDirSearchFailed,
       "Rename directory search for @/d failed.",
       "d/(x)"},
      {"the emptied directory cannot be removed",
       {{"d/", ""}, {"d/x", "X"}},
       "d/x",
       "d",
       false,
       false,
       true,
       &MsgFiles::RenameRmdirFailed,
       "Rename directory removal for @/d/x failed.",
       "d/(x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string base = dir.path();
    if (row.longPath) {
      base += "/" + std::string(150, 'l');
      mkdir(base.c_str(), 0755);
      base += "/" + std::string(150, 'm');
      mkdir(base.c_str(), 0755);
    }
    for (const auto& [path, content] : row.before) {
      std::string p = path;
      if (p.back() == '/')
        mkdir((base + "/" + p.substr(0, p.size() - 1)).c_str(), 0755);
      else
        WriteFile(base + "/" + p, content);
    }
    const std::string from = base + "/" + row.from;
    ASSERT_EQ(from.size() > 260, row.longPath);
    auto src = Binary(from);
    src->SetDeleteOnClose();
    std::unique_ptr<FileIOBinary> dst;
    if (row.unlistableTarget)
      dst = std::make_unique<UnlistableDir>();
    else
      dst = std::make_unique<FileIOBinary>();
    dst->SetPath(StrPtr((base + "/" + row.to).c_str()));
    Error e;
    {
      std::unique_ptr<ScopedTempRenamesFail> fail;
      if (row.tempRenamesFail) fail = std::make_unique<ScopedTempRenamesFail>();
      src->Rename(dst.get(), &e);
    }
    ASSERT_TRUE(e.CheckIds(*row.id)) << e.FmtText().Text();
    std::string message = row.message;
    message.replace(message.find('@'), 1, base);
    EXPECT_NE(e.FmtText().ToString().find(message), std::string::npos) << e.FmtText().Text();
    EXPECT_EQ(Tree(base), row.after);
    EXPECT_EQ(src->path_.ToString(), from) << "the object still names the file";
    EXPECT_EQ(src->deleteOnClose_, 1);
    src.reset();
    EXPECT_FALSE(Exists(from)) << "and deletes it";
  }
}

TEST(FileIORenameTest, ADirectoryWithOtherFilesStays) {
  files::testing::QuickRetries quick;
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  WriteFile(dir / "d/x", "x");
  WriteFile(dir / "d/other", "o");
  auto src = Binary(dir / "d/x");
  auto dst = Binary(dir / "d");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_TRUE(e.CheckIds(MsgFiles::RenameDirNotEmpty));
  EXPECT_NE(e.FmtText().ToString().find("Rename failed, directory " + (dir / "d") + " not empty."),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir / "d/x"), "x");
  EXPECT_EQ(ReadFile(dir / "d/other"), "o");
}

TEST(FileIORenameTest, AFailingRenameReportsTheAttemptsAndRestoresTheTarget) {
  files::testing::QuickRetries quick;
  TempDir dir;
  WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  WriteFile(dir / "src", "new");
  auto src = Binary(dir / "src");
  // The target's directory does not exist: every attempt fails.
  auto dst = Binary(dir / "no/such/dir");
  Error e;
  src->Rename(dst.get(), &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(e.FmtText().ToString().rfind(
                "rename: failed to rename " + (dir / "no/such/dir") + " after 10 attempts: ", 0),
            0u)
      << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "src"), "new");
}

TEST(FileIORenameTest, RenamePathNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "a", "a");
  WriteFile(dir / "b", "b");
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "b").c_str()), EEXIST);
  EXPECT_EQ(FileIO::RenamePath((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "c"), "a");
  EXPECT_EQ(ReadFile(dir / "b"), "b");
}

}  // namespace
