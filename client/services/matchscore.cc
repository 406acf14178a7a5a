// The short way to a best-match score; see the header for when it is taken.
#include "client/services/matchscore.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "files/diff/difffilereader.h"
#include "files/diff/sequence.h"
#include "support/tunables.h"

namespace {

// The most bytes one side may hold in memory; larger files take the full search.
constexpr int64_t kMaxBytes = int64_t{64} << 20;

// All of s's unit bytes, read through its reader from the start; false when they cannot be read.
bool ReadUnits(Sequence* s, std::unique_ptr<char[]>* out) {
  const int64_t total = s->Offsets()[s->Count()];
  if (total > kMaxBytes) return false;
  // Not zeroed first: every byte is written below or the result is not used.
  out->reset(new char[static_cast<size_t>(total) + 1]);
  DiffFileReader* r = s->Reader();
  r->Seek(0);
  int64_t got = 0;
  while (got < total) {
    if (r->Cursor() == r->End() && r->Fill() == 0) return false;
    const int64_t take = std::min<int64_t>(r->End() - r->Cursor(), total - got);
    std::memcpy(out->get() + got, r->Cursor(), static_cast<size_t>(take));
    r->SetCursor(r->Cursor() + take);
    got += take;
  }
  return !r->ReadError()->Test();
}

// Whether DiffAnalysis searches two sides of these counts without its budget ever cutting a box
// short (its own limits, with quick 0, as FindBestMatch runs it).
bool SearchIsExact(int64_t a, int64_t b) {
  const int64_t n = (a + b) / 2;
  int64_t limit = TunableTable::Value(kTuneDiffSlimit1);
  if (n < TunableTable::Value(kTuneDiffSthresh)) limit = TunableTable::Value(kTuneDiffSlimit2);
  return n <= 42 || limit / std::max<int64_t>(n, 1) >= n;
}

}  // namespace

MatchScorer::MatchScorer(Sequence* depot) {
  if (!depot->TokenReader()->BytesExact() || !ReadUnits(depot, &bytes_)) return;
  count_ = depot->Count();
  offsets_.assign(depot->Offsets(), depot->Offsets() + count_ + 1);
  classes_.resize(static_cast<size_t>(count_));
  const uint32_t* hashes = depot->Hashes();
  byHash_.reserve(static_cast<size_t>(count_));
  for (int32_t i = 0; i < count_; ++i) {
    const auto [it, fresh] = byHash_.emplace(hashes[i], i);
    const int32_t first = it->second;
    if (!fresh) {
      const int64_t len = offsets_[i + 1] - offsets_[i];
      if (len != offsets_[first + 1] - offsets_[first] ||
          std::memcmp(bytes_.get() + offsets_[i], bytes_.get() + offsets_[first],
                      static_cast<size_t>(len)) != 0)
        return;  // two different units, one hash
    }
    classes_[static_cast<size_t>(i)] = first;
  }
  usable_ = true;
}

bool MatchScorer::Score(Sequence* candidate, int* score) const {
  if (!usable_ || !candidate->TokenReader()->BytesExact()) return false;
  const int32_t m = candidate->Count();
  if (!SearchIsExact(count_, m)) return false;
  if (count_ == 0 || m == 0) {
    *score = 0;
    return true;
  }
  std::unique_ptr<char[]> text;
  if (!ReadUnits(candidate, &text)) return false;
  const uint32_t* hashes = candidate->Hashes();
  const int64_t* offsets = candidate->Offsets();
  // The candidate's units that have their bytes on the depot side, by class, and which classes
  // they are.
  std::vector<int32_t> b;
  b.reserve(static_cast<size_t>(m));
  std::vector<char> present(static_cast<size_t>(count_), 0);
  for (int32_t j = 0; j < m; ++j) {
    const auto it = byHash_.find(hashes[j]);
    if (it == byHash_.end()) continue;
    const int32_t first = it->second;
    const int64_t len = offsets[j + 1] - offsets[j];
    if (len != offsets_[first + 1] - offsets_[first] ||
        std::memcmp(text.get() + offsets[j], bytes_.get() + offsets_[first],
                    static_cast<size_t>(len)) != 0)
      return false;  // a hash shared by different units: only the full search gives its number
    b.push_back(first);
    present[static_cast<size_t>(first)] = 1;
  }
  std::vector<int32_t> a;
  a.reserve(static_cast<size_t>(count_));
  for (int32_t i = 0; i < count_; ++i) {
    const int32_t c = classes_[static_cast<size_t>(i)];
    if (present[static_cast<size_t>(c)]) a.push_back(c);
  }
  *score = static_cast<int>(LongestCommonLength(a.data(), static_cast<int64_t>(a.size()), b.data(),
                                                static_cast<int64_t>(b.size())));
  return true;
}

int64_t LongestCommonLength(const int32_t* a, int64_t n, const int32_t* b, int64_t m) {
  // Common ends cost nothing to take off.
  int64_t head = 0;
  while (head < n && head < m && a[head] == b[head]) ++head;
  a += head, b += head, n -= head, m -= head;
  int64_t tail = 0;
  while (tail < n && tail < m && a[n - 1 - tail] == b[m - 1 - tail]) ++tail;
  n -= tail, m -= tail;
  if (n == 0 || m == 0) return head + tail;
  // v[k + offset]: the furthest x a path of d edits reaches on diagonal k = x - y. Every slot
  // read at step d was written at step d - 1, so none needs a mark.
  // The slots grow with d, which stays small for similar sides.
  int64_t offset = 64;
  std::vector<int64_t> v(static_cast<size_t>(2 * offset + 1), 0);
  for (int64_t d = 0;; ++d) {
    if (d + 1 >= offset) {
      const int64_t wider = offset * 2;
      std::vector<int64_t> w(static_cast<size_t>(2 * wider + 1), 0);
      std::copy(v.begin(), v.end(), w.begin() + (wider - offset));
      v.swap(w);
      offset = wider;
    }
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t* at = v.data() + offset + k;
      int64_t x = k == -d || (k != d && at[-1] < at[1]) ? at[1] : at[-1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      *at = x;
      if (x >= n && y >= m) return head + tail + (n + m - d) / 2;
    }
  }
}
