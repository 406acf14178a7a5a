// The entry table behind a view map: the list of lines newest first, the per-direction lookup tree
// that finds the deciding line without scanning, translation both ways, and the table operations of
// the joins (mapjoin.cc) and disambiguation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/map/mappattern.h"
#include "support/errorid.h"
#include "support/strbuf.h"

// Internal line kinds. 3 and 4 are variants no operation here creates; they still join and dump.
enum MapKind : int {
  kMapInclude = 0,
  kMapExclude = 1,
  kMapOverlay = 2,
  kMapOverlayVariant = 3,
  kMapIncludeVariant = 4,
  kMapOneToMany = 5,
};

class MapEntry;

// One side of an entry with its node in the lookup tree of that side's direction. The node fields
// are valid only while that tree exists.
struct MapEntrySide {
  MapPattern pattern;
  MapEntry* less = nullptr;
  MapEntry* equal = nullptr;
  MapEntry* greater = nullptr;
  int maxSlot = -1;
  int commonPrefix = 0;
  bool oneToManyBelow = false;
  int maxNonOneToManySlot = -1;
};

class MapEntry {
 public:
  MapEntry* next = nullptr;  // the next older entry
  int kind = kMapInclude;
  int slot = 0;          // higher is a later line
  MapEntrySide side[2];  // 0 left, 1 right

  const MapPattern& Left() const { return side[0].pattern; }
  const MapPattern& Right() const { return side[1].pattern; }
};

class Joiner;

// Owns its entries. One thread at a time; reading operations build a lookup tree lazily, so even
// "const" use is not shareable between threads. Comparisons follow the process-wide case mode.
class MapEntryTable {
 public:
  static constexpr int kDefaultLookBack = 8;

  explicit MapEntryTable(int lookBack = kDefaultLookBack) : lookBack_(lookBack) {}
  ~MapEntryTable();
  MapEntryTable(const MapEntryTable&) = delete;
  MapEntryTable& operator=(const MapEntryTable&) = delete;

  // --- Building
  void Insert(const StrPtr& left, const StrPtr& right, int kind);
  // Inserts unless one of the newest look-back entries already covers the line.
  void InsertNoDups(const StrPtr& left, const StrPtr& right, int kind);
  // Copies the source's entries (forward, reversed or both) keeping its order.
  void InsertAll(const MapEntryTable& source, bool forward, bool reversed);
  void ReverseList();
  // Frees every entry; the empty reason and join error stay.
  void Clear();

  // --- Reading
  int Count() const { return count_; }
  MapEntry* Head() const { return head_; }
  // The entry with public index i (0 the oldest), or null.
  MapEntry* EntryAt(int publicIndex) const;
  // The deciding entry for the path in the direction (0 by left side, 1 by right), or null.
  MapEntry* FindMatch(int direction, const StrPtr& path);
  bool Translate(int direction, const StrPtr& path, StrBuf* out);
  struct Target {
    MapEntry* entry;
    StrBuf text;
  };
  // Every target of the path, highest slot first.
  std::vector<Target> TranslateAll(int direction, const StrPtr& path);
  void Dump(const char* label, bool oldestFirst) const;
  // Whether a lookup tree of the direction exists (joins use it when it does).
  bool HasTree(int direction) const { return tree_[direction].root != nullptr; }
  MapEntry* TreeRoot(int direction) const { return tree_[direction].root; }
  void BuildTree(int direction);

  // --- Joins (mapjoin.cc)
  // Fills result with the joins of every entry pair. A join that needs more numbered wildcards
  // than "map.maxwild", or whose result or number of complete pattern joins reaches the size limit
  // (min("map.joinmax2", both counts + "map.joinmax1")), leaves result empty with the reason
  // MsgMap::ExcessiveWildcards (the join error flag only for the wildcard limit); withReason =
  // false leaves out the reasons.
  static void JoinInto(MapEntryTable* result, MapEntryTable* first, int firstSide,
                       MapEntryTable* second, int secondSide, Joiner* joiner,
                       bool withReason = true);
  // A new table (the caller owns it) joining this table's firstSide with second's secondSide.
  MapEntryTable* Join(int firstSide, MapEntryTable* second, int secondSide);
  // Rewrites the table so each line claims nothing a newer line claims. When a pattern join fails
  // on the wildcard limit or produces more complete joins than min("map.joinmax2", twice the count
  // + "map.joinmax1"), the table is emptied with the reason MsgMap::ExcessiveWildcards rather than
  // left with lines that would map paths to the wrong place.
  void Disambiguate(int lookBack);
  bool OverlapsInclude(int side, const MapPattern& pattern);

  // --- State of joins
  const ErrorId* EmptyReason() const { return emptyReason_; }
  void SetEmptyReason(const ErrorId* reason) { emptyReason_ = reason; }
  bool JoinError() const { return joinError_; }
  void SetJoinError(bool on) { joinError_ = on; }
  bool HasNonExclude() const { return hasNonExclude_; }

 private:
  struct Tree {
    std::vector<MapEntry*> sorted;
    MapEntry* root = nullptr;
    int depth = 0;
  };
  void DropTrees();
  // The search through the tree; candidates, when given, collects matching entries by descending
  // slot.
  MapEntry* Search(int direction, const StrPtr& path, std::vector<MapEntry*>* candidates,
                   MapCaptures* captures);

  void InsertEntry(MapEntry* e);
  // Forgets the lines InsertNoDups found covered; every change of the entries calls it.
  void EntriesChanged();

  int count_ = 0;
  MapEntry* head_ = nullptr;
  Tree tree_[2];
  const ErrorId* emptyReason_ = nullptr;
  bool joinError_ = false;
  bool hasNonExclude_ = false;
  int lookBack_;
  // Lines (kind, left, right) InsertNoDups found covered while the entries stayed as they are: the
  // joins of patterns with many wildcards give the same line thousands of times, and the cover test
  // of such patterns is the costly part of the join. A few hundred distinct lines are typical; the
  // cap bounds the memory when the join limits are raised.
  static constexpr size_t kCoveredLines = 1024;
  std::unordered_set<std::string> covered_;
};

// The dump character of an internal kind (" -+$@&    123456789").
char MapKindChar(int kind);
