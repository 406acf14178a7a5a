// The private temporary directory of a fuzz target: made on first use under $TMPDIR (else /tmp)
// and removed, with everything in it, when the process ends normally, so that a run of every
// target leaves nothing behind. Test code only.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::testing {

// The directory's path, the same for every call; prefix starts its name. A directory that cannot
// be made ends the process: the target would otherwise write somewhere it does not own.
inline const std::string& FuzzTempDir(const char* prefix) {
  struct Dir {
    std::string path;
    explicit Dir(const char* prefix) {
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
      if (!mkdtemp(path.data())) std::abort();
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir(prefix);
  return dir.path;
}

}  // namespace platform::testing
