// DiffAnalysis: the common runs of two Sequences, found with the middle-snake bisection of the
// O(ND) difference algorithm. The search compares 32-bit hashes only; runs are confirmed byte by
// byte when they are recorded, and a bounded search cost keeps large inputs fast at the price of a
// longer than minimal change where a box is split at its midpoint.
#pragma once

#include <cstdint>
#include <vector>

class Sequence;

// A run of equal units: A [aStart, aEnd) equals B [bStart, bEnd) unit by unit.
struct DiffRun {
  DiffRun* next;
  int32_t aStart, aEnd, bStart, bEnd;
};

// A finished run list starts at (0, 0) and ends at (A count, B count); runs increase in A and B and
// do not overlap; between two consecutive runs P and N lies a change: A [P.aEnd, N.aStart) replaced
// by B [P.bEnd, N.bStart). The first and last runs may be empty. Two consecutive runs never touch
// on both sides (that would be an empty change): such runs are joined.
//
// The analysis reads both sequences (which must outlive it) and seeks their readers; it cannot
// fail.
class DiffAnalysis {
 public:
  // quick 0 allows the larger search budget (diff.slimit2) for inputs below diff.sthresh units.
  DiffAnalysis(Sequence* a, Sequence* b, int quick);
  ~DiffAnalysis();
  DiffAnalysis(const DiffAnalysis&) = delete;
  DiffAnalysis& operator=(const DiffAnalysis&) = delete;

  const DiffRun* FirstRun() const { return first_; }
  // The search bound: the most edit steps tried from each end before a box is split at its middle.
  int32_t Cost() const { return cost_; }

 private:
  struct Snake {
    int32_t sx, sy, ex, ey;
  };
  void Compare(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  Snake MiddleSnake(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // The snake of a box whose search ran out of budget: the middle, grown over the matches there.
  Snake Split(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const;
  // Whether a unit of A [ax, ax + na) has the hash of a unit of B [by, by + nb).
  bool AnyCommonHash(int32_t ax, int32_t na, int32_t by, int32_t nb);
  void Record(int32_t sx, int32_t sy, int32_t ex);
  void RecordBytes(int32_t sx, int32_t sy, int32_t ex);
  void Append(int32_t sx, int32_t sy, int32_t ex, int32_t ey);
  void Slide();

  int32_t cost_ = 0;
  Sequence* a_;
  Sequence* b_;
  const uint32_t* ha_ = nullptr;
  const uint32_t* hb_ = nullptr;
  std::vector<DiffRun> runs_;
  DiffRun* first_ = nullptr;
  // The furthest-reaching x of the forward and reverse searches, by diagonal relative to the
  // box's start (forward) or end (reverse) diagonal, from -cost to +cost.
  std::vector<int32_t> forward_;
  std::vector<int32_t> reverse_;
  // The hash set of AnyCommonHash: a slot is in use when its stamp is the current one.
  std::vector<uint32_t> setValues_;
  std::vector<uint32_t> setStamps_;
  uint32_t stamp_ = 0;
  int setShift_ = 0;
};
