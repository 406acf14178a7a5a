// Tests of the directory object on real directories: it reads and writes nothing and removes its
// tree when marked delete-on-close.
#include "files/fileiodir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileioempty.h"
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

// Two directories go through the factory's object in turn: keep is never marked and outlives its
// object, while t is marked and goes with it. Each object sits in a block of its own, because the
// removal runs in the destructor and the check after the block must come later.
TEST(FileIODirTest, CleanupRemovesTheTreeWhenMarked) {
  TempDir dir;
  mkdir((dir / "t").c_str(), 0755);
  // Mode 0555 denies writing in sub, so the marked tree holds a read-only directory as well as a
  // file.
  mkdir((dir / "t/sub").c_str(), 0555);
  WriteFile(dir / "t/f", "f");
  mkdir((dir / "keep").c_str(), 0755);
  {
    auto d = Make(TYPE_DIRECTORY, dir / "keep");
    ASSERT_NE(dynamic_cast<FileIODir*>(d.get()), nullptr);
    Error e;
    d->Open(FOM_WRITE, &e);
    d->Write("x", 1, &e);
    char c;
    EXPECT_EQ(d->Read(&c, 1, &e), 0);
    EXPECT_EQ(d->Handle(), nullptr);
    EXPECT_EQ(d->FileSize(), 0);
    EXPECT_EQ(d->Tell(), 0);
    d->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(d->Stat() & STAT_DIR);
  }
  EXPECT_TRUE(Exists(dir / "keep")) << "not marked: kept";
  {
    auto d = Make(TYPE_DIRECTORY, dir / "t");
    d->SetDeleteOnClose();
  }
  // The exact listing shows both that t is gone with all it held and that keep is the one entry
  // left.
  EXPECT_EQ(Tree(dir.path()), "keep/()");
}

}  // namespace
