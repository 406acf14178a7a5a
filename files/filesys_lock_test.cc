// Tests of lock files on real files: taking and releasing, waiting for a held lock, removing a lock
// left behind, never removing one a live holder keeps, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::Exists;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;
using support::testing::ScopedTunable;

// Exercises CreateLockFile against real files in a temporary directory. Make builds the file
// object whose lock is wanted. The lock comes back as a second object that owns the ".lck" file
// beside it, and destroying that object removes the file. Age backdates a lock file so that no
// test has to sit out the delay, and ScopedTunable bounds the tries so that a waiter gives up
// soon. Directory listings then show what was left or removed.
std::unique_ptr<FileSys> Make(const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Makes path look as if it was last written age seconds ago.
void Age(const std::string& path, int64_t age) {
  struct timespec times[2];
  // Counted from the current clock, as staleness depends on the age: an age of 91 gives a time 91
  // seconds back.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(CurrentTimeSeconds() - age);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A failed assertion here ends only this helper; the calling test goes on with the file's old
  // time.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileSysLockTest, TakenExclusivelyAndReleasedByDeletingTheObject) {
  TempDir dir;
  auto f = Make(dir / "tickets");
  Error e;
  std::unique_ptr<FileSys> lock(f->CreateLockFile(&e));
  ASSERT_NE(lock, nullptr) << e.FmtText().Text();
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(lock->Path()->ToString(), dir / "tickets.lck");
  EXPECT_EQ(lock->type_, static_cast<uint32_t>(TYPE_BINARY | TYPE_M_EXCL));
  EXPECT_TRUE(Exists(dir / "tickets.lck"));
  // Destroying the object is the release: the empty listing on the next line shows that the lock
  // file went with it.
  lock.reset();
  EXPECT_EQ(Tree(dir.path()), "");
  // And can be had again.
  lock.reset(f->CreateLockFile(&e));
  ASSERT_NE(lock, nullptr);
  lock.reset();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileSysLockTest, AHeldLockIsNotHadAndTheWaiterGivesUp) {
  TempDir dir;
  auto f = Make(dir / "t");
  Error e;
  std::unique_ptr<FileSys> held(f->CreateLockFile(&e));
  ASSERT_NE(held, nullptr);
  {
    SCOPED_TRACE("filesys.locktry 1: no attempt at all");
    ScopedTunable tries("filesys.locktry", 1);
    Error we;
    EXPECT_EQ(f->CreateLockFile(&we), nullptr);
    EXPECT_TRUE(we.CheckId(MsgFiles::LockTooManyTries));
    EXPECT_TRUE(we.IsFatal());
    EXPECT_EQ(we.FmtText().ToString(), "Too many trys to get lock " + (dir / "t.lck") + ".");
  }
  {
    SCOPED_TRACE("a fresh lock is waited for, not removed");
    ScopedTunable tries("filesys.locktry", 2);
    // The ages 89 here and 91 below lie on either side of filesys.lockdelay, so the two blocks
    // differ in whether the lock counts as old.
    Age(dir / "t.lck", 89);
    Error we;
    EXPECT_EQ(f->CreateLockFile(&we), nullptr);
    EXPECT_TRUE(we.CheckId(MsgFiles::LockTooManyTries));
  }
  {
    SCOPED_TRACE("a lock older than filesys.lockdelay whose holder lives is still not removed");
    ScopedTunable tries("filesys.locktry", 3);
    Age(dir / "t.lck", 91);
    Error we;
    EXPECT_EQ(f->CreateLockFile(&we), nullptr);
    EXPECT_TRUE(we.CheckId(MsgFiles::LockTooManyTries));
  }
  // Must come before held is reset: it shows that none of the waiters that gave up took the
  // holder's file away.
  EXPECT_EQ(Tree(dir.path()), "t.lck");
  held.reset();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileSysLockTest, ALockLeftBehindIsRemovedOnceItIsOldEnough) {
  TempDir dir;
  auto f = Make(dir / "t");
  // A lock file nobody holds (its process died), older than filesys.lockdelay.
  WriteFile(dir / "t.lck", "");
  Age(dir / "t.lck", 91);
  ScopedTunable tries("filesys.locktry", 3);
  Error e;
  std::unique_ptr<FileSys> lock(f->CreateLockFile(&e));
  ASSERT_NE(lock, nullptr) << e.FmtText().Text();
  // The file left behind was 91 seconds old, so a time within the last 10 shows it was replaced
  // and not taken over.
  EXPECT_GT(lock->StatModeTime(), CurrentTimeSeconds() - 10) << "a new lock file";
  lock.reset();
  EXPECT_EQ(Tree(dir.path()), "");
}

TEST(FileSysLockTest, Failures) {
  TempDir dir;
  {
    SCOPED_TRACE("the lock's directory is missing");
    auto f = Make(dir / "missing/t");
    Error e;
    EXPECT_EQ(f->CreateLockFile(&e), nullptr);
    ASSERT_TRUE(e.CheckId(MsgFiles::LockUnrecoverable));
    // Finding the prefix at position 0 means the message starts with it; the system's own error
    // text after it is not compared.
    EXPECT_EQ(
        e.FmtText().ToString().rfind("Unrecoverable lock error '" + (dir / "missing/t.lck") +
                                         "' (open for write: " + (dir / "missing/t.lck") + ": ",
                                     0),
        0u)
        << e.FmtText().Text();
  }
  {
    SCOPED_TRACE("a stale lock that cannot be removed ends the attempts with the removal's error");
    // A directory under the lock's name makes the removal fail, since unlink does not remove
    // directories.
    mkdir((dir / "d.lck").c_str(), 0755);
    // Without the backdating the lock would count as fresh and no removal would be tried.
    Age(dir / "d.lck", 91);
    auto f = Make(dir / "d");
    Error e;
    EXPECT_EQ(f->CreateLockFile(&e), nullptr);
    ASSERT_TRUE(e.CheckId(MsgOs::OsError));
    EXPECT_EQ(e.FmtText().ToString().rfind("unlink: " + (dir / "d.lck"), 0), 0u)
        << e.FmtText().Text();
  }
  EXPECT_EQ(Tree(dir.path()), "d.lck/()");
}

}  // namespace
