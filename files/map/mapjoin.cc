// The pattern join, the joiners, the table join with its limits, the duplicate test and
// disambiguation.
#include "files/map/mapjoin.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "support/debug.h"
#include "support/messages/msgmap.h"
#include "support/tunables.h"

namespace {

enum JoinAction {
  kMatch,
  kLhsWild,
  kLhsNext,
  kRhsWild,
  kRhsNext,
  kBothStar,
  kLhsStar,
  kRhsStar,
  kMiss,
  kOk
};

const char* const kActionNames[] = {"MATCH",     "LHS-WILD", "LHS-NEXT", "RHS-WILD", "RHS-NEXT",
                                    "BOTH-STAR", "LHS-STAR", "RHS-STAR", "MISS",     "OK"};

// [state 0, or 1 and 2 together][first kind][second kind]; kX stands for LHS-STAR in state 1 and
// RHS-STAR in state 2.
constexpr JoinAction kX = kLhsStar;
constexpr JoinAction kActions[2][6][6] = {
    {
        {kOk, kMiss, kMiss, kRhsWild, kRhsWild, kRhsWild},
        {kMiss, kMatch, kMiss, kRhsWild, kRhsWild, kRhsWild},
        {kMiss, kMiss, kMatch, kRhsWild, kRhsWild, kRhsWild},
        {kLhsWild, kLhsWild, kLhsWild, kBothStar, kBothStar, kBothStar},
        {kLhsWild, kLhsWild, kLhsWild, kBothStar, kBothStar, kBothStar},
        {kLhsWild, kLhsWild, kLhsWild, kBothStar, kBothStar, kBothStar},
    },
    {
        {kOk, kMiss, kMiss, kMiss, kMiss, kMiss},
        {kMiss, kMatch, kMiss, kRhsNext, kRhsNext, kRhsNext},
        {kMiss, kMiss, kMatch, kMiss, kMiss, kRhsNext},
        {kMiss, kLhsNext, kMiss, kX, kX, kX},
        {kMiss, kLhsNext, kMiss, kX, kX, kX},
        {kMiss, kLhsNext, kLhsNext, kX, kX, kX},
    },
};

inline JoinAction ActionFor(int state, uint32_t k1, uint32_t k2) {
  JoinAction a = kActions[state == 0 ? 0 : 1][k1][k2];
  if (a == kX && state == 2) a = kRhsStar;
  return a;
}

constexpr int kCombination[6][6] = {
    {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {2, 1, 2, 3, 4, 5},
    {3, 1, 3, 3, 3, 5}, {4, 1, 4, 3, 4, 5}, {5, 1, 5, 5, 4, 5},
};

void TraceStep(const MapPattern& first, const MapPattern& second, int t1, int t2, int state,
               size_t depth, JoinAction action) {
  StrBuf line;
  for (int side = 0; side < 2; ++side) {
    const MapPattern& p = side == 0 ? first : second;
    const int at = side == 0 ? t1 : t2;
    const bool absorbing = (side == 0 && state == 1) || (side == 1 && state == 2);
    for (int i = 0; i <= p.EndIndex(); ++i) {
      if (i == at) line.AppendChar(absorbing ? '=' : '-');
      if (i < p.EndIndex()) line.AppendChar(p.Token(i).ch);
    }
    line.AppendChar(' ');
  }
  DebugOut::Printf("%s) %d-> %s\n", line.Text(), static_cast<int>(depth), kActionNames[action]);
}

}  // namespace

int MapKindCombination(int firstKind, int secondKind) {
  if (firstKind < 0 || firstKind > 5 || secondKind < 0 || secondKind > 5) return kMapExclude;
  return kCombination[firstKind][secondKind];
}

// --- Joiner

Joiner::Joiner() {
  firstCaptures_.Reset();
  secondCaptures_.Reset();
}

Joiner::~Joiner() = default;

void Joiner::JoinPatterns(const MapPattern& first, const MapPattern& second) {
  text_.Clear();
  stop_ = false;
  work_ = 0;
  stack_.clear();
  firstCaptures_.Reset();
  secondCaptures_.Reset();
  if (!first.Usable() || !second.Usable()) return;
  const MapToken* T1 = first.Tokens();
  const MapToken* T2 = second.Tokens();
  const int n = std::min(first.FixedLength(), second.FixedLength());
  for (int i = 0; i < n; ++i) {
    if (!MapCharsEqual(T1[i].ch, T2[i].ch)) return;
  }
  // Trailing fixed runs that differ where both reach leave no path to share.
  if (first.SuffixConflict(second)) return;
  // Each separator of one pattern meets its own separator of the other or lies inside one of the
  // other's ellipses: a pattern without ellipses takes no more separators than it has.
  if ((first.Ellipses() == 0 && second.Separators() > first.Separators()) ||
      (second.Ellipses() == 0 && first.Separators() > second.Separators())) {
    return;
  }
  // Against a pattern without wildcards the joins are the ways the other matches its text. When
  // it matches none there is nothing to produce, and the bounded match finds that in time linear
  // in the text, where the search below would walk the wildcards over it from every start.
  const bool firstWild = first.FixedLength() != first.EndIndex();
  const bool secondWild = second.FixedLength() != second.EndIndex();
  if (firstWild && !secondWild && !first.MatchPath(second.Text(), nullptr)) return;
  if (secondWild && !firstWild && !second.MatchPath(first.Text(), nullptr)) return;
  const bool trace = DebugOn(kDebugMap, 4);
  if (trace) {
    DebugOut::Printf("--- '%s','%s' ----\n", first.Text().Text(), second.Text().Text());
  }
  const int maxWild = TunableTable::Value(kTuneMapMaxwild);
  const int width = second.EndIndex() + 1;
  const uint64_t budget = 4096 + 64 * static_cast<uint64_t>(first.EndIndex() + second.EndIndex());
  uint64_t steps = 0, joins = 0;
  bool memoOn = false;
  // One plane of (t1, t2) per state: the neutral state's keys are t1 * width + t2, those of the
  // states absorbing into a wildcard follow in planes 1 and 2.
  const int plane = (first.EndIndex() + 1) * width;
  auto failed = [&](int key) { return memoOn && ((memo_[key / 64] >> (key % 64)) & 1); };

  int t1 = n, t2 = n, state = 0, counter = 0;
  Frame current{};
  bool checkMemo = false;
  trail_.clear();
  auto push = [&](int f1, int f2, MapCapture* c, int s, int key) {
    stack_.push_back(Frame{f1, f2, c, s, counter, trail_.size(), key, joins});
  };
  auto appendWildcard = [&](uint32_t k1, uint32_t k2) {
    if (k1 == kMapEllipsis && k2 == kMapEllipsis) {
      text_.Append("...");
    } else {
      // Numbered 1 to 9, then 0: a tenth wildcard written "%%10" would read back as "%%1" and "0".
      ++counter;
      text_.Append("%%");
      text_.AppendChar(static_cast<char>('0' + counter % 10));
    }
  };
  auto len = [&]() { return static_cast<int32_t>(text_.Length()); };

  for (;;) {
    ++work_;
    JoinAction action;
    if (checkMemo && failed(t1 * width + t2)) {
      action = kMiss;
    } else {
      action = ActionFor(state, T1[t1].kind, T2[t2].kind);
      if (action == kMatch && !MapCharsEqual(T1[t1].ch, T2[t2].ch)) action = kMiss;
    }
    checkMemo = false;
    if (trace) TraceStep(first, second, t1, t2, state, stack_.size(), action);
    if (!memoOn && ++steps > budget) {
      memo_.assign((3 * static_cast<size_t>(plane) + 63) / 64, 0);
      memoOn = true;
    }
    switch (action) {
      case kMatch:
        ++t1;
        ++t2;
        state = 0;
        continue;
      case kLhsWild: {
        MapCapture* c = &firstCaptures_.slot[T1[t1].slot];
        SetCapture(c, len(), len());
        push(t1, t2, c, 1, (t1 + 1) * width + t2);
        ++t1;
        state = 0;
        checkMemo = true;
        continue;
      }
      case kRhsWild: {
        MapCapture* c = &secondCaptures_.slot[T2[t2].slot];
        SetCapture(c, len(), len());
        push(t1, t2, c, 2, t1 * width + t2 + 1);
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      }
      case kLhsNext:
        text_.AppendChar(T2[t2].ch);
        SetCapture(current.capture, current.capture->start, len());
        if (ActionFor(1, T1[t1].kind, T2[t2 + 1].kind) == kLhsStar) {
          ++t2;
          continue;
        }
        push(t1, t2 + 1, current.capture, 1, (t1 + 1) * width + t2 + 1);
        ++t1;
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      case kRhsNext:
        text_.AppendChar(T1[t1].ch);
        SetCapture(current.capture, current.capture->start, len());
        if (ActionFor(2, T1[t1 + 1].kind, T2[t2].kind) == kRhsStar) {
          ++t1;
          continue;
        }
        push(t1 + 1, t2, current.capture, 2, (t1 + 1) * width + t2 + 1);
        ++t1;
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      case kBothStar: {
        MapCapture* c1 = &firstCaptures_.slot[T1[t1].slot];
        MapCapture* c2 = &secondCaptures_.slot[T2[t2].slot];
        const int32_t start = len();
        appendWildcard(T1[t1].kind, T2[t2].kind);
        SetCapture(c1, start, len());
        SetCapture(c2, start, len());
        push(t1, t2 + 1, c1, 1, -1);
        push(t1 + 1, t2, c2, 2, (t1 + 1) * width + t2 + 1);
        ++t1;
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      }
      case kLhsStar: {
        MapCapture* c2 = &secondCaptures_.slot[T2[t2].slot];
        const int32_t start = len();
        appendWildcard(T1[t1].kind, T2[t2].kind);
        SetCapture(current.capture, current.capture->start, len());
        SetCapture(c2, start, len());
        push(t1, t2 + 1, current.capture, 1, -1);
        push(t1 + 1, t2, c2, 2, (t1 + 1) * width + t2 + 1);
        ++t1;
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      }
      case kRhsStar: {
        MapCapture* c1 = &firstCaptures_.slot[T1[t1].slot];
        const int32_t start = len();
        appendWildcard(T1[t1].kind, T2[t2].kind);
        SetCapture(current.capture, current.capture->start, len());
        SetCapture(c1, start, len());
        push(t1 + 1, t2, current.capture, 2, -1);
        push(t1, t2 + 1, c1, 1, (t1 + 1) * width + t2 + 1);
        ++t1;
        ++t2;
        state = 0;
        checkMemo = true;
        continue;
      }
      case kOk:
        if (counter > maxWild) {
          error_ = true;
          return;
        }
        if (joinLimit_ > 0 && ++completeJoins_ > joinLimit_) {
          overflow_ = true;
          return;
        }
        Insert();
        ++joins;
        if (stop_) return;
        break;
      case kMiss:
        break;
    }
    // MISS, or OK once inserted: resume the newest choice with the captures it saw. Whether a
    // state leads to a join depends on the state alone, so once the search has run long, a
    // choice whose state is known to lead to none is passed over, and a marker under each resumed
    // one records when its state proves to lead to none. Without the absorbing states in the
    // memo, a wildcard absorbing a long literal run is walked again from every start.
    for (;;) {
      if (stack_.empty()) return;
      current = stack_.back();
      stack_.pop_back();
      if (memoOn && current.memoKey >= 0 && current.joinsAtPush == joins) {
        memo_[current.memoKey / 64] |= uint64_t{1} << (current.memoKey % 64);
      }
      if (current.state < 0) continue;  // a marker: nothing to resume
      const int key = current.state * plane + current.t1 * width + current.t2;
      if (failed(key)) continue;
      if (memoOn) stack_.push_back(Frame{0, 0, nullptr, -1, 0, current.trailMark, key, joins});
      break;
    }
    while (trail_.size() > current.trailMark) {
      *trail_.back().capture = trail_.back().old;
      trail_.pop_back();
    }
    text_.Truncate(static_cast<uint32_t>(current.capture->end));
    counter = current.counter;
    t1 = current.t1;
    t2 = current.t2;
    state = current.state;
  }
}

// --- The joiners' insert steps

void MapJoiner2::Insert() {
  a_->side[1 - firstSide_].pattern.Expand(text_, firstCaptures_, &left_);
  b_->side[1 - secondSide_].pattern.Expand(text_, secondCaptures_, &right_);
  result_->InsertNoDups(left_, right_, MapKindCombination(a_->kind, b_->kind));
  if (limit_ > 0 && result_->Count() >= limit_) Stop();
}

void MapJoiner::Insert() {
  a_->Left().Expand(text_, firstCaptures_, &left_);
  a_->Right().Expand(text_, firstCaptures_, &right_);
  result_->InsertNoDups(left_, right_, MapKindCombination(a_->kind, b_->kind));
  if (limit_ > 0 && result_->Count() >= limit_) Stop();
}

void MapDisambiguate::Insert() {
  b_->Left().Expand(text_, secondCaptures_, &left_);
  b_->Right().Expand(text_, secondCaptures_, &right_);
  result_->InsertNoDups(left_, right_, kMapExclude);
}

// --- Candidate pairs

void MapPairArray::Collect(MapEntry* a, int firstSide, MapEntryTable* table, int secondSide) {
  const MapPattern& r = a->side[firstSide].pattern;
  const bool trace = DebugOn(kDebugMap, 3);
  work_.clear();
  if (MapEntry* root = table->TreeRoot(secondSide)) work_.push_back(root);
  while (!work_.empty()) {
    MapEntry* node = work_.back();
    work_.pop_back();
    while (node) {
      const MapEntrySide& s = node->side[secondSide];
      const int rc = r.PrefixCompatible(s.pattern);
      if (trace) DebugOut::Printf("cmp %d %s %s\n", rc, r.Text().Text(), s.pattern.Text().Text());
      if (rc == 0 && !s.pattern.SuffixConflict(r)) {
        pairs_.push_back(MapPair{a, node, &r, &s.pattern});
      }
      if (rc <= 0 && s.less) work_.push_back(s.less);
      if (rc >= 0 && s.greater) work_.push_back(s.greater);
      if (rc != 0) break;
      node = s.equal;
    }
  }
}

void MapPairArray::Sort() {
  std::sort(pairs_.begin(), pairs_.end(), [](const MapPair& x, const MapPair& y) {
    if (x.first->slot != y.first->slot) return x.first->slot > y.first->slot;
    return x.second->slot > y.second->slot;
  });
}

// --- Table operations

void MapEntryTable::InsertNoDups(const StrPtr& left, const StrPtr& right, int kind) {
  std::string key;
  key.reserve(left.Length() + right.Length() + 8);
  key.push_back(static_cast<char>(kind));
  const uint32_t leftLength = left.Length();
  key.append(reinterpret_cast<const char*>(&leftLength), sizeof leftLength);
  key.append(left.Text(), left.Length());
  key.append(right.Text(), right.Length());
  if (covered_.count(key)) return;
  MapEntry* e = new MapEntry;
  e->side[0].pattern.Compile(left);
  e->side[1].pattern.Compile(right);
  e->kind = kind;
  const bool overlay = kind == kMapOverlay || kind == kMapOverlayVariant;
  int looked = 0;
  for (MapEntry* o = head_; o && looked < lookBack_; o = o->next, ++looked) {
    bool duplicate;
    if (o->kind == kMapOneToMany && kind != kMapOneToMany) {
      // The newer entries decide over the new line, except a one-to-many entry, which the search
      // passes over: a line it covers still decides, so it is no duplicate.
      duplicate = false;
    } else if (overlay || o->kind == kMapOverlay || o->kind == kMapOverlayVariant) {
      duplicate = o->Left().Text() == e->Left().Text() && o->Right().Text() == e->Right().Text();
    } else {
      duplicate = o->Left().Covers(e->Left()) && o->Right().Covers(e->Right());
    }
    if (duplicate) {
      delete e;
      if (covered_.size() < kCoveredLines) covered_.insert(std::move(key));
      return;
    }
  }
  InsertEntry(e);
}

void MapEntryTable::JoinInto(MapEntryTable* result, MapEntryTable* first, int firstSide,
                             MapEntryTable* second, int secondSide, Joiner* joiner,
                             bool withReason) {
  if (DebugOn(kDebugMap, 3)) {
    first->Dump(firstSide == 0 ? "lhs" : "rhs", false);
    second->Dump(secondSide == 0 ? "lhs" : "rhs", false);
  }
  const int64_t sum = static_cast<int64_t>(first->Count()) + second->Count() +
                      TunableTable::Value(kTuneMapJoinmax1);
  const int64_t limit64 = std::min<int64_t>(TunableTable::Value(kTuneMapJoinmax2), sum);
  const int limit = static_cast<int>(limit64);
  joiner->SetLimit(limit);
  joiner->SetJoinLimit(limit);
  joiner->ClearError();
  const bool useTree = second->HasTree(secondSide);
  MapPairArray pairs;
  bool failed = false;
  for (MapEntry* a = first->Head(); a && !failed && result->Count() < limit; a = a->next) {
    if (!useTree) {
      for (MapEntry* b = second->Head(); b && result->Count() < limit; b = b->next) {
        joiner->SetEntries(a, b);
        joiner->JoinPatterns(a->side[firstSide].pattern, b->side[secondSide].pattern);
        if (joiner->Error() || joiner->Overflow()) {
          failed = true;
          break;
        }
      }
      continue;
    }
    pairs.Clear();
    pairs.Collect(a, firstSide, second, secondSide);
    pairs.Sort();
    for (const MapPair& pair : pairs.Pairs()) {
      if (result->Count() >= limit) break;
      joiner->SetEntries(pair.first, pair.second);
      joiner->JoinPatterns(*pair.firstPattern, *pair.secondPattern);
      if (joiner->Error() || joiner->Overflow()) {
        failed = true;
        break;
      }
    }
  }
  if (failed) {
    result->Clear();
    // The join error flag tells the wildcard limit apart from too many combinations.
    if (joiner->Error()) result->SetJoinError(true);
    if (joiner->Error() || withReason) result->SetEmptyReason(&MsgMap::ExcessiveWildcards);
    return;
  }
  result->ReverseList();
  if (result->Count() >= limit) {
    // A result cut at the limit would map some paths and silently lose the rest.
    result->Clear();
    if (withReason) result->SetEmptyReason(&MsgMap::ExcessiveWildcards);
  } else if (withReason) {
    if (!first->HasNonExclude() && first->EmptyReason()) {
      result->SetEmptyReason(first->EmptyReason());
    } else if (!second->HasNonExclude() && second->EmptyReason()) {
      result->SetEmptyReason(second->EmptyReason());
    }
  }
  if (DebugOn(kDebugMap, 3)) result->Dump("map joined", false);
}

MapEntryTable* MapEntryTable::Join(int firstSide, MapEntryTable* second, int secondSide) {
  MapEntryTable* result = new MapEntryTable(kDefaultLookBack);
  // The tree changes which pairs are tried, never what they produce or in which order: pairs
  // whose fixed prefixes or suffixes disagree cannot join.
  if (!second->HasTree(secondSide)) second->BuildTree(secondSide);
  MapJoiner2 joiner(result, firstSide, secondSide);
  JoinInto(result, this, firstSide, second, secondSide, &joiner);
  return result;
}

void MapEntryTable::Disambiguate(int lookBack) {
  MapEntryTable result(lookBack);
  MapDisambiguate joiner(&result);
  joiner.SetJoinLimit(
      std::min<int64_t>(TunableTable::Value(kTuneMapJoinmax2),
                        2 * static_cast<int64_t>(count_) + TunableTable::Value(kTuneMapJoinmax1)));
  // The kept lines move into the result and back as they are, compiled once: the newer lines the
  // loop joins with are read from the list taken here, wherever they now are.
  std::vector<MapEntry*> lines;  // newest first
  for (MapEntry* e = head_; e; e = e->next) lines.push_back(e);
  head_ = nullptr;
  count_ = 0;
  hasNonExclude_ = false;
  EntriesChanged();
  // Exclude lines cut the older lines and are then dropped; the ones not yet moved, when the joins
  // fail, are freed with them.
  size_t done = 0;  // lines[0, done) are in the result or exclude lines
  auto freeLines = [&]() {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i >= done || lines[i]->kind == kMapExclude) delete lines[i];
    }
  };
  for (; done < lines.size(); ++done) {
    MapEntry* c = lines[done];
    if (c->kind == kMapExclude) continue;
    for (size_t i = 0; i < done; ++i) {
      MapEntry* o = lines[i];
      joiner.SetEntries(o, c);
      if (o->kind == kMapInclude || o->kind == kMapExclude || o->kind == kMapIncludeVariant) {
        joiner.JoinPatterns(o->Left(), c->Left());
        if (!joiner.Error()) joiner.JoinPatterns(o->Right(), c->Right());
      } else if (o->kind == kMapOneToMany) {
        joiner.JoinPatterns(o->Right(), c->Right());
      }
      if (joiner.Error() || joiner.Overflow()) {
        // A line left uncut would claim paths a newer line claims: map nothing rather than
        // something wrong, and say why.
        freeLines();
        if (joiner.Error()) joinError_ = true;
        emptyReason_ = &MsgMap::ExcessiveWildcards;
        return;
      }
    }
    result.InsertEntry(c);
  }
  freeLines();
  result.ReverseList();
  head_ = result.head_;
  count_ = result.count_;
  hasNonExclude_ = result.hasNonExclude_;
  result.head_ = nullptr;
  result.count_ = 0;
}

bool MapEntryTable::OverlapsInclude(int side, const MapPattern& pattern) {
  MapEntryTable probe;
  probe.Insert(pattern.Text(), StrPtr(), kMapInclude);
  MapEntryTable result;
  MapJoiner joiner(&result);
  JoinInto(&result, &probe, 0, this, side, &joiner, false);
  // Too many ways to meet still means they met: every complete join is a shared path.
  if (joiner.Overflow()) return true;
  return result.HasNonExclude();
}
