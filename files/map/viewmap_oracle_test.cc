// An independent oracle for matching and translation: each pattern becomes a regular expression
// (greedy groups searched in the same order as the matcher's give-back), and a map is decided from
// its lines as inserted (the latest matching line wins; older lines lose what newer lines claim),
// compared with MapPattern and ViewMap on generated maps and paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "files/map/mappattern.h"
#include "files/map/viewmap.h"
#include "support/strbuf.h"

namespace {

struct OraclePattern {
  std::regex re;
  std::vector<int> slots;  // capture slot of each group, in order
  std::string text;
};

OraclePattern MakeOracle(const std::string& text, bool icase) {
  OraclePattern o;
  o.text = text;
  std::string re;
  int stars = 0, dots = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '%' && isdigit(text[i + 2])) {
      re += "([^/]*)";
      o.slots.push_back(text[i + 2] - '0');
      i += 3;
    } else if (text[i] == '*') {
      re += "([^/]*)";
      o.slots.push_back(10 + stars++);
      ++i;
    } else if (text.compare(i, 3, "...") == 0) {
      re += "(.*)";
      o.slots.push_back(20 + dots++);
      i += 3;
    } else {
      if (!isalnum(static_cast<unsigned char>(text[i]))) re += '\\';
      re += text[i];
      ++i;
    }
  }
  auto flags = std::regex::ECMAScript;
  if (icase) flags |= std::regex::icase;
  o.re = std::regex(re, flags);
  return o;
}

// The captures by slot when the pattern matches.
std::optional<std::vector<std::string>> OracleMatch(const OraclePattern& o, const std::string& p) {
  std::smatch m;
  if (!std::regex_match(p, m, o.re)) return std::nullopt;
  std::vector<std::string> bySlot(30);
  for (size_t g = 0; g < o.slots.size(); ++g) bySlot[o.slots[g]] = m[g + 1].str();
  return bySlot;
}

std::string OracleExpand(const OraclePattern& target, const std::vector<std::string>& bySlot) {
  std::string out;
  int stars = 0, dots = 0;
  const std::string& t = target.text;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '%' && i + 2 < t.size() && t[i + 1] == '%' && isdigit(t[i + 2])) {
      out += bySlot[t[i + 2] - '0'];
      i += 3;
    } else if (t[i] == '*') {
      out += bySlot[10 + stars++];
      ++i;
    } else if (t.compare(i, 3, "...") == 0) {
      out += bySlot[20 + dots++];
      i += 3;
    } else {
      out += t[i++];
    }
  }
  return out;
}

struct OracleLine {
  OraclePattern side[2];
  int kind;  // public kind
};

bool Matches(const OracleLine& l, int side, const std::string& p) {
  return OracleMatch(l.side[side], p).has_value();
}

// The decision from the lines as inserted. A line older than a newer include (or exclude) loses
// the paths the newer one holds on either side; a newer one-to-many line takes only its right side;
// a newer overlay takes nothing. Among the latest matching lines, one-to-many lines defer to the
// first other line unless that one is cut away.
std::optional<std::string> OracleTranslate(const std::vector<OracleLine>& lines,
                                           const std::string& p, int dir) {
  std::optional<std::string> firstOneToMany;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    const OracleLine& l = lines[i];
    auto caps = OracleMatch(l.side[dir], p);
    if (!caps) continue;
    bool cut = l.kind == 1;
    const std::string t = OracleExpand(l.side[1 - dir], *caps);
    const std::string& leftPath = dir == 0 ? p : t;
    const std::string& rightPath = dir == 0 ? t : p;
    for (size_t j = i + 1; j < lines.size() && !cut; ++j) {
      const OracleLine& o = lines[j];
      if (o.kind == 0 || o.kind == 1) {
        cut = Matches(o, 0, leftPath) || Matches(o, 1, rightPath);
      } else if (o.kind == 3) {
        cut = Matches(o, 1, rightPath);
      }
    }
    if (!cut && l.kind == 3) {
      if (!firstOneToMany) firstOneToMany = t;
      continue;
    }
    if (cut) return firstOneToMany;
    return t;
  }
  return firstOneToMany;
}

// --- Generation

const char* const kLiterals[] = {"a", "b", "ab", "A", ".c", "b.", "x"};

struct Gen {
  std::mt19937 rng;
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // A body of segments with wildcards; the same body goes on both sides of a line so the
  // wildcards correspond.
  std::string Body() {
    std::string s;
    const int segments = 1 + Pick(3);
    int positional = 1;
    int stars = 0, dots = 0;
    for (int k = 0; k < segments; ++k) {
      if (k) s += "/";
      switch (Pick(7)) {
        case 0:
          if (stars < 3) {
            s += "*";
            ++stars;
            break;
          }
          [[fallthrough]];
        case 1:
          if (stars < 3) {
            s += std::string(kLiterals[Pick(7)]) + "*";
            ++stars;
            break;
          }
          [[fallthrough]];
        case 2:
          if (dots < 2) {
            s += "...";
            ++dots;
            if (Pick(2)) s += kLiterals[Pick(7)];
            break;
          }
          [[fallthrough]];
        case 3:
          if (positional < 4) {
            s += "%%" + std::to_string(positional++);
            break;
          }
          [[fallthrough]];
        default:
          s += kLiterals[Pick(7)];
      }
    }
    return s;
  }

  std::string Segment() {
    std::string s = kLiterals[Pick(7)];
    if (Pick(3) == 0) s += kLiterals[Pick(7)];
    return s;
  }

