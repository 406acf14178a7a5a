// Helpers of the diff tests: run FileDiff on two texts, run the system's diff and patch programs on
// the same files, and rewrite our hunk headers into the other program's way of numbering so the
// two outputs compare as text. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "files/diff/diffflags.h"
#include "files/diff/filediff.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"

namespace files::testing::diff {

inline std::unique_ptr<FileSys> Binary(const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

// FileDiff of the files at a and b in the style of flags, written to a file at out and read back.
// Errors fail the test.
inline std::string Diff(const std::string& a, const std::string& b, const char* flags,
                        const std::string& out) {
  auto fa = Binary(a), fb = Binary(b);
  DiffFlags f(flags);
  Error e;
  FileDiff diff;
  diff.SetInputs(fa.get(), fb.get(), f, &e);
  EXPECT_FALSE(e.Test()) << flags;
  diff.SetOutputPath(out.c_str(), &e);
  EXPECT_FALSE(e.Test()) << flags;
  diff.WriteDiff(f);
  diff.CloseOutput(&e);
  EXPECT_FALSE(e.Test()) << flags;
  return files::testing::ReadFile(out);
}

// Output of a shell command.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The system diff's output for the files, without its two file-name lines in the context and
// unified formats.
inline std::string SystemDiff(const std::string& options, const std::string& a,
                              const std::string& b) {
  std::string out = Run("diff " + options + " '" + a + "' '" + b + "'");
  if (options.find_first_of("uUcC") != std::string::npos) {
    for (int i = 0; i < 2 && !out.empty(); ++i) out.erase(0, out.find('\n') + 1);
  }
  return out;
}

// Our hunk headers always print both numbers, and a context header names the line after an empty
// range; the system's diff prints a single number for one line and names the line before an
// empty range. This rewrites ours into that form.
inline std::string ToSystemHeaders(const std::string& ours) {
  std::string out;
  size_t at = 0;
  while (at < ours.size()) {
    size_t nl = ours.find('\n', at);
    size_t end = nl == std::string::npos ? ours.size() : nl + 1;
    std::string line = ours.substr(at, end - at);
    at = end;
    long f, n, g, m;
    char tail[8];
    if (std::sscanf(line.c_str(), "@@ -%ld,%ld +%ld,%ld @@%1[\n]", &f, &n, &g, &m, tail) == 5) {
      auto range = [](long first, long count) {
        if (count == 0) return std::to_string(first) + ",0";
        if (count == 1) return std::to_string(first);
        return std::to_string(first) + "," + std::to_string(count);
      };
      line = "@@ -" + range(f, n) + " +" + range(g, m) + " @@\n";
    } else if (std::sscanf(line.c_str(), "*** %ld,%ld ****%1[\n]", &f, &n, tail) == 3 ||
               std::sscanf(line.c_str(), "--- %ld,%ld ----%1[\n]", &f, &n, tail) == 3) {
      const std::string stars = line[0] == '*' ? "***" : "---";
      const std::string fill = line[0] == '*' ? " ****\n" : " ----\n";
      line = stars + " " +
             (f < n ? std::to_string(f) + "," + std::to_string(n) : std::to_string(n)) + fill;
    }
    out += line;
  }
  return out;
}

// The text patch makes of the file at a with the diff text; "patch failed" when it refuses.
inline std::string Patch(const std::string& a, const std::string& diffText,
                         const std::string& dir) {
  const std::string diffPath = dir + "/patch.diff", outPath = dir + "/patched";
  files::testing::WriteFile(diffPath, diffText);
  std::remove(outPath.c_str());
  const std::string status = Run("patch -s -f -o '" + outPath + "' '" + a + "' '" + diffPath +
                                 "' >/dev/null 2>&1; echo $?");
  if (status != "0\n") return "patch failed";
  return files::testing::ReadFile(outPath);
}

}  // namespace files::testing::diff
