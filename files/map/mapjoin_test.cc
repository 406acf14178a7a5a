// Joins of two maps against hand-worked results, the join limits and their reason, the duplicate
// test, the overlap test and the pattern join's answers on hostile patterns.
#include "files/map/mapjoin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/map/viewmap.h"
#include "support/messages/msgmap.h"
#include "support/tunables.h"

namespace {

struct MapLine {
  std::string left;
  std::string right;
  int kind;
  bool operator==(const MapLine& o) const {
    return left == o.left && right == o.right && kind == o.kind;
  }
};

void PrintTo(const MapLine& l, std::ostream* os) {
  *os << "{" << l.kind << " " << l.left << " " << l.right << "}";
}

// Sets tunables for one test and puts the built-in values back.
class ScopedTunables {
 public:
  explicit ScopedTunables(const char* list) { TunableTable::SetList(list); }
  ~ScopedTunables() {
    TunableTable::SetList("map.maxwild=10,map.joinmax1=10000,map.joinmax2=1000000");
  }
};

std::vector<MapLine> Lines(ViewMap* map) {
  std::vector<MapLine> out;
  for (int i = 0; i < map->Count(); ++i) {
    out.push_back(MapLine{map->Left(i)->ToString(), map->Right(i)->ToString(), map->EntryKind(i)});
  }
  return out;
}

std::vector<MapLine> TableLines(const MapEntryTable& t) {
  std::vector<MapLine> out;
  for (MapEntry* e = t.Head(); e; e = e->next) {
    out.insert(out.begin(),
               MapLine{e->Left().Text().ToString(), e->Right().Text().ToString(), e->kind});
  }
  return out;
}

struct JoinCase {
  const char* name;
  std::vector<MapLine> first;
  int firstDirection;
  std::vector<MapLine> second;
  int secondDirection;
  std::vector<MapLine> expected;  // oldest first, public kinds
};

const JoinCase kJoinCases[] = {
    {"narrowing on the joined side",
     {{"//a/...", "//x/...", 0}},
     0,
     {{"//x/y/...", "//z/...", 0}},
     0,
     {{"//a/y/...", "//z/...", 0}}},
    {"a star meeting an ellipsis is numbered",
     {{"//a/*.c", "//x/*.c", 0}},
     0,
     {{"//x/...", "//z/...", 0}},
     0,
     {{"//a/%%1.c", "//z/%%1.c", 0}}},
    {"two ellipses stay an ellipsis",
     {{"//a/...", "//x/...", 0}},
     0,
     {{"//x/...", "//z/...", 0}},
     0,
     {{"//a/...", "//z/...", 0}}},
    {"an exclude line joins as an exclude",
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//x/b/...", 1}},
     0,
     {{"//x/...", "//z/...", 0}},
     0,
     {{"//a/...", "//z/...", 0}, {"//a/b/...", "//z/b/...", 1}}},
    {"the other map's exclude cuts",
     {{"//a/...", "//x/...", 0}},
     0,
     {{"//x/...", "//z/...", 0}, {"//x/p/...", "//z/p/...", 1}},
     0,
     {{"//a/...", "//z/...", 0}, {"//a/p/...", "//z/p/...", 1}}},
    {"joining on the left side of this map",
     {{"//a/...", "//x/...", 0}},
     1,
     {{"//a/k/...", "//q/...", 0}},
     0,
     {{"//x/k/...", "//q/...", 0}}},
    {"joining on the right side of the other map",
     {{"//a/...", "//x/...", 0}},
     0,
     {{"//q/...", "//x/m/...", 0}},
     1,
     {{"//a/m/...", "//q/...", 0}}},
    {"disjoint maps join to nothing",
     {{"//a/...", "//x/...", 0}},
     0,
     {{"//y/...", "//z/...", 0}},
     0,
     {}},
    {"positional wildcards carry through",
     {{"//a/%%1/%%2", "//x/%%2/%%1", 0}},
     0,
     {{"//x/...", "//z/...", 0}},
     0,
     {{"//a/%%2/%%1", "//z/%%1/%%2", 0}}},
};

TEST(MapJoinTest, JoinsAgainstHandWorkedResults) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(c.name);
    ViewMap first, second;
    for (const MapLine& l : c.first) first.Insert(l.left.c_str(), l.right.c_str(), l.kind);
    for (const MapLine& l : c.second) second.Insert(l.left.c_str(), l.right.c_str(), l.kind);
    std::unique_ptr<ViewMap> joined = first.Join(c.firstDirection, &second, c.secondDirection);
    EXPECT_EQ(Lines(joined.get()), c.expected);
    EXPECT_EQ(joined->EmptyReason(), nullptr);
    EXPECT_FALSE(joined->JoinError());
  }
}