  std::string Path(const char* root) {
    std::string p = root;
    const int segments = 1 + Pick(4);
    for (int k = 0; k < segments; ++k) p += (k ? "/" : "") + Segment();
    return p;
  }

  // Fills a pattern's wildcards with random text, so generated paths often match.
  std::string Instantiate(const std::string& pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] == '%' && i + 2 < pattern.size() && pattern[i + 1] == '%') {
        if (Pick(4)) out += Segment();
        i += 3;
      } else if (pattern[i] == '*') {
        if (Pick(4)) out += Segment();
        ++i;
      } else if (pattern.compare(i, 3, "...") == 0) {
        const int n = Pick(3);
        for (int k = 0; k < n; ++k) out += (k ? "/" : "") + Segment();
        i += 3;
      } else {
        out += pattern[i++];
      }
    }
    return out;
  }
};

TEST(ViewMapOracleTest, PatternMatchAgreesWithRegex) {
  Gen g{std::mt19937(1234)};
  int matched = 0;
  for (int mode : {0, 1, 2}) {
    ScopedCaseMode scoped(mode);
    for (int round = 0; round < 400; ++round) {
      const std::string text = "//d/" + g.Body();
      MapPattern pattern;
      pattern.Compile(text.c_str());
      const OraclePattern oracle = MakeOracle(text, mode == 1);
      for (int k = 0; k < 25; ++k) {
        std::string path = k % 2 ? g.Instantiate(text) : g.Path("//d/");
        if (k % 5 == 0 && !path.empty()) {
          // Flip the case of one letter so the case modes differ.
          char& c = path[g.Pick(static_cast<int>(path.size()))];
          if (isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
        }
        SCOPED_TRACE("mode " + std::to_string(mode) + " " + text + " " + path);
        MapCaptures caps;
        caps.Reset();
        const bool ours = pattern.MatchPath(path.c_str(), &caps);
        const auto expected = OracleMatch(oracle, path);
        ASSERT_EQ(ours, expected.has_value());
        if (!ours) continue;
        ++matched;
        int stars = 0, dots = 0;
        for (size_t i = 0; i < text.size();) {
          int slot = -1;
          if (text[i] == '%' && text.compare(i, 2, "%%") == 0) {
            slot = text[i + 2] - '0';
            i += 3;
          } else if (text[i] == '*') {
            slot = 10 + stars++;
            ++i;
          } else if (text.compare(i, 3, "...") == 0) {
            slot = 20 + dots++;
            i += 3;
          } else {
            ++i;
          }
          if (slot < 0) continue;
          const MapCapture& c = caps.slot[slot];
          EXPECT_EQ(path.substr(c.start, c.end - c.start), (*expected)[slot]) << "slot " << slot;
        }
      }
    }
  }
  // The generator must reach matching paths often enough for the comparison to mean something.
  EXPECT_GT(matched, 3000);
}

TEST(ViewMapOracleTest, TranslateAgreesWithTheLinesAsInserted) {
  const char* env = getenv("Z7_ORACLE_ROUNDS");
  const int kRounds = env ? atoi(env) : 300;
  Gen g{std::mt19937(env ? static_cast<unsigned>(time(nullptr)) : 99u)};
  int mapped = 0, compared = 0;
  for (int mode : {0, 1, 2}) {
    ScopedCaseMode scoped(mode);
    for (int round = 0; round < kRounds; ++round) {
      ViewMap map;
      std::vector<OracleLine> lines;
      std::vector<std::string> lefts, rights;
      const int count = 1 + g.Pick(6);
      for (int k = 0; k < count; ++k) {
        const std::string body = g.Body();
        const std::string left = std::string(g.Pick(3) ? "//d/" : "//d/a/") + body;
        const std::string right = "//w" + std::to_string(g.Pick(2)) + "/" + body;
        // Kinds: include mostly, exclude, overlay and one-to-many now and then.
        const int kinds[] = {0, 0, 0, 1, 2, 3};
        const int kind = kinds[g.Pick(6)];
        map.Insert(left.c_str(), right.c_str(), kind);
        lines.push_back(
            OracleLine{{MakeOracle(left, mode == 1), MakeOracle(right, mode == 1)}, kind});
        lefts.push_back(left);
        rights.push_back(right);
      }
      std::string dump;
      for (size_t k = 0; k < lines.size(); ++k) {
        dump += std::to_string(lines[k].kind) + " " + lefts[k] + " " + rights[k] + "\n";
      }
      for (int k = 0; k < 30; ++k) {
        const int dir = k % 2;
        const int line = g.Pick(count);
        std::string path = g.Pick(4) ? g.Instantiate(dir == 0 ? lefts[line] : rights[line])
                                     : g.Path(dir == 0 ? "//d/" : "//w0/");
        SCOPED_TRACE(dump + "dir " + std::to_string(dir) + " mode " + std::to_string(mode) +
                     " path " + path);
        StrBuf out;
        const bool ours = map.Translate(path.c_str(), &out, dir);
        const auto expected = OracleTranslate(lines, path, dir);
        ++compared;
        ASSERT_EQ(ours, expected.has_value()) << (ours ? out.ToString() : "");
        if (ours) {
          ++mapped;
          ASSERT_EQ(out.ToString(), *expected);
        }
      }
    }
  }
  EXPECT_GT(mapped, compared / 4);
}

}  // namespace
