// Where the tests that start helper programs find the source tree and the Python interpreter: the
// environment CTest sets, else the tree this header lies in and the system's python3. Test code
// only.
#pragma once

#include <cstdlib>
#include <string>

namespace platform::testing {

// The root of the source tree.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("Z7_SOURCE_DIR"); dir && *dir) return dir;
  std::string here = __FILE__;  // <root>/platform/testing/test_paths.h
  return here.substr(0, here.rfind("/platform/testing/"));
}

// The Python interpreter CMake found.
inline std::string Python() {
  const char* python = std::getenv("Z7_PYTHON");
  return python && *python ? python : "/usr/bin/python3";
}

}  // namespace platform::testing