// The joined map translates as the two maps one after the other.
TEST(MapJoinTest, JoinedMapTranslatesThroughBoth) {
  ViewMap client, second;
  client.Insert("//depot/main/...", "//ws/main/...", 0);
  client.Insert("//depot/main/doc/...", "//ws/main/doc/...", 1);
  client.Insert("//depot/rel/*.h", "//ws/inc/*.h", 0);
  second.Insert("//ws/...", "/home/u/ws/...", 0);
  std::unique_ptr<ViewMap> joined = client.Join(0, &second, 0);
  struct Row {
    const char* path;
    const char* expected;
  } rows[] = {
      {"//depot/main/a/b.c", "/home/u/ws/main/a/b.c"},
      {"//depot/main/doc/x", nullptr},
      {"//depot/rel/x.h", "/home/u/ws/inc/x.h"},
      {"//depot/rel/sub/x.h", nullptr},
      {"//depot/other/x", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    StrBuf out;
    const bool mapped = joined->Translate(r.path, &out, 0);
    EXPECT_EQ(mapped, r.expected != nullptr);
    if (r.expected && mapped) {
      EXPECT_EQ(out.ToString(), r.expected);
    }
  }
}

TEST(MapJoinTest, WildcardLimitEmptiesTheResultWithItsReason) {
  ScopedTunables limits("map.maxwild=1");
  ViewMap first, second;
  first.Insert("//a/*/*/...", "//x/*/*/...", 0);
  second.Insert("//x/...", "//z/...", 0);
  std::unique_ptr<ViewMap> joined = first.Join(0, &second, 0);
  EXPECT_EQ(joined->Count(), 0);
  EXPECT_TRUE(joined->JoinError());
  ASSERT_NE(joined->EmptyReason(), nullptr);
  EXPECT_EQ(joined->EmptyReason()->code, MsgMap::ExcessiveWildcards.code);
  EXPECT_STREQ(joined->EmptyReason()->fmt,
               "Excessive combinations of wildcard %'...'% in path and maps.");
}

TEST(MapJoinTest, SizeLimitEmptiesTheResultInsteadOfTruncating) {
  ViewMap first, second;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    first.Insert(("//a/" + n + "/...").c_str(), ("//x/" + n + "/...").c_str(), 0);
  }
  second.Insert("//x/...", "//z/...", 0);
  {
    // limit = min(joinmax2, 5 + 1 + joinmax1) = 4: the five lines do not fit.
    ScopedTunables limits("map.joinmax2=4");
    std::unique_ptr<ViewMap> joined = first.Join(0, &second, 0);
    EXPECT_EQ(joined->Count(), 0);
    EXPECT_FALSE(joined->JoinError());
    ASSERT_NE(joined->EmptyReason(), nullptr);
    EXPECT_EQ(joined->EmptyReason()->code, MsgMap::ExcessiveWildcards.code);
  }
  {
    ScopedTunables limits("map.joinmax2=6");
    std::unique_ptr<ViewMap> joined = first.Join(0, &second, 0);
    EXPECT_EQ(joined->Count(), 5);
    EXPECT_EQ(joined->EmptyReason(), nullptr);
  }
}

TEST(MapJoinTest, EmptyReasonPassesThroughAJoin) {
  ScopedTunables limits("map.maxwild=1");
  ViewMap first, second, third;
  first.Insert("//a/*/*/...", "//x/*/*/...", 0);
  second.Insert("//x/...", "//z/...", 0);
  third.Insert("//z/...", "//q/...", 0);
  std::unique_ptr<ViewMap> joined = first.Join(0, &second, 0);
  std::unique_ptr<ViewMap> again = joined->Join(0, &third, 0);
  EXPECT_EQ(again->Count(), 0);
  EXPECT_EQ(again->EmptyReason(), &MsgMap::ExcessiveWildcards);
}

// The lookup tree only skips pairs that cannot join: results with and without it are the same
// lines in the same order.
TEST(MapJoinTest, CandidateSearchGivesTheSameResultAsAllPairs) {
  MapEntryTable first, second;
  const char* dirs[] = {"a", "ab", "b", "a/b", "c", "a/c/d"};
  int i = 0;
  for (const char* d : dirs) {
    first.Insert((std::string("//d/") + d + "/...").c_str(),
                 (std::string("//w/") + d + "/...").c_str(), i++ % 3 == 2 ? 1 : 0);
    second.Insert((std::string("//w/") + d + "/*.c").c_str(),
                  (std::string("/l/") + d + "/*.c").c_str(), 0);
  }
  second.Insert("//w/...", "/l/all/...", 5);
  MapEntryTable plain, withTree;
  MapJoiner2 j1(&plain, 1, 0);
  MapEntryTable::JoinInto(&plain, &first, 1, &second, 0, &j1);
  second.BuildTree(0);
  MapJoiner2 j2(&withTree, 1, 0);
  MapEntryTable::JoinInto(&withTree, &first, 1, &second, 0, &j2);
  EXPECT_FALSE(TableLines(plain).empty());
  EXPECT_EQ(TableLines(plain), TableLines(withTree));
}

