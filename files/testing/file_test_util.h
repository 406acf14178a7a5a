// Small helpers of the file-layer tests: short rename retries, whole-file reads and writes
// straight through the system, the sorted entry names of a directory (to see that nothing was left
// behind), and a test directory that fails its test when a temporary file is still in it. Test
// code only.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/testing/scoped_tunable.h"

namespace files::testing {

// Renames and deletes retry sys.rename.max times sys.rename.wait ms apart; this keeps the ten
// retries of a failing rename short (50 ms, the least the tunable takes).
class QuickRetries {
 public:
  QuickRetries() : max_("sys.rename.max", 10), wait_("sys.rename.wait", 50) {}

 private:
  support::testing::ScopedTunable max_;
  support::testing::ScopedTunable wait_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A plain binary file object on path, made directly rather than through the factory.
inline std::unique_ptr<FileIOBinary> Binary(const std::string& path, uint32_t type = TYPE_BINARY) {
  auto f = std::make_unique<FileIOBinary>();
  f->type_ = type;
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

// A file object of the variant for type on path; a test failure when the factory makes none.
inline std::unique_ptr<FileSys> Make(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  EXPECT_NE(f, nullptr) << "type 0x" << std::hex << type;
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Reads the file through f in pieces of chunk bytes.
inline std::string ReadThrough(FileSys* f, int chunk, Error* e) {
  f->Open(FOM_READ, e);
  std::string out;
  std::string buf(static_cast<size_t>(chunk), '\0');
  for (;;) {
    int n = f->Read(buf.data(), chunk, e);
    if (n <= 0 || e->Test()) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  f->Close(e);
  return out;
}

// The permission bits of path (not following a link), or -1.
inline int ModeBits(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The names in directory dir, sorted and joined with ","; subdirectories are listed as
// "name/(entries)" so one string shows a whole small tree.
inline std::string Tree(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out += "/(" + Tree(dir + "/" + n) + ")";
  }
  return out;
}

// Whether name holds a temporary name at its end: "t<digits>t<digits>t<digits>.tmp", alone (beside
// a file) or right after another name (a file moved aside by a rename between nested paths).
inline bool HasTempName(const std::string& name) {
  const std::string suffix = ".tmp";
  if (name.size() < suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  size_t at = name.size() - suffix.size();
  for (int group = 0; group < 3; ++group) {
    const size_t end = at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) --at;
    if (at == end || at == 0 || name[at - 1] != 't') return false;
    --at;
  }
  return true;
}

// The paths below dir (relative to it) whose names hold a temporary name.
inline std::vector<std::string> TempNamesBelow(const std::string& dir,
                                               const std::string& prefix = "") {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* ent = readdir(d)) {
    const std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    if (HasTempName(n)) found.push_back(prefix + n);
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (std::string& below : TempNamesBelow(dir + "/" + n, prefix + n + "/"))
        found.push_back(std::move(below));
    }
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// A private directory for one test. Before it is removed it fails the test for every temporary
// file still in it: whatever the operation did, and however it failed, its temporary files must be
// gone by the end of the test.
class TempDir : public platform::testing::TempDir {
 public:
  TempDir() = default;
  ~TempDir() {
    for (const std::string& name : TempNamesBelow(path()))
      ADD_FAILURE() << "temporary file left behind: " << name;
  }
};

}  // namespace files::testing
