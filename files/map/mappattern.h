// One side of a view-map line compiled into tokens: matching a path with captures, expanding a
// pattern from captures, and the orderings and tests the lookup tree, the joins and the duplicate
// test need.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

// Token kinds. Literal and separator are the fixed kinds; the last three are wildcards.
enum MapTokenKind : uint32_t {
  kMapEnd = 0,
  kMapLiteral = 1,
  kMapSeparator = 2,
  kMapPositional = 3,
  kMapStar = 4,
  kMapEllipsis = 5,
};

struct MapToken {
  char ch = 0;          // the source character ('/', '%', '*' or '.' for the wildcards)
  uint8_t slot = 0;     // capture slot: digit for "%%n", 10 + n for the n-th "*", 20 + n for "..."
  uint8_t ordinal = 0;  // wildcard tokens: how many wildcards come before this one
  uint32_t kind = kMapEnd;

  bool IsFixed() const { return kind == kMapLiteral || kind == kMapSeparator; }
  bool IsWild() const { return kind >= kMapPositional; }
};

// Capture slots: 10 positional digits, 10 stars, 10 ellipses.
inline constexpr int kMapCaptureSlots = 30;
inline constexpr int kMapMaxStars = 10;
inline constexpr int kMapMaxEllipses = 10;

struct MapCapture {
  int32_t start = 0;
  int32_t end = 0;
};

// The capture table of one match or one side of a join, indexed by wildcard slot.
struct MapCaptures {
  MapCapture slot[kMapCaptureSlots];
  void Reset() {
    for (MapCapture& c : slot) c = MapCapture{};
  }
};

// Compiled pattern. Copyable by recompiling; one thread at a time. All comparisons read the
// process-wide case mode at each call.
//
// A pattern with more than 10 stars or more than 10 ellipses cannot be given capture slots: it is
// kept (its text reads back unchanged) but marked unusable, and then matches no path, covers no
// pattern and joins with nothing.
class MapPattern {
 public:
  MapPattern() = default;
  MapPattern(const MapPattern& other) { Compile(other.text_); }
  MapPattern& operator=(const MapPattern& other) {
    if (this != &other) Compile(StrBuf(other.text_));
    return *this;
  }

  void Compile(const StrPtr& text);

  // Matches the whole path; the fixed prefix must already have been compared with PrefixCompare
  // (case modes 0 and 1 start after it). Fills the captures of the wildcards it passes.
  // Bounded: once plain backtracking has taken more steps than the path justifies, a table of
  // which wildcard ends can still lead to a match decides, so the work stays proportional to
  // wildcards times path length on hostile input while the answer and captures stay those of the
  // plain greedy search. Covers is bounded the same way.
  bool Match(const StrPtr& path, MapCaptures* captures) const;
  // PrefixCompare and Match together.
  bool MatchPath(const StrPtr& path, MapCaptures* captures) const;
  // out becomes the pattern with each wildcard replaced by source[start, end) of its slot's
  // capture. A capture outside the source gives empty text.
  void Expand(const StrPtr& source, const MapCaptures& captures, StrBuf* out) const;
  // Compares the fixed prefix with path from *position on by the order rule, advancing *position
  // over equal bytes: 0 when the whole prefix matched, path byte minus prefix byte at the first
  // difference, -1 when the path ends first.
  int PrefixCompare(const StrPtr& path, uint32_t* position) const;
  // Leading fixed-prefix tokens of this pattern whose characters equal the other's fixed tokens.
  int CommonPrefix(const MapPattern& other) const;
  // Sort order; whole = false orders by literal text up to the first wildcard, true is a total
  // order.
  int Compare(const MapPattern& other, bool whole) const;
  // Whether this pattern matches every path the other matches (exact bytes, no case folding).
  bool Covers(const MapPattern& other) const;
  // this byte minus other's at the first difference of the two fixed prefixes, 0 when one is a
  // prefix of the other.
  int PrefixCompatible(const MapPattern& other) const;
  // Whether the trailing fixed runs differ where both reach (then the two can share no path).
  bool SuffixConflict(const MapPattern& other) const;

  const StrBuf& Text() const { return text_; }
  const MapToken* Tokens() const { return tokens_.get(); }
  const MapToken& Token(int i) const { return tokens_[i]; }
  int EndIndex() const { return end_; }
  int FixedLength() const { return fixedLength_; }
  bool Usable() const { return usable_; }
  int Separators() const { return separators_; }
  int Ellipses() const { return ellipses_; }

 private:
  // Whether the runs of fixed characters between wildcards all occur in path[from, to) in their
  // order, each placed as early as it can be (a path that matches holds them so).
  bool InnerRunsInOrder(const char* p, uint32_t from, uint32_t to) const;

  StrBuf text_;
  std::unique_ptr<MapToken[]> tokens_;
  int end_ = 0;
  int suffixStart_ = 0;
  int fixedLength_ = 0;
  int hasWildcards_ = 0;
  int separators_ = 0;
  int ellipses_ = 0;
  bool usable_ = true;
  // The longest run of fixed characters between two wildcards (offset into the text and length):
  // a path without it cannot match, which rejects most paths before any backtracking.
  uint32_t innerRunOffset_ = 0;
  uint32_t innerRunLength_ = 0;
  // How many such runs there are. With more than one they must also stand in the path in their
  // order, each after the one before: a path with every run but one out of place (hostile to the
  // search, which tries every way the wildcards could share it) fails at once.
  int innerRuns_ = 0;
};

// Case-mode character rules of the map code: equality for matching and joining, order for sorting,
// descent and prefix comparison.
// The case mode map comparisons use: the calling thread's own while a ScopedMapCaseMode of that
// thread lives, else the process-wide one.
int MapCaseMode();
// Gives the calling thread its own case mode for map comparisons for the object's lifetime, so a
// service can test names under a server's case handling without other threads seeing the change.
class ScopedMapCaseMode {
 public:
  explicit ScopedMapCaseMode(int mode);
  ~ScopedMapCaseMode();
  ScopedMapCaseMode(const ScopedMapCaseMode&) = delete;
  ScopedMapCaseMode& operator=(const ScopedMapCaseMode&) = delete;

 private:
  int saved_;
};
bool MapCharsEqual(char a, char b);
// The steps Match, MatchPath and Covers have taken on the calling thread, so tests can bound the
// work of hostile patterns without timing them.
uint64_t MapMatchWork();
int MapCharsOrder(char a, char b);