struct DupCase {
  const char* name;
  MapLine older;
  MapLine newer;
  bool dropped;
};

const DupCase kDupCases[] = {
    {"same line", {"//a/...", "//x/...", 0}, {"//a/...", "//x/...", 0}, true},
    {"covered on both sides", {"//a/...", "//x/...", 0}, {"//a/b/*", "//x/b/*", 1}, true},
    {"covered on one side only", {"//a/...", "//x/b/...", 0}, {"//a/b/*", "//x/*", 0}, false},
    {"a star does not cover an ellipsis", {"//a/*", "//x/*", 0}, {"//a/...", "//x/...", 0}, false},
    {"covering is exact about case", {"//a/...", "//x/...", 0}, {"//A/b", "//x/b", 0}, false},
    {"overlay needs equal text", {"//a/...", "//x/...", 2}, {"//a/b/...", "//x/b/...", 0}, false},
    {"overlay equal text", {"//a/...", "//x/...", 0}, {"//a/...", "//x/...", 2}, true},
    // The search passes over a one-to-many line, so what it covers still decides.
    {"one-to-many covers no other kind", {"//a/...", "//x/...", 5}, {"//a/b", "//x/b", 1}, false},
    {"one-to-many covers one-to-many", {"//a/...", "//x/...", 5}, {"//a/b", "//x/b", 5}, true},
};

TEST(MapJoinTest, DuplicateTest) {
  for (const DupCase& c : kDupCases) {
    SCOPED_TRACE(c.name);
    ScopedCaseMode mode(1);
    MapEntryTable t;
    t.Insert(c.older.left.c_str(), c.older.right.c_str(), c.older.kind);
    t.InsertNoDups(c.newer.left.c_str(), c.newer.right.c_str(), c.newer.kind);
    EXPECT_EQ(t.Count(), c.dropped ? 1 : 2);
  }
}

TEST(MapJoinTest, DuplicateTestLooksBackOnlySoFar) {
  MapEntryTable t(2);
  t.Insert("//a/...", "//x/...", 0);
  t.Insert("//b/...", "//y/...", 0);
  t.Insert("//c/...", "//z/...", 0);
  t.InsertNoDups("//a/f", "//x/f", 0);
  EXPECT_EQ(t.Count(), 4);
  t.InsertNoDups("//c/f", "//z/f", 0);
  EXPECT_EQ(t.Count(), 4);
}

// A line found covered is remembered only while the entries stay as they are: once a newer line
// pushes the covering one out of the look-back, the same line is kept.
TEST(MapJoinTest, DuplicateTestForgetsWhenTheEntriesChange) {
  MapEntryTable t(1);
  t.Insert("//a/...", "//x/...", 0);
  t.InsertNoDups("//a/f", "//x/f", 0);
  t.InsertNoDups("//a/f", "//x/f", 0);
  EXPECT_EQ(t.Count(), 1);
  t.Insert("//b/...", "//y/...", 0);
  t.InsertNoDups("//a/f", "//x/f", 0);
  EXPECT_EQ(t.Count(), 3);
  t.Clear();
  t.InsertNoDups("//a/f", "//x/f", 0);
  EXPECT_EQ(t.Count(), 1);
}

struct OverlapCase {
  const char* pattern;
  const char* directory;
  bool overlaps;
};

const OverlapCase kOverlapCases[] = {
    {"/ws/.../keep.o", "/ws/sub/...", true}, {"/ws/keep.o", "/ws/sub/...", false},
    {"/ws/*/x", "/ws/sub/...", true},        {"/ws/*.o", "/ws/sub/...", false},
    {"/other/...", "/ws/sub/...", false},
};

TEST(MapJoinTest, OverlapsInclude) {
  for (const OverlapCase& c : kOverlapCases) {
    SCOPED_TRACE(c.pattern);
    MapEntryTable dir;
    dir.Insert(c.directory, "", 0);
    MapPattern p;
    p.Compile(c.pattern);
    EXPECT_EQ(dir.OverlapsInclude(0, p), c.overlaps);
  }
}

class CountingJoiner : public Joiner {
 public:
  void Insert() override { texts.push_back(text_.ToString()); }
  std::vector<std::string> texts;
};

struct PatternJoinCase {
  const char* first;
  const char* second;
  std::vector<std::string> texts;  // the joined texts, in the order they are produced
};

const PatternJoinCase kPatternJoinCases[] = {
    {"//a/...", "//a/b/c", {"b/c"}}, {"//a/*", "//a/b/c", {}},
    {"//a/*", "//a/b", {"b"}},       {"//a/.../c", "//a/b/...", {"bc", "b/.../c"}},
    {"//a/*/c", "//a/b/*", {"bc"}},  {"//a/x", "//a/y", {}},
    {"//A/x", "//a/x", {}},
};

