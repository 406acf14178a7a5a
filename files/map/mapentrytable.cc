// The entry list, the lookup trees, the search for the deciding line and translation.
#include "files/map/mapentrytable.h"

#include <algorithm>
#include <utility>

#include "support/debug.h"
#include "support/tunables.h"

// Kinds 10 to 18 print as the digits "1" to "9", so kind 12 gives "3". Kinds 6 to 9 and those
// outside 0..18 print as a space.
char MapKindChar(int kind) {
  static const char kChars[] = " -+$@&    123456789";
  return kind >= 0 && kind < 19 ? kChars[kind] : ' ';
}

MapEntryTable::~MapEntryTable() { Clear(); }

// --- Building

void MapEntryTable::Insert(const StrPtr& left, const StrPtr& right, int kind) {
  MapEntry* e = new MapEntry;
  e->side[0].pattern.Compile(left);
  e->side[1].pattern.Compile(right);
  e->kind = kind;
  InsertEntry(e);
}

// Takes ownership of e, which Clear deletes. The list runs newest first and slots count up from 0,
// so the head holds the highest slot; Search depends on this, a higher slot overriding a lower
// one.
void MapEntryTable::InsertEntry(MapEntry* e) {
  e->slot = count_;
  e->next = head_;
  head_ = e;
  ++count_;
  if (e->kind != kMapExclude) hasNonExclude_ = true;
  EntriesChanged();
}

// Must run after any change to entries or their slots, because the trees hold entry pointers and
// slot summaries. The next Search finds a null root and rebuilds.
void MapEntryTable::EntriesChanged() {
  DropTrees();
  covered_.clear();
}

// The source is walked newest first, so its entries arrive in reverse: A(0), B(1) are inserted as
// B(0), A(1). ReverseList then makes them A(0), B(1) again. It flips the whole list, not just the
// entries added here.
void MapEntryTable::InsertAll(const MapEntryTable& source, bool forward, bool reversed) {
  for (MapEntry* e = source.head_; e; e = e->next) {
    if (forward) Insert(e->Left().Text(), e->Right().Text(), e->kind);
    if (reversed) Insert(e->Right().Text(), e->Left().Text(), e->kind);
  }
  ReverseList();
}

void MapEntryTable::ReverseList() {
  if (!head_) return;
  const int top = head_->slot;
  MapEntry* reversed = nullptr;
  for (MapEntry* e = head_; e;) {
    MapEntry* next = e->next;
    // Renumbers so that the head still has the highest slot: with three entries, slots 2, 1, 0
    // become 0, 1, 2 before the links are turned round.
    e->slot = top - e->slot;
    e->next = reversed;
    reversed = e;
    e = next;
  }
  head_ = reversed;
  EntriesChanged();
}

void MapEntryTable::Clear() {
  for (MapEntry* e = head_; e;) {
    MapEntry* next = e->next;
    delete e;
    e = next;
  }
  head_ = nullptr;
  count_ = 0;
  hasNonExclude_ = false;
  EntriesChanged();
}

// The less, equal and greater links inside the entries are left stale; BuildTree resets them
// before use.
void MapEntryTable::DropTrees() {
  for (Tree& t : tree_) {
    t.sorted.clear();
    t.sorted.shrink_to_fit();
    t.root = nullptr;
    t.depth = 0;
  }
}

// Index 0 is the oldest entry. With three entries, index 0 takes two steps from the head and index
// 2 takes none; an index out of range gives null.
MapEntry* MapEntryTable::EntryAt(int publicIndex) const {
  if (publicIndex < 0 || publicIndex >= count_) return nullptr;
  MapEntry* e = head_;
  for (int i = count_ - 1 - publicIndex; i > 0 && e; --i) e = e->next;
  return e;
}

// --- Lookup tree

