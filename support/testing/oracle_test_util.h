// Helpers for the tests that compare the code with a small independent Python implementation kept
// in support/testdata: running such a script over an input file, and the hexadecimal text both
// sides exchange. Test code only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/testing/test_paths.h"

namespace support::testing {

// Bytes as lower-case hexadecimal, two digits each.
inline std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// support/testdata of the source tree: from the environment CTest sets, else beside this file.
inline std::filesystem::path TestDataDir() {
  return std::filesystem::path(platform::testing::SourceDir()) / "support" / "testdata";
}

// Runs a script from testdata on a file holding input and answers its standard output; empty when
// the script could not run or failed. The interpreter is the one CMake found, else python3.
inline std::string RunPython(const char* script, const std::string& input) {
  const std::filesystem::path in = std::filesystem::temp_directory_path() /
                                   (std::string(script) + "." + std::to_string(getpid()) + ".in");
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  const std::string cmd = "'" + platform::testing::Python() + "' '" +
                          (TestDataDir() / script).string() + "' '" + in.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const bool ok = pclose(pipe) == 0;
  std::error_code ignored;
  std::filesystem::remove(in, ignored);
  return ok ? out : std::string();
}

}  // namespace support::testing
