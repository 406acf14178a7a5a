// Small helpers of the file-layer tests: a tunable set for one scope, whole-file reads and writes
// straight through the system, and the sorted entry names of a directory (to see that nothing was
// left behind). Test code only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/strbuf.h"
#include "support/tunables.h"

namespace file_test {

// Sets one numeric tunable for the scope and puts the stored value back.
class ScopedTunable {
 public:
  ScopedTunable(const char* name, int value) : name_(name) {
    old_ = TunableTable::Process().StoredValue(TunableTable::Lookup(StrPtr(name)));
    Apply(value);
  }
  ~ScopedTunable() { Apply(old_); }
  ScopedTunable(const ScopedTunable&) = delete;
  ScopedTunable& operator=(const ScopedTunable&) = delete;

 private:
  void Apply(int value) {
    std::string item = name_ + "=" + std::to_string(value);
    TunableTable::SetList(StrPtr(item.c_str()));
  }
  std::string name_;
  int old_;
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

}  // namespace file_test
