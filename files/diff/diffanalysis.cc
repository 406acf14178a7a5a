// The difference search and the slide of its runs.
#include "files/diff/diffanalysis.h"

#include <algorithm>
#include <cstdint>

#include "files/diff/sequence.h"
#include "support/tunables.h"

namespace {
constexpr int32_t kNoForward = -1;
constexpr int32_t kNoReverse = INT32_MAX;
constexpr int64_t kLeastCost = 42;
}  // namespace

DiffAnalysis::DiffAnalysis(Sequence* a, Sequence* b, int quick)
    : a_(a), b_(b), ha_(a->Hashes()), hb_(b->Hashes()) {
  const int64_t n = (static_cast<int64_t>(a->Count()) + b->Count()) / 2;
  int64_t limit = TunableTable::Value(kTuneDiffSlimit1);
  if (!quick && n < TunableTable::Value(kTuneDiffSthresh)) {
    limit = TunableTable::Value(kTuneDiffSlimit2);
  }
  cost_ = static_cast<int32_t>(std::max(std::min(n, limit / std::max<int64_t>(n, 1)), kLeastCost));
  // One slot more at each end: the search reads both neighbours of every diagonal it extends.
  forward_.assign(2 * static_cast<size_t>(cost_) + 3, kNoForward);
  reverse_.assign(2 * static_cast<size_t>(cost_) + 3, kNoReverse);

  if (a->Count() > 0 && b->Count() > 0) Compare(0, 0, a->Count(), b->Count());
  std::vector<int32_t>().swap(forward_);
  std::vector<int32_t>().swap(reverse_);

  if (runs_.empty() || runs_.front().aStart != 0 || runs_.front().bStart != 0) {
    runs_.insert(runs_.begin(), DiffRun{nullptr, 0, 0, 0, 0});
  }
  if (runs_.back().aEnd != a->Count() || runs_.back().bEnd != b->Count()) {
    runs_.push_back(DiffRun{nullptr, a->Count(), a->Count(), b->Count(), b->Count()});
  }
  for (size_t i = 0; i + 1 < runs_.size(); ++i) runs_[i].next = &runs_[i + 1];
  first_ = &runs_.front();
  Slide();
}

DiffAnalysis::~DiffAnalysis() = default;

// Recurses on the part before each middle snake and loops on the part after it, so the depth
// follows the halving of the boxes, not the number of changes.
void DiffAnalysis::Compare(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  for (;;) {
    const Snake s = MiddleSnake(x0, y0, x1, y1);
    if (x0 < s.sx && y0 < s.sy) Compare(x0, y0, s.sx, s.sy);
    Record(s.sx, s.sy, s.ex);
    if (s.ex < x1 && s.ey < y1) {
      x0 = s.ex;
      y0 = s.ey;
      continue;
    }
    return;
  }
}

