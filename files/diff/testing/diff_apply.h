// An independent reading of the diff texts the writers produce: applies a normal, context, unified
// or RCS diff to the first file's text and gives the second's, checking every context and deleted
// line and every count on the way. Test and fuzz code only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace files::testing {

// The lines of a text, each with its "\n" (the last one may lack it).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

inline const char kMarker[] = "\\ No newline at end of file\n";

// Reads the diff text line by line; a body line followed by the marker loses its "\n".
class Reader {
 public:
  explicit Reader(const std::string& text) : lines_(Lines(text)) {}
  bool Done() const { return at_ >= lines_.size(); }
  const std::string& Peek() const { return lines_[at_]; }
  std::string Next() { return lines_[at_++]; }
  // The next line as a body line with a prefix of n bytes; the marker after it is consumed.
  std::optional<std::string> Body(size_t n) {
    if (Done() || lines_[at_].size() < n) return std::nullopt;
    std::string text = lines_[at_++].substr(n);
    if (!Done() && lines_[at_] == kMarker) {
      ++at_;
      if (text.empty() || text.back() != '\n') return std::nullopt;
      text.pop_back();
    }
    return text;
  }

 private:
  std::vector<std::string> lines_;
  size_t at_ = 0;
};

// Reads "N" or "N,M" (the second part when given) at p; false on anything else.
inline bool Range(const char*& p, long* a, long* b, bool* hasB) {
  char* end;
  *a = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  *hasB = false;
  if (*p == ',') {
    ++p;
    *b = std::strtol(p, &end, 10);
    if (end == p) return false;
    p = end;
    *hasB = true;
  }
  return true;
}

// The output under construction: A's lines copied up to a point, then replaced text.
struct Builder {
  const std::vector<std::string>& a;
  std::string out;
  size_t next = 0;  // the first A line not yet copied or dropped
  bool CopyTo(size_t line) {
    if (line < next || line > a.size()) return false;
    for (; next < line; ++next) out += a[next];
    return true;
  }
  // Drops A line `next` when it equals text.
  bool Drop(const std::string& text) {
    if (next >= a.size() || a[next] != text) return false;
    ++next;
    return true;
  }
  std::string Finish() {
    CopyTo(a.size());
    return out;
  }
};

