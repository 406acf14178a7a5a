// The score of a best-match comparison, taken the short way where that gives the very number the
// full difference search gives. The full search (DiffAnalysis) is exact while the average unit
// count n of the two sides satisfies n * n <= its search limit; there, and when no two different
// units of the two files share a 32-bit hash, its score is the length of a longest common
// subsequence of units. Such a subsequence never uses a unit whose bytes occur nowhere on the other
// side, so those are dropped first: what is left of two similar files differs in a few places
// only, and the search over it costs little. Anywhere else Score declines and the caller runs the
// full search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class Sequence;

class MatchScorer {
 public:
  // Reads the depot side's bytes through its reader (which must be open). The scorer declines
  // everything when those units cannot be classed by their bytes: units not compared as plain
  // bytes, two different units with one hash, or more bytes than it holds in memory.
  explicit MatchScorer(Sequence* depot);

  // The number of depot units in common runs with candidate (open; its reader is moved), when the
  // short way is sure to give the full search's number; false otherwise. Safe to call from several
  // threads at once with different candidates.
  bool Score(Sequence* candidate, int* score) const;

 private:
  bool usable_ = false;
  int32_t count_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::vector<int64_t> offsets_;
  // A unit's class: the first depot unit with the same bytes.
  std::vector<int32_t> classes_;
  std::unordered_map<uint32_t, int32_t> byHash_;
};

// The length of a longest common subsequence of a and b, by the greedy O((n + m) D) search.
int64_t LongestCommonLength(const int32_t* a, int64_t n, const int32_t* b, int64_t m);
