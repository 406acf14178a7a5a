// TreeSnapshot: a directory tree as a map the fault-injection tests compare between runs, so a
// failed run that left a partial file, a temporary or a stray directory shows as a difference.
// Test code only.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace client::testing {

// Every regular file and link below root, relative, with its bytes (a link: "-> target"), and
// each directory as "dir/". Paths for which skip answers true are left out (not their children:
// skip those by prefix).
inline std::map<std::string, std::string> TreeSnapshot(
    const std::string& root, const std::function<bool(const std::string& rel)>& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (skip && skip(rel)) continue;
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

}  // namespace client::testing
