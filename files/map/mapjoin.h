// Joining view-map patterns and tables: the pattern join that enumerates every way two patterns
// share paths, the three joiners built on it (map join, single-table restriction, disambiguation)
// and the candidate pairs the table join takes from a lookup tree.
#pragma once

#include <cstdint>
#include <vector>

#include "files/map/mapentrytable.h"
#include "files/map/mappattern.h"
#include "support/strbuf.h"

// The kind of a joined line from the kinds of its two source lines.
int MapKindCombination(int firstKind, int secondKind);

// The working state of pattern joins; one table operation at a time.
class Joiner {
 public:
  Joiner();
  virtual ~Joiner();
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

  // Calls Insert once per complete join of the two patterns, in the order the search meets them.
  // Sets Error() and stops when a join needs more numbered wildcards than "map.maxwild"; stops
  // early, producing nothing more, once Insert has asked to stop (a full result). Patterns that
  // cannot be given capture slots join with nothing.
  //
  // The search is bounded: once it has taken more steps than the patterns' sizes justify, it
  // remembers each neutral state (a token of each pattern, no wildcard absorbing) from which no
  // join was produced and does not search it again; the joins produced and their order are
  // unchanged.
  void JoinPatterns(const MapPattern& first, const MapPattern& second);
  virtual void Insert() = 0;

  bool Error() const { return error_; }
  // The search steps of the last JoinPatterns, so tests can bound the work of hostile patterns.
  uint64_t Work() const { return work_; }
  void ClearError() { error_ = false; }
  const StrBuf& Text() const { return text_; }

  // The entries whose patterns are being joined (a of the first table, b of the second) and the
  // result size at which insertions stop the pattern join (0: no limit).
  void SetEntries(MapEntry* a, MapEntry* b) {
    a_ = a;
    b_ = b;
  }
  void SetLimit(int limit) { limit_ = limit; }
  // The most complete joins one table operation may produce, counted across its pattern joins
  // (0: no limit). Past it the pattern join stops and Overflow() is set: pairs of patterns with
  // many wildcards can meet in exponentially many ways, nearly all of them duplicates, and
  // producing them all would take unbounded time.
  void SetJoinLimit(int64_t limit) {
    joinLimit_ = limit;
    completeJoins_ = 0;
    overflow_ = false;
  }
  bool Overflow() const { return overflow_; }

 protected:
  // For Insert: ends the current pattern join after this insertion.
  void Stop() { stop_ = true; }

  StrBuf text_;
  bool error_ = false;
  MapCaptures firstCaptures_;
  MapCaptures secondCaptures_;
  MapEntry* a_ = nullptr;
  MapEntry* b_ = nullptr;
  int limit_ = 0;

 private:
  struct Frame {
    int t1, t2;
    MapCapture* capture;  // the wildcard's capture that absorbs when the frame resumes
    int state;
    int counter;
    size_t trailMark;  // captures changed after the push are put back on resuming
    int memoKey;       // the neutral state entered right after the push, or -1
    uint64_t joinsAtPush;
  };
  struct Undo {
    MapCapture* capture;
    MapCapture old;
  };
  void SetCapture(MapCapture* c, int32_t start, int32_t end) {
    trail_.push_back(Undo{c, *c});
    c->start = start;
    c->end = end;
  }
  std::vector<Frame> stack_;
  std::vector<Undo> trail_;
  int64_t joinLimit_ = 0;
  int64_t completeJoins_ = 0;
  bool overflow_ = false;
  std::vector<uint64_t> memo_;
  uint64_t work_ = 0;
  bool stop_ = false;
};

// Joins a's joined side with b's joined side into a result table mapping a's other side to b's.
class MapJoiner2 : public Joiner {
 public:
  MapJoiner2(MapEntryTable* result, int firstSide, int secondSide)
      : result_(result), firstSide_(firstSide), secondSide_(secondSide) {}
  void Insert() override;

 private:
  MapEntryTable* result_;
  int firstSide_, secondSide_;
  StrBuf left_, right_;
};

// Restricts the first table's lines (both sides) to what they share with the second's.
class MapJoiner : public Joiner {
 public:
  explicit MapJoiner(MapEntryTable* result) : result_(result) {}
  void Insert() override;

 private:
  MapEntryTable* result_;
  StrBuf left_, right_;
};

// Inserts the part of an older line that a newer line shares with it as an exclude line.
class MapDisambiguate : public Joiner {
 public:
  explicit MapDisambiguate(MapEntryTable* result) : result_(result) {}
  // The line being cut is the second entry (SetEntries(newer, line)).
  void Insert() override;

 private:
  MapEntryTable* result_;
  StrBuf left_, right_;
};

// Candidate pairs for one entry of the first table, in join order (descending slot of the first
// entry, then of the second). The pattern references are not owned.
struct MapPair {
  MapEntry* first;
  MapEntry* second;
  const MapPattern* firstPattern;
  const MapPattern* secondPattern;
};

class MapPairArray {
 public:
  // Collects the entries of table's tree for secondSide whose patterns may join a's firstSide
  // pattern (fixed prefixes and suffixes agree where both reach).
  void Collect(MapEntry* a, int firstSide, MapEntryTable* table, int secondSide);
  void Sort();
  const std::vector<MapPair>& Pairs() const { return pairs_; }
  void Clear() { pairs_.clear(); }

 private:
  std::vector<MapPair> pairs_;
  std::vector<MapEntry*> work_;
};
