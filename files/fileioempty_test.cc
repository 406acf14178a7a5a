// Tests of the empty-file object: nothing is read, written or touched on the real file.
#include "files/fileioempty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileiosymlink.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/messages/msgos.h"

namespace {

using files::testing::Exists;
using files::testing::Make;
using files::testing::ModeBits;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::Tree;
using files::testing::WriteFile;

// A real file with content stands at the path, so an operation that did reach the disk would show.
// The calls that would rewrite, truncate, protect, delete or rename it all run first, sharing one
// Error, and the file is inspected afterwards.
TEST(FileIOEmptyTest, NothingIsReadWrittenOrTouched) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  auto f = Make(TYPE_EMPTY, dir / "f");
  ASSERT_NE(dynamic_cast<FileIOEmpty*>(f.get()), nullptr);
  Error e;
  EXPECT_EQ(f->Stat(), STAT_EMPTY);
  EXPECT_EQ(f->StatModeTime(), 0);
  EXPECT_EQ(f->StatModeTimeHP(), PreciseTime(0, 0));
  // Starting from 0 makes sure that the -1 below was stored by SizeInto.
  int64_t size = 0;
  f->SizeInto(&size);
  EXPECT_EQ(size, -1);
  // The x must be gone afterwards: ReadAll replaces the buffer even when nothing is read.
  StrBuf all("x");
  f->ReadAll(&all, &e);
  EXPECT_EQ(all, "");
  StrBuf md5;
  EXPECT_EQ(f->DigestMD5(&md5, &e), 0);
  EXPECT_EQ(md5, "D41D8CD98F00B204E9800998ECF8427E");
  f->WriteAll(StrPtr("new"), &e);
  f->Truncate(&e);
  f->Chmod(PERM_RO, &e);
  f->Unlink(&e);
  // The target object is a temporary that lives until the end of this statement, long enough for
  // Rename to use it.
  f->Rename(Make(TYPE_BINARY, dir / "g").get(), &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(ReadFile(dir / "f"), "content");
  EXPECT_EQ(ModeBits(dir / "f") & 0200, 0200);
  EXPECT_EQ(Tree(dir.path()), "f");
}

}  // namespace
