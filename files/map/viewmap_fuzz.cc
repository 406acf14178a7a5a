// View lines from forms, bindings and the server: parsing, disambiguation, translation and joins
// over arbitrary text stay bounded and memory-safe, and a matched path is rebuilt by expanding its
// own pattern.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/map/maplineparse.h"
#include "files/map/mappattern.h"
#include "files/map/viewmap.h"
#include "platform/testing/fuzz_check.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

}  // namespace

// Layout: the first byte picks the case mode and the join directions; then lines. Lines before a
// line "==" go to the first map, later ones to the second; a line starting with "?" is a path to
// translate both ways through the first map and to match against every line's sides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two lines whose patterns meet in many ways are joined until the limit on complete joins
  // empties the map: at the built-in limit ten thousand joins, each walking lines of up to four
  // thousand bytes, for one input. Fifty more than the lines reach the same limit by the same code.
  static const bool kSmallJoinLimit = (TunableTable::SetList("map.joinmax1=50"), true);
  (void)kSmallJoinLimit;
  if (size < 1 || size > 4096) return 0;
  ScopedCaseMode mode(data[0] % 3);
  const int thisDirection = (data[0] >> 2) & 1;
  const int otherDirection = (data[0] >> 3) & 1;
  ViewMap first, second;
  std::vector<std::string> paths;
  std::vector<std::string> sides;
  bool inSecond = false;
  size_t start = 1;
  int lines = 0;
  for (size_t i = 1; i <= size && lines < 64; ++i) {
    if (i < size && data[i] != '\n') continue;
    std::string line(reinterpret_cast<const char*>(data) + start, i - start);
    start = i + 1;
    ++lines;
    if (line == "==") {
      inSecond = true;
      continue;
    }
    if (!line.empty() && line[0] == '?') {
      paths.push_back(line.substr(1));
      continue;
    }
    StrBuf left, right;
    int kind = 0;
    if (!MapLineParse(StrPtr(line.data(), static_cast<uint32_t>(line.size())), &left, &right,
                      &kind)) {
      continue;
    }
    Check(kind >= 0 && kind <= 3);
    (inSecond ? second : first).Insert(left, right, kind);
    sides.push_back(left.ToString());
    sides.push_back(right.ToString());
  }
  // Each side compiled once, then matched against every path.
  std::vector<MapPattern> patterns(sides.size());
  for (size_t i = 0; i < sides.size(); ++i) {
    const std::string& s = sides[i];
    patterns[i].Compile(StrPtr(s.data(), static_cast<uint32_t>(s.size())));
    Check(patterns[i].Text().View() == s);
  }
  for (const std::string& p : paths) {
    const StrPtr path(p.data(), static_cast<uint32_t>(p.size()));
    StrBuf out;
    first.Translate(path, &out, 0);
    first.Translate(path, &out, 1);
    StrArray all;
    if (first.TranslateAll(path, &all, 0)) Check(all.Size() > 0);
    for (size_t i = 0; i < sides.size(); ++i) {
      const MapPattern& pattern = patterns[i];
      MapCaptures caps;
      caps.Reset();
      if (!pattern.MatchPath(path, &caps)) continue;
      // Without positional wildcards every slot is used once, so the path comes back exactly,
      // up to case where the mode folds it.
      if (GetCaseMode() == 1 || sides[i].find("%%") != std::string::npos) continue;
      StrBuf rebuilt;
      pattern.Expand(path, caps, &rebuilt);
      Check(rebuilt.View() == p);
    }
  }
  const int count = first.Count();
  for (int i = 0; i < count; ++i) {
    Check(first.Left(i) != nullptr && first.Right(i) != nullptr);
  }
  Check(first.Left(count) == nullptr);
  std::unique_ptr<ViewMap> joined = first.Join(thisDirection, &second, otherDirection);
  Check(joined->Count() == 0 || joined->EmptyReason() == nullptr);
  return 0;
}