TEST(MapJoinTest, PatternJoinTexts) {
  for (const PatternJoinCase& c : kPatternJoinCases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    MapPattern a, b;
    a.Compile(c.first);
    b.Compile(c.second);
    CountingJoiner j;
    j.JoinPatterns(a, b);
    EXPECT_FALSE(j.Error());
    EXPECT_EQ(j.texts, c.texts);
  }
}

// Patterns with many wildcards that share almost nothing: the plain search tries exponentially
// many alignments before giving up; the bounded one answers at once with the same (empty) result.
TEST(MapJoinTest, HostilePatternJoinsAreBounded) {
  std::string first = "//a/", second = "//a/";
  for (int i = 0; i < 9; ++i) {
    first += "...x";
    second += "...y";
  }
  first += "...x";
  second += "...z";
  MapPattern a, b;
  a.Compile(first.c_str());
  b.Compile(second.c_str());
  CountingJoiner j;
  j.JoinPatterns(a, b);
  EXPECT_FALSE(j.Error());
  // One ends in "x", the other in "z": nothing is shared.
  EXPECT_TRUE(j.texts.empty());
}

// A wildcard that absorbs a long literal run, from every start the other pattern's wildcards
// leave it: remembering only the neutral states, the search walked the run again from each start
// (70 million steps for one pair). The work must stay a few steps per pair of token positions.
TEST(MapJoinTest, WildcardsAbsorbingLongRunsAreBounded) {
  std::string stars = "//a/", dots = "//a/";
  for (int i = 0; i < 8; ++i) {
    stars += "*a";
    dots += "...a";
  }
  stars += "*b*";
  dots += "...b...";
  const std::string run = "//a/" + std::string(3000, 'a');
  struct Pair {
    std::string first, second;
    size_t joins;  // only where a wildcard of the run's side can give the "b"
  };
  const Pair pairs[] = {{stars, run, 0},
                        {run, stars, 0},
                        {dots, run, 0},
                        {run, dots, 0},
                        {stars, "//a/*" + run.substr(4), 1}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.first.substr(0, 30) + " " + p.second.substr(0, 30));
    MapPattern a, b;
    a.Compile(p.first.c_str());
    b.Compile(p.second.c_str());
    ASSERT_TRUE(a.Usable() && b.Usable());
    CountingJoiner j;
    j.JoinPatterns(a, b);
    EXPECT_FALSE(j.Error());
    EXPECT_EQ(j.texts.size(), p.joins);
    const uint64_t cells = static_cast<uint64_t>(a.EndIndex() + 1) * (b.EndIndex() + 1);
    EXPECT_LE(j.Work(), 4096 + 16 * cells);
  }
}

// Pairs that share no path for a reason seen without the search (a literal the other pattern does
// not match, separators the other cannot take, different endings) give nothing at once, however
// long; pairs a little different still join.
TEST(MapJoinTest, PairsThatCannotMeetAreRefusedBeforeTheSearch) {
  std::string stars = "//a/";
  for (int i = 0; i < 8; ++i) stars += "*a";
  stars += "*b*";
  const std::string run(3000, 'a');
  struct Pair {
    std::string first, second;
    size_t joins;
  };
  const Pair pairs[] = {
      {stars, "//a/" + run, 0},           {"//a/" + run, stars, 0},
      {stars, "//a/" + run + "/...a", 0}, {"//a/" + run + "...x", "//a/...y", 0},
      {stars, "//a/aaaaaaaab", 1},        {"//a/*b*", "//a/xbyb", 2},
      {"//a/.../c", "//a/b/c", 1},        {"//a/*/c", "//a/.../c", 1},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.first.substr(0, 30) + " " + p.second.substr(0, 30));
    MapPattern a, b;
    a.Compile(p.first.c_str());
    b.Compile(p.second.c_str());
    CountingJoiner j;
    j.JoinPatterns(a, b);
    EXPECT_FALSE(j.Error());
    EXPECT_EQ(j.texts.size(), p.joins);
    if (p.joins == 0) {
      EXPECT_EQ(j.Work(), 0u);
    }
  }
}

TEST(MapJoinTest, PatternsBeyondTheSlotLimitsJoinWithNothing) {
  std::string many = "//a/";
  for (int i = 0; i < 11; ++i) many += "*";
  MapPattern a, b;
  a.Compile(many.c_str());
  b.Compile("//a/...");
  EXPECT_FALSE(a.Usable());
  CountingJoiner j;
  j.JoinPatterns(a, b);
  EXPECT_TRUE(j.texts.empty());
  EXPECT_EQ(a.Text().ToString(), many);
}

}  // namespace
