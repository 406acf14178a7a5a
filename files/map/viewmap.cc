// The view-map facade over the entry table.
#include "files/map/viewmap.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace {

int InternalKind(int publicKind) {
  switch (publicKind) {
    case 1:
      return kMapExclude;
    case 2:
      return kMapOverlay;
    case 3:
      return kMapOneToMany;
    default:
      return kMapInclude;
  }
}

}  // namespace

void ViewMap::Clear() {
  table_.Clear();
  inserted_.clear();
  dirty_ = false;
  sidesReady_[0] = sidesReady_[1] = false;
}

// Each line goes both into the table and, unchanged, into inserted_, from which ExcludesAllBelow
// works. Disambiguation waits for the next Settle, so a run of inserts pays for it once.
void ViewMap::Insert(const StrPtr& left, const StrPtr& right, int publicKind) {
  table_.Insert(left, right, InternalKind(publicKind));
  inserted_.push_back(Line{StrBuf(left), StrBuf(right), publicKind});
  dirty_ = true;
  sidesReady_[0] = sidesReady_[1] = false;
}

void ViewMap::Settle() {
  if (!dirty_) return;
  table_.Disambiguate(MapEntryTable::kDefaultLookBack);
  dirty_ = false;
}

// Entries put straight into the returned table bypass inserted_ and dirty_, so ExcludesAllBelow
// would not see them.
MapEntryTable* ViewMap::Table() {
  Settle();
  return &table_;
}

int ViewMap::Count() {
  Settle();
  return table_.Count();
}

// The index counts entries after settling, and the result points into the entry itself; null when
// there is no entry i.
const StrBuf* ViewMap::Left(int i) {
  Settle();
  MapEntry* e = table_.EntryAt(i);
  return e ? &e->Left().Text() : nullptr;
}

const StrBuf* ViewMap::Right(int i) {
  Settle();
  MapEntry* e = table_.EntryAt(i);
  return e ? &e->Right().Text() : nullptr;
}

int ViewMap::EntryKind(int i) {
  Settle();
  MapEntry* e = table_.EntryAt(i);
  if (!e) return kViewMapInclude;
  switch (e->kind) {
    case kMapExclude:
      return kViewMapExclude;
    case kMapOverlay:
      return kViewMapOverlay;
    case kMapOneToMany:
      return kViewMapOneToMany;
    default:
      return kViewMapInclude;
  }
}

bool ViewMap::Translate(const StrPtr& path, StrBuf* out, int direction) {
  Settle();
  return table_.Translate(direction ? 1 : 0, path, out);
}

bool ViewMap::TranslateAll(const StrPtr& path, StrArray* out, int direction) {
  Settle();
  out->RemoveAll();
  std::vector<MapEntryTable::Target> targets = table_.TranslateAll(direction ? 1 : 0, path);
  for (const MapEntryTable::Target& t : targets) out->Add(t.text);
  return !targets.empty();
}

// Walks the lines from newest to oldest until one decides. An include that may reach below the
// directory answers false, an exclusion covering everything below answers true, and an exclusion
// of only a part is passed over. It reads inserted_ rather than the table, so it needs no Settle.
bool ViewMap::ExcludesAllBelow(const StrPtr& dir, int direction) {
  const int side = direction ? 1 : 0;
  std::vector<SideLine>& lines = sides_[side];
  if (!sidesReady_[side]) {
    lines.clear();
    // Compiled in place: a pattern copied is compiled again.
    lines.reserve(inserted_.size());
    for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
      lines.emplace_back();
      lines.back().pattern.Compile(side ? it->right : it->left);
      lines.back().exclude = it->kind == kViewMapExclude;
    }
    sidesReady_[side] = true;
  }
  StrBuf below(dir);
  // The slash keeps "//a/b" from taking in its sibling "//a/bc".
  if (!below.Length() || below.Text()[below.Length() - 1] != '/') below.AppendChar('/');
  // Every path below the directory, as a pattern, for the exclusions that are more than a fixed
  // start and "...": a "*", "..." or "%%n" in the directory's name makes it match more than the
  // paths below, and an exclusion that covers more covers those too.
  std::unique_ptr<MapPattern> everyPath;
  for (const SideLine& line : lines) {
    const MapPattern& p = line.pattern;
    if (!p.Usable()) continue;
    uint32_t at = 0;
    // A fixed start that parts from the directory's path where both reach matches nothing below.
    if (p.PrefixCompare(below, &at) != 0 && at < below.Length()) continue;
    if (!line.exclude) return false;
    // Passing the prefix test with fixed no longer than below means the whole fixed start matched.
    // For "//a/b/", the exclusion "//a/..." has fixed 4 and its end at 5, so it takes everything
    // below without a call to Covers.
    const int fixed = p.FixedLength();
    if (fixed <= static_cast<int>(below.Length()) && p.EndIndex() == fixed + 1 &&
        p.Token(fixed).kind == kMapEllipsis)
      return true;
    if (!everyPath) {
      StrBuf text(below);
      text.Append("...");
      everyPath = std::make_unique<MapPattern>();
      everyPath->Compile(text);
    }
    if (p.Covers(*everyPath)) return true;
  }
  // No include reaches below the directory, which is also the answer for an empty map.
  return true;
}

std::unique_ptr<ViewMap> ViewMap::Join(int thisDirection, ViewMap* other, int otherDirection) {
  Settle();
  other->Settle();
  // The two flags run opposite ways: with both zero, side 1 of this map is joined to side 0 of the
  // other.
  const int thisSide = thisDirection ? 0 : 1;
  const int otherSide = otherDirection ? 1 : 0;
  std::unique_ptr<MapEntryTable> joined(table_.Join(thisSide, &other->table_, otherSide));
  auto result = std::make_unique<ViewMap>();
  result->table_.InsertAll(*joined, true, false);
  result->table_.SetEmptyReason(joined->EmptyReason());
  result->table_.SetJoinError(joined->JoinError());
  std::vector<MapEntry*> oldestFirst;
  for (MapEntry* e = joined->Head(); e; e = e->next) oldestFirst.push_back(e);
  // Reversed so that the head entry lands last in inserted_ and ExcludesAllBelow, reading
  // backwards, looks at it first.
  for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) {
    MapEntry* e = *it;
    const int publicKind = e->kind == kMapExclude     ? 1
                           : e->kind == kMapOverlay   ? 2
                           : e->kind == kMapOneToMany ? 3
                                                      : 0;
    result->inserted_.push_back(Line{e->Left().Text(), e->Right().Text(), publicKind});
  }
  return result;
}