DiffAnalysis::Snake DiffAnalysis::MiddleSnake(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const uint32_t* ha = ha_;
  const uint32_t* hb = hb_;

  // A common prefix, else a common suffix, is the snake.
  {
    int32_t x = x0, y = y0;
    while (x < x1 && y < y1 && ha[x] == hb[y]) ++x, ++y;
    if (x > x0) return {x0, y0, x, y};
    x = x1, y = y1;
    while (x > x0 && y > y0 && ha[x - 1] == hb[y - 1]) --x, --y;
    if (x < x1) return {x, y, x1, y1};
  }

  // Diagonals are k = x - y. The forward search starts on fmid, the reverse one on bmid; the box
  // holds the diagonals [dmin, dmax].
  const int32_t fmid = x0 - y0;
  const int32_t bmid = x1 - y1;
  const int32_t dmin = x0 - y1;
  const int32_t dmax = x1 - y0;
  const bool odd = ((fmid - bmid) & 1) != 0;
  const int32_t cost = cost_;
  // fwd[k] for k in [fmid - cost - 1, fmid + cost + 1]; rev[k] likewise around bmid.
  int32_t* fwd = forward_.data() + cost + 1 - fmid;
  int32_t* rev = reverse_.data() + cost + 1 - bmid;
  fwd[fmid] = x0;
  rev[bmid] = x1;

  // A search that can neither follow a match nor meet the other one runs its whole budget and
  // ends in the split below. Without matches each step adds one unit of A or B to a path, so the
  // two paths of cost steps each cannot meet across a box with more than 2 * cost units, and the
  // forward search compares only the first cost + 1 units of A and of B (the reverse one the last):
  // when no such unit of A has the hash of such a unit of B, no match can happen, and the split
  // is the result without the search.
  if (static_cast<int64_t>(x1 - x0) + (y1 - y0) > 2 * static_cast<int64_t>(cost)) {
    const int32_t na = std::min(cost + 1, x1 - x0), nb = std::min(cost + 1, y1 - y0);
    if (!AnyCommonHash(x0, na, y0, nb) && !AnyCommonHash(x1 - na, na, y1 - nb, nb)) {
      return Split(x0, y0, x1, y1);
    }
  }

  // The diagonals each search reaches at step d lie in [lo, hi] (of the step's parity) clipped to
  // the box; entries outside what the previous step wrote are never read, so they need no marks.
  for (int32_t d = 1; d <= cost; ++d) {
    // Forward: one more edit from every path of step d - 1.
    {
      const int32_t prevLo = std::max(fmid - (d - 1), dmin);
      const int32_t prevHi = std::min(fmid + (d - 1), dmax);
      int32_t k = fmid - d;
      if (k < dmin) k += (dmin - k + 1) & ~1;
      const int32_t kEnd = std::min(fmid + d, dmax);
      // The reverse paths of step d - 1 an odd box can meet.
      const int32_t meetLo = odd ? std::max(bmid - (d - 1), dmin) : 1;
      const int32_t meetHi = odd ? std::min(bmid + (d - 1), dmax) : 0;
      for (; k <= kEnd; k += 2) {
        // Right (one unit of A deleted) or down (one unit of B inserted), whichever reaches
        // further; chosen without branches, as the choice follows the data. The neighbours' slots
        // are read even where the last step did not write them, and then not used.
        const int32_t tr = fwd[k - 1], td = fwd[k + 1];
        const int32_t right =
            k - 1 >= prevLo && static_cast<uint32_t>(tr) < static_cast<uint32_t>(x1) ? tr + 1
                                                                                     : kNoForward;
        const int32_t down =
            k + 1 <= prevHi && static_cast<int64_t>(td) - k <= y1 ? td : kNoForward;
        int32_t x = std::max(right, down);
        if (x == kNoForward) {
          fwd[k] = kNoForward;
          continue;
        }
        int32_t y = x - k;
        const int32_t sx = x, sy = y;
        while (x < x1 && y < y1 && ha[x] == hb[y]) ++x, ++y;
        fwd[k] = x;
        if (k >= meetLo && k <= meetHi) {
          const int32_t r = rev[k];
          if (r != kNoReverse && r <= x) return {sx, sy, x, y};
        }
      }
    }
    // Reverse: one more edit back from every path of step d - 1.
    {
      const int32_t prevLo = std::max(bmid - (d - 1), dmin);
      const int32_t prevHi = std::min(bmid + (d - 1), dmax);
      int32_t k = bmid - d;
      if (k < dmin) k += (dmin - k + 1) & ~1;
      const int32_t kEnd = std::min(bmid + d, dmax);
      // The forward paths of step d an even box can meet.
      const int32_t meetLo = odd ? 1 : std::max(fmid - d, dmin);
      const int32_t meetHi = odd ? 0 : std::min(fmid + d, dmax);
      for (; k <= kEnd; k += 2) {
        // Left or up, whichever reaches further back.
        const int32_t tl = rev[k + 1], tu = rev[k - 1];
        const int32_t left = k + 1 <= prevHi && tl != kNoReverse && tl > x0 ? tl - 1 : kNoReverse;
        const int32_t up = k - 1 >= prevLo && static_cast<int64_t>(tu) - k >= y0 ? tu : kNoReverse;
        int32_t x = std::min(left, up);
        if (x == kNoReverse) {
          rev[k] = kNoReverse;
          continue;
        }
        int32_t y = x - k;
        const int32_t ex = x, ey = y;
        while (x > x0 && y > y0 && ha[x - 1] == hb[y - 1]) --x, --y;
        rev[k] = x;
        if (k >= meetLo && k <= meetHi) {
          const int32_t f = fwd[k];
          if (f != kNoForward && f >= x) return {x, y, ex, ey};
        }
      }
    }
  }

  return Split(x0, y0, x1, y1);
}

// Beyond the budget: split at the middle, keeping whatever matches around it.
DiffAnalysis::Snake DiffAnalysis::Split(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
  const uint32_t* ha = ha_;
  const uint32_t* hb = hb_;
  int32_t sx = x0 + (x1 - x0) / 2, sy = y0 + (y1 - y0) / 2;
  int32_t ex = sx, ey = sy;
  while (sx > x0 && sy > y0 && ha[sx - 1] == hb[sy - 1]) --sx, --sy;
  while (ex < x1 && ey < y1 && ha[ex] == hb[ey]) ++ex, ++ey;
  return {sx, sy, ex, ey};
}

