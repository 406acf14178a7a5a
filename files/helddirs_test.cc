// Tests of HeldDirs and of the exclusive create below a held directory (FileIOBinary's
// CreateNextOpenIn).
#include "files/helddirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/fileiobinary.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"

namespace {

using files::testing::Binary;
using files::testing::Exists;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::WriteFile;

ino_t InodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A path's directory part is what is held, and the name is the rest; a path with no directory
// part, or one ending in a separator, or below something that is no directory, holds nothing.
TEST(HeldDirsTest, GetForHoldsThePathsDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  WriteFile(dir / "plain", "x");
  HeldDirs held;
  const struct {
    std::string path;
    const char* name;  // null: nothing held
    std::string heldDir;
  } rows[] = {
      {dir / "d/f", "f", dir / "d"},
      {dir / "top", "top", dir.path()},
      {"/etc", "etc", "/"},
      {"relative", nullptr, ""},
      {dir / "d/", nullptr, ""},
      {dir / "plain/f", nullptr, ""},
      {dir / "missing/f", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const char* name = "untouched";
    const std::shared_ptr<const HeldDir> got = held.GetFor(row.path.c_str(), &name);
    if (!row.name) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(name, "untouched");
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(InodeOf(got->Descriptor()), InodeOf(row.heldDir));
    EXPECT_TRUE(got->AtItsPath());
  }
}

// A held directory is at its path while a look at the path finds it where it was opened: not once
// it or a directory above it was moved away (also with a link at the old place that leads to it
// now), another directory took its place or it was removed; again once it is moved back. Held by
// a path through a link, also not once the link leads elsewhere.
TEST(HeldDirsTest, AtItsPathWhileALookAtThePathFindsItWhereItWas) {
  TempDir dir;
  const std::string top = dir / "top", d = dir / "top/d", away = dir / "away";
  const std::string viaLink = dir / "link/d";
  const auto move = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  };
  const auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  };
  const struct {
    const char* name;
    const std::string& held;  // the path it is held by
    std::function<void()> change;
    bool at;
  } rows[] = {
      {"unchanged", d, [] {}, true},
      {"moved away", d, [&] { move(d, away); }, false},
      {"a directory above moved away", d, [&] { move(top, away); }, false},
      {"another in its place", d,
       [&] {
         move(d, away);
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
       },
       false},
      {"removed", d, [&] { ASSERT_EQ(::rmdir(d.c_str()), 0); }, false},
      {"moved away and back", d,
       [&] {
         move(d, away);
         move(away, d);
       },
       true},
      {"moved away with a link to it in its place", d,
       [&] {
         move(d, away);
         link(away, d);
       },
       false},
      {"a directory above moved away with a link to it in its place", d,
       [&] {
         move(top, away);
         link(away, top);
       },
       false},
      {"held through a link, unchanged", viaLink, [] {}, true},
      {"held through a link, the link led elsewhere", viaLink,
       [&] {
         ASSERT_TRUE(std::filesystem::create_directories(away + "/d"));
         ASSERT_EQ(::unlink((dir / "link").c_str()), 0);
         link(away, dir / "link");
       },
       false},
      {"held through a link, moved away with a link to it in its place", viaLink,
       [&] {
         move(d, away);
         link(away, d);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(top);
    std::filesystem::remove_all(away);
    std::filesystem::remove(dir / "link");
    ASSERT_TRUE(std::filesystem::create_directories(d));
    link(top, dir / "link");
    HeldDirs held;
    int err = 0;
    const std::shared_ptr<const HeldDir> got = held.Share(row.held.data(), row.held.size(), &err);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Dir(), row.held);
    ASSERT_TRUE(got->AtItsPath());
    row.change();
    EXPECT_EQ(got->AtItsPath(), row.at);
  }
}

// A held descriptor keeps naming the directory it was opened on (so a directory moved away shows
// which entries are still held): the least recently used one goes when one more is opened, Forget
// and Clear close theirs, and what is no directory is refused.
TEST(HeldDirsTest, HoldsTheMostRecentlyUsedDirectories) {
  TempDir dir;
  auto name = [&](size_t i) { return dir / ("d" + std::to_string(i)); };
  for (size_t i = 0; i <= HeldDirs::kMaxHeld; ++i) ASSERT_EQ(::mkdir(name(i).c_str(), 0755), 0);
  HeldDirs held;
  int err = -1;
  auto get = [&](const std::string& path) { return held.Get(path.data(), path.size(), &err); };
  for (size_t i = 0; i < HeldDirs::kMaxHeld; ++i) ASSERT_GE(get(name(i)), 0) << i;
  EXPECT_EQ(err, 0);
  ASSERT_GE(get(name(0)), 0);  // used again: d1 is now the oldest
  ASSERT_GE(get(name(HeldDirs::kMaxHeld)), 0);
  EXPECT_EQ(held.Count(), HeldDirs::kMaxHeld);

  ASSERT_EQ(std::rename(name(0).c_str(), (dir / "moved0").c_str()), 0);
  ASSERT_EQ(std::rename(name(1).c_str(), (dir / "moved1").c_str()), 0);
  const int kept = get(name(0));
  ASSERT_GE(kept, 0);
  EXPECT_EQ(InodeOf(kept), InodeOf(dir / "moved0"));
  EXPECT_EQ(get(name(1)), -1);
  EXPECT_EQ(err, ENOENT);

  held.Forget(name(0).data(), name(0).size());
  EXPECT_EQ(get(name(0)), -1);
  EXPECT_EQ(err, ENOENT);

  WriteFile(dir / "file", "x");
  EXPECT_EQ(get(dir / "file"), -1);
  EXPECT_EQ(err, ENOTDIR);
  const std::string withNul = name(2) + std::string(1, '\0') + "x";
  EXPECT_EQ(get(withNul), -1);
  EXPECT_EQ(err, EINVAL);

  held.Clear();
  EXPECT_EQ(held.Count(), 0u);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A shared descriptor outlives every way HeldDirs lets go of it (Forget, Clear, an open that pushes
// it out, the destructor) and still names its directory; it closes with its last holder, and one
// HeldDirs no longer holds is opened anew by the next Share.
TEST(HeldDirsTest, SharedDescriptorsCloseWithTheirLastHolder) {
  TempDir dir;
  auto name = [&](size_t i) { return dir / ("d" + std::to_string(i)); };
  for (size_t i = 0; i <= HeldDirs::kMaxHeld; ++i) ASSERT_EQ(::mkdir(name(i).c_str(), 0755), 0);
  struct Row {
    const char* name;
    void (*letGo)(std::unique_ptr<HeldDirs>*, const std::function<std::string(size_t)>&);
  } rows[] = {
      {"Forget", [](auto* held, const auto& n) { (*held)->Forget(n(0).data(), n(0).size()); }},
      {"Clear", [](auto* held, const auto&) { (*held)->Clear(); }},
      {"pushed out",
       [](auto* held, const auto& n) {
         int err = 0;
         for (size_t i = 1; i <= HeldDirs::kMaxHeld; ++i)
           ASSERT_GE((*held)->Get(n(i).data(), n(i).size(), &err), 0);
       }},
      {"destroyed", [](auto* held, const auto&) { held->reset(); }},
  };
  const std::function<std::string(size_t)> n = name;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto held = std::make_unique<HeldDirs>();
    int err = -1;
    std::shared_ptr<const HeldDir> shared = held->Share(name(0).data(), name(0).size(), &err);
    ASSERT_TRUE(shared);
    EXPECT_EQ(err, 0);
    const int fd = shared->Descriptor();
    EXPECT_EQ(held->Get(name(0).data(), name(0).size(), &err), fd);
    r.letGo(&held, n);
    ASSERT_TRUE(IsOpen(fd));
    EXPECT_EQ(InodeOf(fd), InodeOf(name(0)));
    if (held) {
      std::shared_ptr<const HeldDir> again = held->Share(name(0).data(), name(0).size(), &err);
      ASSERT_TRUE(again);
      EXPECT_NE(again->Descriptor(), fd);
    }
    shared.reset();
    EXPECT_FALSE(IsOpen(fd));
  }
  HeldDirs held;
  int err = 0;
  const std::string missing = dir / "missing";
  EXPECT_EQ(held.Share(missing.data(), missing.size(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

// The create below a held directory makes only a new file: whatever is at the name (a file, a
// link, even one that leads nowhere) stays as it was and the open fails with EEXIST, without
// deleting what is there. The descriptor, not the path's directory text, says where the file goes;
// a read open forgets the request.
TEST(FileIOBinaryTest, CreateNextOpenInMakesOnlyANewFile) {
  struct Row {
    const char* name;
    const char* before;  // "file", "dangling link" or nothing
    int error;
    std::optional<std::string> after;
  } rows[] = {
      {"nothing there", nullptr, 0, "new"},
      {"a file there", "file", EEXIST, "old"},
      {"a link to nothing there", "dangling link", EEXIST, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    const std::string at = dir / "real/f";
    if (r.before && std::string(r.before) == "file") WriteFile(at, "old");
    if (r.before && std::string(r.before) == "dangling link") {
      ASSERT_EQ(::symlink((dir / "target").c_str(), at.c_str()), 0);
    }
    const int dirfd = ::open((dir / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    {
      // The path's directory does not exist: only the descriptor can lead to "real".
      auto f = Binary(dir / "elsewhere/f");
      f->SetDeleteOnClose();
      f->CreateNextOpenIn(dirfd);
      Error e;
      f->Open(FOM_WRITE, &e);
      EXPECT_EQ(f->LastOpenError(), r.error);
      EXPECT_EQ(e.Test(), r.error != 0);
      if (!e.Test()) {
        f->Write("new", 3, &e);
        f->Close(&e);
        f->ClearDeleteOnClose();
        EXPECT_FALSE(e.Test()) << e.FmtText().Text();
      }
    }
    ::close(dirfd);
    if (r.after)
      EXPECT_EQ(ReadFile(at), *r.after);
    else
      EXPECT_FALSE(Exists(dir / "target"));
    EXPECT_FALSE(Exists(dir / "elsewhere/f"));
  }

  TempDir dir;
  WriteFile(dir / "f", "old");
  const int dirfd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  auto f = Binary(dir / "f");
  f->CreateNextOpenIn(dirfd);
  Error e;
  f->Open(FOM_READ, &e);
  char buf[8];
  EXPECT_EQ(f->Read(buf, sizeof buf, &e), 3);
  f->Close(&e);
  f->perms_ = PERM_RW;
  f->Open(FOM_WRITE, &e);
  f->Write("replaced", 8, &e);
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(dir / "f"), "replaced");
  ::close(dirfd);
}

}  // namespace
