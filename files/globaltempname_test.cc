// Temporary names in the temporary directory: which directory, in which order, and the form of the
// name.
#include "files/globaltempname.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "files/filesys.h"
#include "support/testing/settings_test_util.h"

namespace {

using support::testing::WriteText;

class GlobalTempNameTest : public support::testing::IsolatedSettingsTest {};

// The directory and the name after it.
void SplitName(const std::string& path, std::string* dir, std::string* name) {
  // Splitting at the last slash keeps a missing directory visible: a bare name gives an empty
  // directory, which differs from the "." the test wants, while "/t/temp/t1t2t3.tmp" gives
  // "/t/temp" and "t1t2t3.tmp".
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directories in the rows need not exist, since the function only asks for the status of each
// candidate path and creates nothing.
TEST_F(GlobalTempNameTest, DirectoryComesFromTempTmpThenTmpdir) {
  struct Row {
    std::optional<std::string> temp, tmp, tmpdir;
    std::string wantDir;
  };
  // The last row ends in a separator: a join that doubled it would give "/t/temp//t1t2t3.tmp",
  // whose directory part reads "/t/temp/" and fails the comparison.
  const Row rows[] = {
      {"/t/temp", "/t/tmp", "/t/tmpdir", "/t/temp"},
      {std::nullopt, "/t/tmp", "/t/tmpdir", "/t/tmp"},
      {std::nullopt, std::nullopt, "/t/tmpdir", "/t/tmpdir"},
      {std::nullopt, std::nullopt, std::nullopt, "."},
      {"", "/t/tmp", std::nullopt, "/t/tmp"},
      {"/t/temp/", std::nullopt, std::nullopt, "/t/temp"},
  };
  const std::regex form("t[0-9]+t[0-9]+t[0-9]+\\.tmp");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.wantDir);
    platform::testing::ScopedEnv temp("TEMP", r.temp);
    platform::testing::ScopedEnv tmp("TMP", r.tmp);
    platform::testing::ScopedEnv tmpdir("TMPDIR", r.tmpdir);
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
    ASSERT_TRUE(f);
    // The settings are read during this call, so the scoped variables have to be in place by now.
    f->SetGlobalTempName();
    std::string dir, name;
    SplitName(f->Path()->ToString(), &dir, &name);
    EXPECT_EQ(dir, r.wantDir);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
  }
}

// The directory is a setting: the environment file can give it too.
TEST_F(GlobalTempNameTest, TheEnvironmentFileCanNameTheDirectory) {
  // The file must be written before the name is asked for, because that call reads the settings
  // afresh.
  WriteText(Path("z7enviro.txt"), "TEMP=" + Path("spill") + "\n");
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  ASSERT_TRUE(f);
  f->SetGlobalTempName();
  std::string dir, name;
  SplitName(f->Path()->ToString(), &dir, &name);
  EXPECT_EQ(dir, Path("spill"));
}

}  // namespace
