// Paths with a NUL byte: the system would stop such a name at the NUL, so every file operation must
// refuse it before touching anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "files/digest.h"
#include "files/fileioappend.h"
#include "files/fileioapple.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/fileiounicode.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using files::testing::Exists;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;

// Runs a table of file operations on paths holding a NUL byte and checks that each is refused or
// answers as for a missing file. Every row gets a new file object and Error, its outcome is folded
// into one string, and the directory listing is compared with the one taken before the first row.
// All rows share one directory, so damage done by one row also shows in those after it. A second
// test pins the refusal's message and the paths that are let through.
std::unique_ptr<FileSys> MakeFile(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  // The path goes in as a C string, which ends at the first NUL, so this helper serves only for
  // paths without one.
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

// The system stops a name at its first NUL byte, so "victim\0.txt" would reach "victim". Every
// operation that takes a path must refuse such a path and leave the file before the NUL alone.
TEST(FileSysPathTest, APathWithANulByteIsRefusedByEveryOperation) {
  TempDir dir;
  WriteFile(dir / "victim", "keep");
  // Set explicitly, so that the mode checked at the end does not depend on the umask.
  chmod((dir / "victim").c_str(), 0644);
  // A fixed time in the past: any write or time change that reached the file would move it, and
  // the last check would see that.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (dir / "victim").c_str(), times, 0);
  mkdir((dir / "vdir").c_str(), 0755);
  WriteFile(dir / "vdir/inner", "x");
  // An empty directory is what RemoveEmptyParents would delete if it stopped at the NUL.
  mkdir((dir / "empty").c_str(), 0755);
  WriteFile(dir / "src", "src");
  const std::string before = Tree(dir.path());

  // Built by count, because a string made from the literal "\0" alone would be empty.
  const std::string nul(1, '\0');
  const std::string victim = dir / "victim" + nul + ".txt";
  // Passes the length along with the bytes, so the NUL and what follows it reach the object;
  // SetPath itself takes such a path without complaint.
  auto at = [](uint32_t type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
    f->SetPath(StrPtr(path.data(), static_cast<uint32_t>(path.size())));
    return f;
  };
  auto text = [](const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
  };

  // One operation and its expected outcome. The outcome is "refused", "refused" with the answer
  // after it, or, for calls that report no error, the bare answer or "no error".
  struct Row {
    const char* name;
    uint32_t type;
    std::string path;
    // Runs the operation on a file object of type at path; what it answered, "" for nothing.
    std::function<std::string(FileSys* f, Error* e)> run;
    // "refused" when the Error must hold the refusal, then the answer.
    std::string want;
  };
  const Row rows[] = {
      {"open for read", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->Open(FOM_READ, e);
         return std::string();
       },
       "refused"},
      {"open for write", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->Open(FOM_WRITE, e);
         return std::string();
       },
       "refused"},
      {"open of an append file", TYPE_TEXT | TYPE_M_APPEND, victim,
       [](FileSys* f, Error* e) {
         f->Open(FOM_WRITE, e);
         return std::string();
       },
       "refused"},
      {"whole write", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->WriteAll(StrPtr("new"), e);
         return std::string();
       },
       "refused"},
      {"whole read", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         StrBuf all;
         f->ReadAll(&all, e);
         return all.ToString();
       },
       "refused"},
      {"digest", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         StrBuf md5;
         f->DigestMD5(&md5, e);
         return md5.ToString();
       },
       "refused"},
      {"truncate", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->Truncate(e);
         return std::string();
       },
       "refused"},
      {"unlink", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->Unlink(e);
         return std::string();
       },
       "refused"},
      {"unlink once", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->UnlinkOnce(e);
         return std::string();
       },
       "refused"},
      {"rename away", TYPE_BINARY, victim,
       [&](FileSys* f, Error* e) {
         // Here the source has the NUL and the target is sound; the next row swaps them, so both
         // names must be checked. The temporary target lives until the call ends.
         f->Rename(at(TYPE_BINARY, dir / "moved").get(), e);
         return std::string();
       },
       "refused"},
      {"rename onto", TYPE_BINARY, dir / "src",
       [&](FileSys* f, Error* e) {
         f->Rename(at(TYPE_BINARY, victim).get(), e);
         return std::string();
       },
       "refused"},
      {"copy-and-empty rename of an append file onto", TYPE_TEXT | TYPE_M_APPEND, dir / "src",
       [&](FileSys* f, Error* e) {
         f->Rename(at(TYPE_BINARY, victim).get(), e);
         return std::string();
       },
       "refused"},
      {"copy onto", TYPE_BINARY, dir / "src",
       [&](FileSys* f, Error* e) {
         f->CopyContentTo(at(TYPE_BINARY, victim).get(), PERM_RW, e);
         return std::string();
       },
       "refused"},
      {"chmod", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->Chmod(PERM_RO, e);
         return std::string();
       },
       "refused"},
      {"modification time", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         // ChmodTime takes no time argument, so the time is set in the object first. It differs
         // from the time given to the victim, so a change would show.
         f->modTime_ = 1500000000;
         f->ChmodTime(e);
         return std::string();
       },
       "refused"},
      {"precise modification time", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->ChmodTimeHP(PreciseTime(1500000000, 0), e);
         return std::string();
       },
       "refused"},
      {"file attribute", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         f->SetFileAttribute(1, e);
         return std::string();
       },
       "refused"},
      {"extended attribute written", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         const StrPtr value("v");
         f->SetExtendedAttribute(StrPtr("k"), &value, e);
         return std::string();
       },
       "refused"},
      {"extended attributes read", TYPE_BINARY, victim,
       [](FileSys* f, Error* e) {
         StrBuf value;
         f->GetExtendedAttribute(StrPtr("k"), &value, e);
         return value.ToString();
       },
       "refused"},
      {"directory scan", TYPE_BINARY, dir / "vdir" + nul + "x",
       [](FileSys* f, Error* e) {
         // The result is used without a null test, so a refused scan must still return an array.
         // Had the name stopped at the NUL, vdir would be scanned and its one entry would give "1
         // names".
         std::unique_ptr<StrArray> names(f->ScanDirectory(e));
         return std::to_string(names->Size()) + " names";
       },
       "refused 0 names"},
      {"parent directories made", TYPE_BINARY, dir / "src",
       [&](FileSys* f, Error* e) {
         // The object's own path is sound; the NUL is in the argument. Cut at the NUL, the first
         // directory made would be "made", which the listing would show.
         f->MakeParentDirs(text(dir / "made" + nul + "x/sub/f"), e);
         return std::string();
       },
       "refused"},
      {"empty parents removed", TYPE_BINARY, dir / "src",
       [&](FileSys* f, Error* e) {
         f->RemoveEmptyParents(text(dir / "empty" + nul + "x/f"), e);
         return std::string();
       },
       "refused"},
      {"lock file", TYPE_BINARY, dir / "lockme" + nul + "x",
       [](FileSys* f, Error* e) {
         // The lock suffix lands after the NUL, so a name cut there would create "lockme" itself.
         // A lock handed out despite the error would turn the outcome into "refused locked".
         std::unique_ptr<FileSys> lock(f->CreateLockFile(e));
         return std::string(lock ? "locked" : "");
       },
       "refused"},
      {"checked path", TYPE_BINARY, dir / "src",
       [&](FileSys* f, Error* e) {
         // Unlike SetPath, this reports the refusal when the path is set, before any operation.
         f->SetPathChecked(text(victim), e);
         return std::string();
       },
       "refused"},
      {"link made", TYPE_SYMLINK, dir / "link" + nul + "x",
       [](FileSys* f, Error* e) {
         f->Open(FOM_WRITE, e);
         // The bytes written are the link's target. One Error goes through all three calls, so the
         // row does not fix which of them refuses.
         f->Write("victim", 6, e);
         f->Close(e);
         return std::string();
       },
       "refused"},
      {"link made with a NUL in its target", TYPE_SYMLINK, dir / "link",
       [](FileSys* f, Error* e) {
         f->Open(FOM_WRITE, e);
         // The length 8 counts the six letters, the NUL and the "x", so the NUL is part of the
         // target. The link's own path is sound here.
         f->Write("victim\0x", 8, e);
         f->Close(e);
         return std::string();
       },
       "refused"},
      {"link read", TYPE_SYMLINK, victim,
       [](FileSys* f, Error* e) {
         f->Open(FOM_READ, e);
         return std::string();
       },
       "refused"},
      {"status", TYPE_BINARY, victim,
       [](FileSys* f, Error*) { return "stat " + std::to_string(f->Stat()); }, "stat 0"},
      {"modification time read", TYPE_BINARY, victim,
       [](FileSys* f, Error*) { return "time " + std::to_string(f->StatModeTime()); }, "time -1"},
      {"size", TYPE_BINARY, victim,
       [](FileSys* f, Error*) { return "size " + std::to_string(f->FileSize()); }, "size -1"},
      {"type", TYPE_BINARY, victim,
       [](FileSys* f, Error*) {
         // SniffType has no Error to fill, so a path that no file can have is typed as missing.
         return std::string(f->SniffType() == TYPE_MISSING ? "missing" : "a type");
       },
       "missing"},
      {"file deleted on close", TYPE_BINARY, victim,
       [](FileSys* f, Error*) {
         // The deletion would come only when the object goes away, and there is no Error to report
         // to. The proof is the listing taken after the row, not the answer.
         f->SetDeleteOnClose();
         return std::string();
       },
       "no error"},
      {"directory deleted on close", TYPE_DIRECTORY, dir / "vdir" + nul + "x",
       [](FileSys* f, Error*) {
         f->SetDeleteOnClose();
         return std::string();
       },
       "no error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    {
      // Destroyed at the end of this block, before the listing is compared, so that anything done
      // on destruction is caught too.
      std::unique_ptr<FileSys> f = at(row.type, row.path);
      Error e;
      const std::string answer = row.run(f.get(), &e);
      // The refusal is tested first; any other error is spelled out in the outcome, so a row that
      // failed for the wrong reason does not pass.
      if (e.CheckId(MsgFiles::PathHasNul))
        got = answer.empty() ? "refused" : "refused " + answer;
      else if (e.Test())
        got = "another error: " + e.FmtText().ToString();
      else
        got = answer.empty() ? "no error" : answer;
    }
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(Tree(dir.path()), before);
  }
  // The victim's content, mode and time are checked once, after all rows have run.
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  EXPECT_EQ(files::testing::ModeBits(dir / "victim"), 0644);
  EXPECT_EQ(MakeFile(TYPE_BINARY, dir / "victim")->StatModeTime(), 1000000000);
}

TEST(FileSysPathTest, TheRefusalShowsWhereTheNulIs) {
  Error e;
  // The length 15 is 10 for "dir/victim", 1 for the NUL and 4 for ".txt". True means refused.
  EXPECT_TRUE(FileSys::RefuseNulPath(StrPtr("dir/victim\0.txt", 15), &e));
  // The NUL is shown as a backslash and a zero, so the message itself holds no NUL and is not cut
  // short.
  EXPECT_EQ(e.FmtText().ToString(), "Filename 'dir/victim\\0.txt' contains a NUL byte.");
  Error none;
  EXPECT_FALSE(FileSys::RefuseNulPath(StrPtr("dir/victim.txt"), &none));
  // An empty path has no NUL and is let through; this check looks for nothing else.
  EXPECT_FALSE(FileSys::RefuseNulPath(StrPtr(""), &none));
  EXPECT_FALSE(none.Test());
}

}  // namespace