inline std::optional<std::string> ApplyNormal(const std::string& original,
                                              const std::string& diff) {
  const std::vector<std::string> a = Lines(original);
  Builder out{a, {}, 0};
  Reader r(diff);
  while (!r.Done()) {
    const std::string header = r.Next();
    const char* p = header.c_str();
    long a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    bool hasA2, hasB2;
    if (!Range(p, &a1, &a2, &hasA2)) return std::nullopt;
    const char op = *p++;
    if (!Range(p, &b1, &b2, &hasB2) || std::string(p) != "\n") return std::nullopt;
    if (!hasA2) a2 = a1;
    if (!hasB2) b2 = b1;
    if (op == 'a') {
      if (hasA2 || !out.CopyTo(static_cast<size_t>(a1))) return std::nullopt;
    } else if (op == 'c' || op == 'd') {
      if (a1 < 1 || a2 < a1 || !out.CopyTo(static_cast<size_t>(a1 - 1))) return std::nullopt;
      for (long i = a1; i <= a2; ++i) {
        auto line = r.Body(2);
        if (!line || !out.Drop(*line)) return std::nullopt;
      }
      if (op == 'c' && (r.Done() || r.Next() != "---\n")) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (op == 'a' || op == 'c') {
      if (b1 < 1 || b2 < b1) return std::nullopt;
      for (long i = b1; i <= b2; ++i) {
        auto line = r.Body(2);
        if (!line) return std::nullopt;
        out.out += *line;
      }
    } else if (hasB2) {
      return std::nullopt;
    }
  }
  return out.Finish();
}

// Hunk headers as the writers print them: "@@ -F,N +F,N @@", F the first line (the line before
// when N is 0), and "*** F,T ****", F the first line even when the range is empty.
inline std::optional<std::string> ApplyUnified(const std::string& original,
                                               const std::string& diff) {
  const std::vector<std::string> a = Lines(original);
  Builder out{a, {}, 0};
  Reader r(diff);
  while (!r.Done()) {
    long aFrom, aCount, bFrom, bCount;
    if (std::sscanf(r.Next().c_str(), "@@ -%ld,%ld +%ld,%ld @@\n", &aFrom, &aCount, &bFrom,
                    &bCount) != 4)
      return std::nullopt;
    if (aCount == 0) ++aFrom;  // an empty range names the line before it
    if (aFrom < 1 || aCount < 0 || bCount < 0 || !out.CopyTo(static_cast<size_t>(aFrom - 1)))
      return std::nullopt;
    long seenA = 0, seenB = 0;
    while (!r.Done() && r.Peek().compare(0, 2, "@@") != 0) {
      const char tag = r.Peek()[0];
      auto line = r.Body(1);
      if (!line) return std::nullopt;
      if (tag == ' ' || tag == '-') {
        if (!out.Drop(*line)) return std::nullopt;
        ++seenA;
      }
      if (tag == ' ' || tag == '+') {
        out.out += *line;
        ++seenB;
      }
      if (tag != ' ' && tag != '-' && tag != '+') return std::nullopt;
    }
    if (seenA != aCount || seenB != bCount) return std::nullopt;
  }
  return out.Finish();
}

inline std::optional<std::string> ApplyContext(const std::string& original,
                                               const std::string& diff) {
  const std::vector<std::string> a = Lines(original);
  Builder out{a, {}, 0};
  Reader r(diff);
  while (!r.Done()) {
    long aFrom, aTo, bFrom, bTo;
    if (r.Next() != "***************\n" || r.Done() ||
        std::sscanf(r.Next().c_str(), "*** %ld,%ld ****\n", &aFrom, &aTo) != 2)
      return std::nullopt;
    std::vector<std::pair<char, std::string>> oldPart, newPart;
    while (!r.Done() && r.Peek().compare(0, 4, "--- ") != 0) {
      const char tag = r.Peek()[0];
      auto line = r.Body(2);
      if (!line) return std::nullopt;
      oldPart.emplace_back(tag, *line);
    }
    if (r.Done() || std::sscanf(r.Next().c_str(), "--- %ld,%ld ----\n", &bFrom, &bTo) != 2)
      return std::nullopt;
    while (!r.Done() && r.Peek() != "***************\n") {
      const char tag = r.Peek()[0];
      auto line = r.Body(2);
      if (!line) return std::nullopt;
      newPart.emplace_back(tag, *line);
    }
    std::vector<std::string> oldLines, newLines;
    for (auto& [tag, line] : oldPart.empty() ? newPart : oldPart) {
      if (tag != ' ' && tag != '-' && tag != '!' && tag != '+') return std::nullopt;
      if (oldPart.empty() ? tag != '+' : true) oldLines.push_back(line);
    }
    for (auto& [tag, line] : newPart.empty() ? oldPart : newPart) {
      if (newPart.empty() ? tag != '-' : true) newLines.push_back(line);
    }
    if (aFrom < 1 || aTo - aFrom + 1 != static_cast<long>(oldLines.size()) ||
        bTo - bFrom + 1 != static_cast<long>(newLines.size()) ||
        !out.CopyTo(static_cast<size_t>(aFrom - 1)))
      return std::nullopt;
    for (const std::string& line : oldLines) {
      if (!out.Drop(line)) return std::nullopt;
    }
    for (const std::string& line : newLines) out.out += line;
  }
  return out.Finish();
}

// RCS commands count lines of the original: "dL N" deletes N lines from L, "aL N" adds the N raw
// lines that follow after line L.
inline std::optional<std::string> ApplyRcs(const std::string& original, const std::string& diff) {
  const std::vector<std::string> a = Lines(original);
  Builder out{a, {}, 0};
  Reader r(diff);
  while (!r.Done()) {
    char op;
    long line, count;
    if (std::sscanf(r.Next().c_str(), "%c%ld %ld\n", &op, &line, &count) != 3 || count < 1)
      return std::nullopt;
    if (op == 'd') {
      if (line < 1 || !out.CopyTo(static_cast<size_t>(line - 1)) ||
          static_cast<size_t>(line - 1 + count) > a.size())
        return std::nullopt;
      out.next += static_cast<size_t>(count);
    } else if (op == 'a') {
      if (!out.CopyTo(static_cast<size_t>(line))) return std::nullopt;
      for (long i = 0; i < count; ++i) {
        if (r.Done()) return std::nullopt;
        out.out += r.Next();
      }
    } else {
      return std::nullopt;
    }
  }
  return out.Finish();
}

}  // namespace files::testing
