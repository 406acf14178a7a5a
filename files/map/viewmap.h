// The view map: an ordered list of mapping lines that translates paths between its two sides,
// lists every target of a path, and joins with another map. Reading operations first make the map
// unambiguous (each line cut so it claims nothing a later line claims).
#pragma once

#include <memory>
#include <vector>

#include "files/map/mapentrytable.h"
#include "support/strarray.h"
#include "support/strbuf.h"

// Public line kinds.
enum ViewMapKind : int {
  kViewMapInclude = 0,
  kViewMapExclude = 1,
  kViewMapOverlay = 2,
  kViewMapOneToMany = 3,
};

// One thread at a time; even reading operations rewrite the table (disambiguation, lookup trees).
class ViewMap {
 public:
  // A line as it was inserted, before disambiguation.
  struct Line {
    StrBuf left;
    StrBuf right;
    int kind;  // public kind as given
  };

  ViewMap() = default;
  ~ViewMap() = default;
  ViewMap(const ViewMap&) = delete;
  ViewMap& operator=(const ViewMap&) = delete;

  void Clear();
  // Public kind 1 exclude, 2 overlay, 3 one-to-many, anything else include.
  void Insert(const StrPtr& left, const StrPtr& right, int publicKind);

  // Reading: the disambiguated lines, public index 0 the oldest.
  int Count();
  const StrBuf* Left(int i);
  const StrBuf* Right(int i);
  int EntryKind(int i);
  // direction 0 translates left to right, 1 right to left.
  bool Translate(const StrPtr& path, StrBuf* out, int direction);
  bool TranslateAll(const StrPtr& path, StrArray* out, int direction);
  // Whether the map leaves out every path below the directory dir on the direction's side (0 the
  // left, 1 the right), so that nothing a reader of the directory finds there could be mapped. The
  // newest line that can reach below it decides, as in translation: an exclusion that matches every
  // name there says yes, any other line that may map one says no, and an exclusion of only some
  // names leaves the rest to the older lines; with no line left, nothing below is mapped. A line
  // whose fixed start agrees with the directory counts as reaching below it even where the rest
  // of it could match nothing there, so a "no" may be too careful but a "yes" is always right.
  // dir is taken literally (a "*" in it is a name's own), with or without a trailing "/", and
  // compared under MapCaseMode().
  bool ExcludesAllBelow(const StrPtr& dir, int direction);
  // A new clean map from this map's source side to other's target side (this map joins its right
  // side when thisDirection is 0, its left when 1; other joins its left when otherDirection is 0,
  // its right when 1). A join that exceeds the wildcard or size limits gives an empty map whose
  // EmptyReason() says so.
  std::unique_ptr<ViewMap> Join(int thisDirection, ViewMap* other, int otherDirection);

  // Why a joined map is empty (MsgMap::ExcessiveWildcards), or null.
  const ErrorId* EmptyReason() const { return table_.EmptyReason(); }
  bool JoinError() const { return table_.JoinError(); }
  // The lines in insertion order, as given (for bindings that show them).
  const std::vector<Line>& InsertedLines() const { return inserted_; }
  // The table after disambiguation.
  MapEntryTable* Table();

 private:
  void Settle();

  MapEntryTable table_;
  std::vector<Line> inserted_;
  bool dirty_ = false;
  // One side of each inserted line, newest first, compiled by the first ExcludesAllBelow of the
  // direction since the lines last changed: a scan asks once per directory it meets.
  struct SideLine {
    MapPattern pattern;
    bool exclude = false;
  };
  std::vector<SideLine> sides_[2];
  bool sidesReady_[2] = {false, false};
};