// An open-addressed set of A's hashes, emptied by moving to the next stamp, probed with B's.
bool DiffAnalysis::AnyCommonHash(int32_t ax, int32_t na, int32_t by, int32_t nb) {
  if (setValues_.empty()) {
    size_t slots = 4;
    while (slots < 2 * (static_cast<size_t>(cost_) + 1)) slots *= 2;
    setValues_.assign(slots, 0);
    setStamps_.assign(slots, 0);
    setShift_ = 32 - __builtin_ctzll(slots);
  }
  if (++stamp_ == 0) {
    std::fill(setStamps_.begin(), setStamps_.end(), 0);
    stamp_ = 1;
  }
  const uint32_t mask = static_cast<uint32_t>(setValues_.size() - 1);
  auto slotOf = [this](uint32_t h) { return (h * 0x9E3779B1u) >> setShift_; };
  for (int32_t i = 0; i < na; ++i) {
    const uint32_t h = ha_[ax + i];
    uint32_t slot = slotOf(h);
    while (setStamps_[slot] == stamp_ && setValues_[slot] != h) slot = (slot + 1) & mask;
    setStamps_[slot] = stamp_;
    setValues_[slot] = h;
  }
  for (int32_t j = 0; j < nb; ++j) {
    const uint32_t h = hb_[by + j];
    for (uint32_t slot = slotOf(h); setStamps_[slot] == stamp_; slot = (slot + 1) & mask) {
      if (setValues_[slot] == h) return true;
    }
  }
  return false;
}

void DiffAnalysis::Append(int32_t sx, int32_t sy, int32_t ex, int32_t ey) {
  if (sx == ex) return;
  if (!runs_.empty() && runs_.back().aEnd == sx && runs_.back().bEnd == sy) {
    runs_.back().aEnd = ex;
    runs_.back().bEnd = ey;
    return;
  }
  runs_.push_back(DiffRun{nullptr, sx, ex, sy, ey});
}

// A hash-equal pair whose bytes differ is left out of the runs: it becomes a one-unit change on
// each side.
void DiffAnalysis::Record(int32_t sx, int32_t sy, int32_t ex) {
  if (a_->TokenReader()->BytesExact()) {
    RecordBytes(sx, sy, ex);
    return;
  }
  int32_t start = sx;
  for (int32_t x = sx; x <= ex; ++x) {
    if (x == ex || !a_->Equal(x, b_, sy + (x - sx))) {
      Append(start, sy + (start - sx), x, sy + (x - sx));
      start = x + 1;
    }
  }
}

// For units equal exactly when their bytes are: a stretch of units whose lengths agree pairwise is
// confirmed by one comparison of its bytes, and only a difference is looked at unit by unit.
void DiffAnalysis::RecordBytes(int32_t sx, int32_t sy, int32_t ex) {
  const int64_t* oa = a_->Offsets();
  const int64_t* ob = b_->Offsets();
  DiffFileReader* ra = a_->Reader();
  DiffFileReader* rb = b_->Reader();
  const int32_t shift = sy - sx;
  int32_t x = sx;
  while (x < ex) {
    int32_t stop = x;
    while (stop < ex && oa[stop + 1] - oa[stop] == ob[stop + shift + 1] - ob[stop + shift]) ++stop;
    // Units [x, stop) agree in length; unit stop (when below ex) does not.
    int32_t runStart = x;
    while (x < stop) {
      ra->Seek(oa[x]);
      rb->Seek(ob[x + shift]);
      if (ra->CompareBytes(rb, oa[stop] - oa[x]) == 0) {
        x = stop;
        break;
      }
      // The unit holding the first difference.
      const int64_t at = ra->Offset();
      const int32_t bad =
          static_cast<int32_t>(std::upper_bound(oa + x, oa + stop + 1, at) - oa) - 1;
      Append(runStart, runStart + shift, bad, bad + shift);
      x = runStart = bad + 1;
    }
    Append(runStart, runStart + shift, x, x + shift);
    if (stop < ex) ++x;  // lengths differ: not equal
  }
}

// Moves each change as far down as equal units allow, so a run grows over units it equals and the
// next run gives them up; a run left empty in between goes.
void DiffAnalysis::Slide() {
  const int32_t na = a_->Count(), nb = b_->Count();
  for (DiffRun* r = first_; r && r->next; r = r->next) {
    DiffRun* n = r->next;
    while (r->aEnd < na && r->bEnd < nb && a_->Equal(r->aEnd, b_, r->bEnd)) {
      ++r->aEnd;
      ++r->bEnd;
      if (n->aStart < r->aEnd || n->bStart < r->bEnd) {
        ++n->aStart;
        ++n->bStart;
        if (n->aStart >= n->aEnd && n->next) {
          r->next = n->next;
          n = n->next;
        }
      }
    }
  }
  // Joins runs that ended up touching on both sides: no change lies between them.
  for (DiffRun* r = first_; r && r->next;) {
    DiffRun* n = r->next;
    if (r->aEnd == n->aStart && r->bEnd == n->bStart && (n->aEnd > n->aStart || !n->next)) {
      r->aEnd = n->aEnd;
      r->bEnd = n->bEnd;
      r->next = n->next;
      continue;
    }
    r = r->next;
  }
}