void MapEntryTable::BuildTree(int direction) {
  Tree& tree = tree_[direction];
  tree.sorted.clear();
  tree.root = nullptr;
  tree.depth = 0;
  if (!head_) return;
  std::vector<MapEntry*>& a = tree.sorted;
  a.reserve(count_);
  for (MapEntry* e = head_; e; e = e->next) a.push_back(e);
  std::stable_sort(a.begin(), a.end(), [direction](const MapEntry* x, const MapEntry* y) {
    const int c = x->side[direction].pattern.Compare(y->side[direction].pattern, false);
    if (c != 0) return c < 0;
    // Among equal patterns the newest comes first, so Search meets the overriding entry early and
    // can stop sooner.
    return x->slot > y->slot;
  });

  // The structure is laid out top-down from an explicit work list (deep trees of long shared
  // prefixes cannot exhaust the stack); the subtree summaries are then filled bottom-up by walking
  // the nodes in reverse creation order, children always being made after their parents.
  struct Work {
    int lo, hi;
    MapEntry* parent;
    MapEntry** link;
    int depth;
  };
  std::vector<Work> work;
  std::vector<MapEntry*> made;
  made.reserve(a.size());
  work.push_back(Work{0, static_cast<int>(a.size()), nullptr, &tree.root, 1});
  auto side = [direction](MapEntry* e) -> MapEntrySide& { return e->side[direction]; };
  auto init = [&](MapEntry* e, int commonPrefix) {
    MapEntrySide& s = side(e);
    s.less = s.equal = s.greater = nullptr;
    s.maxSlot = e->slot;
    s.commonPrefix = commonPrefix;
    s.oneToManyBelow = false;
    // -1 is below every slot, so a one-to-many entry never raises this maximum.
    s.maxNonOneToManySlot = e->kind == kMapOneToMany ? -1 : e->slot;
    made.push_back(e);
  };
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    if (w.lo >= w.hi) {
      *w.link = nullptr;
      continue;
    }
    tree.depth = std::max(tree.depth, w.depth);
    const MapPattern& first = side(a[w.lo]).pattern;
    const MapPattern& last = side(a[w.hi - 1]).pattern;
    // In sorted order, if the last pattern begins with the first's whole fixed prefix, so does
    // everything between, and the range is a run. Otherwise it is split around a node.
    if (w.hi - w.lo > 1 && first.CommonPrefix(last) != first.FixedLength()) {
      const int mid = w.lo + (w.hi - w.lo) / 2;
      const MapPattern& midPattern = side(a[mid]).pattern;
      // Picks the earliest pattern whose whole fixed prefix begins the middle one's, so that a
      // prefix sits above everything extending it. For "/a/", "/a/b/", "/a/c/", "/b/" the middle
      // is "/a/c/", r is 0 and q is 3: "/a/b/" and "/a/c/" go under equal, "/b/" under greater.
      int r = mid;
      for (int i = w.lo; i < mid; ++i) {
        const MapPattern& p = side(a[i]).pattern;
        if (p.CommonPrefix(midPattern) == p.FixedLength()) {
          r = i;
          break;
        }
      }
      const MapPattern& rp = side(a[r]).pattern;
      int q = w.hi;
      for (int i = mid; i < w.hi; ++i) {
        if (rp.CommonPrefix(side(a[i]).pattern) != rp.FixedLength()) {
          q = i;
          break;
        }
      }
      MapEntry* node = a[r];
      init(node, w.parent ? rp.CommonPrefix(side(w.parent).pattern) : 0);
      *w.link = node;
      MapEntrySide& s = side(node);
      work.push_back(Work{q, w.hi, node, &s.greater, w.depth + 1});
      work.push_back(Work{r + 1, q, node, &s.equal, w.depth + 1});
      work.push_back(Work{w.lo, r, node, &s.less, w.depth + 1});
      continue;
    }
    // A run: every element begins with the first's fixed prefix; those of the same fixed length
    // form a chain of equal links and the longer ones hang below the last of them.
    int p = w.lo;
    while (p + 1 < w.hi && side(a[p + 1]).pattern.FixedLength() == first.FixedLength()) ++p;
    const int commonPrefix = w.parent ? first.CommonPrefix(side(w.parent).pattern) : 0;
    for (int i = w.lo; i <= p; ++i) {
      init(a[i], commonPrefix);
      if (i > w.lo) side(a[i - 1]).equal = a[i];
    }
    *w.link = a[w.lo];
    work.push_back(Work{p + 1, w.hi, a[p], &side(a[p]).equal, w.depth + (p - w.lo) + 1});
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    MapEntrySide& s = side(*it);
    for (MapEntry* child : {s.less, s.equal, s.greater}) {
      if (!child) continue;
      const MapEntrySide& c = side(child);
      s.maxSlot = std::max(s.maxSlot, c.maxSlot);
      s.maxNonOneToManySlot = std::max(s.maxNonOneToManySlot, c.maxNonOneToManySlot);
      if (child->kind == kMapOneToMany || c.oneToManyBelow) s.oneToManyBelow = true;
    }
  }
}

