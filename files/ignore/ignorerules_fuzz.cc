// Ignore files are written by users: reading any bytes as one, and deciding paths against it, stays
// memory-safe and bounded, and the deciding rule is always reported with the file it came from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "files/ignore/ignorerules.h"
#include "files/map/mapentrytable.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"

namespace {

using platform::testing::Check;

const std::string& Directory() { return platform::testing::FuzzTempDir("z7-ignorerules-fuzz"); }

}  // namespace

// Layout: the first line is a path below the ignore file's directory to decide (as a file and as
// a directory); the rest is the ignore file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string relative = input.substr(0, newline);
  const std::string content = newline == std::string::npos ? "" : input.substr(newline + 1);
  if (relative.find('\0') != std::string::npos) return 0;
  const std::string file = Directory() + "/.z7ignore";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  IgnoreRules rules;
  IgnoreArray array;
  Check(rules.ReadIgnoreFile(StrPtr(file.c_str()), StrPtr(Directory().c_str()), &array));
  Check(!array.empty() && array[0]->pattern.Text().View() == "#FILE " + file);

  const std::string path = Directory() + "/" + relative;
  // A full path in the setting, so no directory above the temporary one is searched.
  for (bool directory : {false, true}) {
    IgnoreRules fresh;
    StrBuf line;
    const bool ignored =
        directory ? fresh.RejectDir(StrPtr(path.c_str()), StrPtr(file.c_str()), nullptr, &line)
                  : fresh.RejectFile(StrPtr(path.c_str()), StrPtr(file.c_str()), nullptr, &line);
    if (ignored) Check(!line.Empty());
    // Whatever rules the index passes over, the answer is the first rule in order that decides.
    std::string p = path;
    if (directory && p.back() != '/') p += '/';
    MapEntryTable below;
    if (directory) below.Insert(StrBuf((p + "...").c_str()), StrPtr(), kMapInclude);
    const IgnorePattern* first = nullptr;
    for (const IgnorePattern* rule : fresh.Rules()) {
      if (rule->marker) continue;
      if (rule->pattern.MatchPath(StrPtr(p.c_str()), nullptr) ||
          (directory && rule->negated && below.OverlapsInclude(0, rule->pattern))) {
        first = rule;
        break;
      }
    }
    Check(ignored == (first && !first->negated));
    if (!line.Empty()) {
      Check(line.View().rfind(file + ":", 0) == 0 || line.View().rfind("- defaults:", 0) == 0);
    }
  }
  return 0;
}