namespace {

// Keeps the list in descending slot order: adding 5 to 7, 3 gives 7, 5, 3.
void InsertBySlot(std::vector<MapEntry*>* list, MapEntry* e) {
  auto at = std::find_if(list->begin(), list->end(),
                         [e](const MapEntry* x) { return x->slot < e->slot; });
  list->insert(at, e);
}

}  // namespace

// Returns the deciding entry, or null when nothing matches or an exclusion decides. A list passed
// as candidates must start empty, since its contents take part in the decision.
MapEntry* MapEntryTable::Search(int direction, const StrPtr& path,
                                std::vector<MapEntry*>* candidates, MapCaptures* captures) {
  if (!tree_[direction].root) BuildTree(direction);
  MapEntry* root = tree_[direction].root;
  if (!root) return nullptr;
  std::vector<MapEntry*> own;
  // With one-to-many entries in the tree, the highest matching slot alone does not settle the
  // answer, so matches are collected even if the caller wants no list.
  if (!candidates && (root->side[direction].oneToManyBelow || root->kind == kMapOneToMany)) {
    candidates = &own;
  }
  MapEntry* best = nullptr;
  int bestSlot = -1, bestNonOneToMany = -1;
  uint32_t matched = 0;
  // Matches fill `trial`; the best match's captures are kept in `held` by swapping the two
  // pointers, so nothing is copied per node.
  MapCaptures scratch;
  MapCaptures* trial = captures ? &scratch : nullptr;
  MapCaptures* held = captures;
  for (MapEntry* node = root; node;) {
    const MapEntrySide& s = node->side[direction];
    // Stops once nothing at or below this node can beat the matches found; a one-to-many entry
    // keeps the walk going because older ones still count.
    if (s.maxSlot < bestSlot && !s.oneToManyBelow && node->kind != kMapOneToMany &&
        s.maxNonOneToManySlot < bestNonOneToMany) {
      break;
    }
    // The path is known to agree with the parent for `matched` bytes, but this node shares only
    // commonPrefix of them with the parent, so comparison resumes there.
    if (static_cast<int>(matched) > s.commonPrefix) matched = static_cast<uint32_t>(s.commonPrefix);
    if (static_cast<int>(matched) < s.pattern.FixedLength()) {
      const int d = s.pattern.PrefixCompare(path, &matched);
      if (d < 0) {
        node = s.less;
        continue;
      }
      if (d > 0) {
        node = s.greater;
        continue;
      }
    }
    // A clean table per attempt: a target wildcard with no source counterpart must expand to
    // nothing, not to what an earlier attempt left in its slot.
    if (node->slot > bestSlot && (!trial || (trial->Reset(), true)) &&
        s.pattern.Match(path, trial)) {
      best = node;
      bestSlot = node->slot;
      if (node->kind != kMapOneToMany) bestNonOneToMany = node->slot;
      if (candidates) InsertBySlot(candidates, node);
      if (captures) std::swap(trial, held);
    } else if (candidates && node != best && node->slot <= bestSlot &&
               s.pattern.Match(path, nullptr)) {
      InsertBySlot(candidates, node);
      if (node->kind != kMapOneToMany) bestNonOneToMany = node->slot;
    }
    // Once the path begins with this node's fixed prefix, only the equal subtree can hold further
    // matches; the less and greater sides hold prefixes that the path cannot also begin with.
    node = s.equal;
  }
  MapEntry* decision = best;
  if (candidates) {
    // The newest entry that is not one-to-many takes over unless it is an exclusion. With
    // one-to-many at slot 5 and an include at 3, slot 3 decides; if 3 is an exclusion, 5 stays.
    for (MapEntry* e : *candidates) {
      if (e->kind == kMapOneToMany) continue;
      if (e->kind != kMapExclude) decision = e;
      break;
    }
  }
  if (decision && decision->kind == kMapExclude) return nullptr;
  // The captures held belong to best, so the entry that replaced it is matched again to fill its
  // own.
  if (decision && decision != best && captures) {
    captures->Reset();
    decision->side[direction].pattern.Match(path, captures);
  } else if (decision && captures && held != captures) {
    *captures = *held;
  }
  return decision;
}

MapEntry* MapEntryTable::FindMatch(int direction, const StrPtr& path) {
  return Search(direction, path, nullptr, nullptr);
}

// --- Translation

bool MapEntryTable::Translate(int direction, const StrPtr& path, StrBuf* out) {
  MapCaptures captures;
  captures.Reset();
  MapEntry* e = Search(direction, path, nullptr, &captures);
  if (!e) return false;
  e->side[1 - direction].pattern.Expand(path, captures, out);
  if (DebugOn(kDebugMap, 5)) {
    DebugOut::Printf("MapTrans: %s (%d) -> %s\n", path.Text(), e->slot, out->Text());
  }
  return true;
}

std::vector<MapEntryTable::Target> MapEntryTable::TranslateAll(int direction, const StrPtr& path) {
  std::vector<Target> result;
  std::vector<MapEntry*> candidates;
  Search(direction, path, &candidates, nullptr);
  bool otherKindSeen = false;
  MapCaptures captures;
  for (MapEntry* e : candidates) {
    captures.Reset();
    // Candidates come newest first, so an exclusion hides everything older. Candidates 5
    // one-to-many, 4 and 3 include, 2 one-to-many, 1 exclude give targets for 5, 4 and 2.
    if (e->kind == kMapExclude || !e->side[direction].pattern.Match(path, &captures)) break;
    if (e->kind != kMapOneToMany) {
      if (otherKindSeen) continue;
      otherKindSeen = true;
    }
    Target t{e, StrBuf()};
    e->side[1 - direction].pattern.Expand(path, captures, &t.text);
    if (DebugOn(kDebugMap, 5)) {
      DebugOut::Printf("MapTrans: %s (%d) -> %s\n", path.Text(), e->slot, t.text.Text());
    }
    result.push_back(std::move(t));
  }
  return result;
}

// --- Debug

void MapEntryTable::Dump(const char* label, bool oldestFirst) const {
  DebugOut::Printf("map %s: %d items, joinError %d, emptyReason %d\n", label, count_,
                   joinError_ ? 1 : 0,
                   emptyReason_ ? static_cast<int>(emptyReason_->code & 0x3FF) : 0);
  std::vector<const MapEntry*> list;
  for (const MapEntry* e = head_; e; e = e->next) list.push_back(e);
  if (oldestFirst) std::reverse(list.begin(), list.end());
  for (const MapEntry* e : list) {
    DebugOut::Printf("\t%c %s -> %s\n", MapKindChar(e->kind), e->Left().Text().Text(),
                     e->Right().Text().Text());
  }
}
