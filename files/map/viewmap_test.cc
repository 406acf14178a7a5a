// View maps: translation both ways over the pattern language, one-to-many targets, overlay and
// exclusion, case modes, the disambiguated lines that reading shows, and the line splitter.
#include "files/map/viewmap.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "files/map/maplineparse.h"
#include "files/map/mappattern.h"
#include "support/messages/msgmap.h"
#include "support/strbuf.h"

namespace {

// One view line as given to Insert(). In a vector of these the first is the oldest, and a later
// line wins over an earlier one where both claim a path.
struct MapLine {
  const char* left;
  const char* right;
  // Public kind: 0 include, 1 exclude, 2 overlay, 3 one-to-many.
  int kind;
};

// Inserts in vector order, so the last element ends up as the newest line. Swapping two elements
// can change the result, as kExcludeAfter and kExcludeBefore show with the same two lines.
void Fill(ViewMap* map, const std::vector<MapLine>& lines) {
  for (const MapLine& l : lines) map->Insert(l.left, l.right, l.kind);
}

// One path sent through one map. Direction 0 takes the path as a left side and gives a right side,
// and 1 goes the other way.
struct TranslateCase {
  const char* name;
  std::vector<MapLine> lines;
  int caseMode;
  int direction;
  const char* path;
  const char* expected;  // null: unmapped
};

// The exclusion is newer, so it takes its paths away from the include on both sides: //a/b/c maps
// nowhere, and neither does //x/b/c backwards, while //a/c still gives //x/c.
const std::vector<MapLine> kExcludeAfter = {{"//a/...", "//x/...", 0},
                                            {"//a/b/...", "//x/b/...", 1}};
// The same two lines the other way round: the include is newer and covers everything the exclusion
// names, so //a/b/c maps to //x/b/c again.
const std::vector<MapLine> kExcludeBefore = {{"//a/b/...", "//x/b/...", 1},
                                             {"//a/...", "//x/...", 0}};
// A numbered wildcard is tied to its partner by number, not by position. For //a/p/q, %%1 holds p
// and %%2 holds q, so the right side expands to //b/q/p.
const std::vector<MapLine> kReorder = {{"//a/%%1/%%2", "//b/%%2/%%1", 0}};
const std::vector<MapLine> kStar = {{"//a/*", "//b/*", 0}};
const std::vector<MapLine> kEllipsis = {{"//a/...", "//b/...", 0}};
// Both lines end in //x/..., but a newer overlay cuts nothing from the older line, so //a/f and
// //b/f both give //x/f. Backwards //x/f can have one answer, and the newer line gives it: //b/f.
const std::vector<MapLine> kOverlay = {{"//a/...", "//x/...", 0}, {"//b/...", "//x/...", 2}};
// Differs from kOverlay in the kind of the second line alone. A newer include claims its right
// side too, so the older line loses all of //x/... and //a/f becomes unmapped.
const std::vector<MapLine> kTwoIncludes = {{"//a/...", "//x/...", 0}, {"//b/...", "//x/...", 0}};
// The newer line adds a second target below //a/b without taking the path from the include.
// Translate() therefore still answers //x/b/f for //a/b/f, while //x/b/f and //y/b/f both lead
// back to //a/b/f.
const std::vector<MapLine> kOneToMany = {{"//a/...", "//x/...", 0}, {"//a/b/...", "//y/b/...", 3}};
const std::vector<MapLine> kBlanks = {{"//a/my dir/...", "//ws/other dir/...", 0}};
const std::vector<MapLine> kSuffix = {{"//a/....c", "//src/....c", 0}, {"//a/*.h", "//inc/*.h", 0}};
// The wildcard and the literal "-x" share a segment on the right, so translating //w/p-x/q/r
// backwards must split p from "-x". The path //d/p/y/q lacks the x segment and is left to the star
// line.
const std::vector<MapLine> kMixed = {{"//d/%%1/x/...", "//w/%%1-x/...", 0},
                                     {"//d/*/y/*", "//w/*/y/*", 0}};

// A star on the target side only: it has no capture and expands to nothing, also after an
// older line with a star of the same slot was tried and failed.
const std::vector<MapLine> kTargetOnly = {{"//*/w...", "//q/*/w...", 0},
                                          {"//a/...", "//b/*x/...", 0}};

// Most rows come in pairs that differ in one thing, such as direction, case mode or line order, so
// that a failure points at the rule that broke. Empty captures have rows of their own: //a/ must
// match both "*" and "..." with nothing left to take.
const TranslateCase kTranslateCases[] = {
    {"exclude after include hides", kExcludeAfter, 0, 0, "//a/b/c", nullptr},
    {"exclude after include keeps the rest", kExcludeAfter, 0, 0, "//a/c", "//x/c"},
    {"exclude hides the right side too", kExcludeAfter, 0, 1, "//x/b/c", nullptr},
    {"reverse through the include", kExcludeAfter, 0, 1, "//x/c/d", "//a/c/d"},
    {"exclude before include is overridden", kExcludeBefore, 0, 0, "//a/b/c", "//x/b/c"},
    {"positional wildcards reorder", kReorder, 0, 0, "//a/p/q", "//b/q/p"},
    {"positional wildcards reorder back", kReorder, 0, 1, "//b/q/p", "//a/p/q"},
    {"positional needs both segments", kReorder, 0, 0, "//a/p", nullptr},
    {"star stays in its segment", kStar, 0, 0, "//a/x/y", nullptr},
    {"star takes one segment", kStar, 0, 0, "//a/x", "//b/x"},
    {"star takes the empty segment", kStar, 0, 0, "//a/", "//b/"},
    {"ellipsis takes the empty rest", kEllipsis, 0, 0, "//a/", "//b/"},
    {"ellipsis crosses segments", kEllipsis, 0, 0, "//a/x/y/z", "//b/x/y/z"},
    {"other prefix is unmapped", kEllipsis, 0, 0, "//ab/x", nullptr},
    {"shorter than the prefix", kEllipsis, 0, 0, "//a", nullptr},
    {"case mode 1 folds, captures keep case", kEllipsis, 1, 0, "//A/File", "//b/File"},
    {"case mode 0 is exact", kEllipsis, 0, 0, "//A/File", nullptr},
    {"case mode 2 matches exactly", kEllipsis, 2, 0, "//A/File", nullptr},
    {"case mode 2 exact path maps", kEllipsis, 2, 0, "//a/File", "//b/File"},
    {"overlay keeps the older line", kOverlay, 0, 0, "//a/f", "//x/f"},
    {"overlay maps its own paths", kOverlay, 0, 0, "//b/f", "//x/f"},
    {"overlay decides backwards", kOverlay, 0, 1, "//x/f", "//b/f"},
    {"a newer include takes the shared target", kTwoIncludes, 0, 0, "//a/f", nullptr},
    {"the newer include maps", kTwoIncludes, 0, 0, "//b/f", "//x/f"},
    {"one-to-many does not decide over the include", kOneToMany, 0, 0, "//a/b/f", "//x/b/f"},
    {"one-to-many target maps back", kOneToMany, 0, 1, "//y/b/f", "//a/b/f"},
    {"the include's target maps back", kOneToMany, 0, 1, "//x/b/f", "//a/b/f"},
    {"outside the one-to-many line", kOneToMany, 0, 0, "//a/c", "//x/c"},
    {"blanks are literal", kBlanks, 0, 0, "//a/my dir/f g", "//ws/other dir/f g"},
    {"blanks backwards", kBlanks, 0, 1, "//ws/other dir/f", "//a/my dir/f"},
    {"blank missing", kBlanks, 0, 0, "//a/mydir/f", nullptr},
    {"fixed suffix after ellipsis", kSuffix, 0, 0, "//a/x/y.c", "//src/x/y.c"},
    {"fixed suffix differs", kSuffix, 0, 0, "//a/x/y.cc", nullptr},
    {"star with suffix", kSuffix, 0, 0, "//a/y.h", "//inc/y.h"},
    {"star with suffix in a subdirectory", kSuffix, 0, 0, "//a/x/y.h", nullptr},
    {"positional then ellipsis", kMixed, 0, 0, "//d/p/x/q/r", "//w/p-x/q/r"},
    {"positional then ellipsis back", kMixed, 0, 1, "//w/p-x/q/r", "//d/p/x/q/r"},
    {"two stars", kMixed, 0, 0, "//d/p/y/q", "//w/p/y/q"},
    {"a target wildcard without a source expands to nothing", kTargetOnly, 1, 0, "//a/k/y",
     "//b/x/k/y"},
};

TEST(ViewMapTest, TranslatesTable) {
  for (const TranslateCase& c : kTranslateCases) {
    SCOPED_TRACE(c.name);
    // The mode holds from before the first insertion until the end of the row, so compiling,
    // disambiguation and matching all run under the same case rule.
    ScopedCaseMode mode(c.caseMode);
    ViewMap map;
    Fill(&map, c.lines);
    StrBuf out;
    const bool mapped = map.Translate(c.path, &out, c.direction);
    if (c.expected) {
      // A row that should map but does not ends the whole test here, because out would hold
      // nothing worth comparing.
      ASSERT_TRUE(mapped);
      EXPECT_EQ(out.ToString(), c.expected);
    } else {
      EXPECT_FALSE(mapped) << out.ToString();
    }
  }
}

// Like TranslateCase, but with every target of the path. The expected list is ordered from the
// newest matching line to the oldest, and an empty list means unmapped.
struct AllCase {
  const char* name;
  std::vector<MapLine> lines;
  int direction;
  const char* path;
  std::vector<std::string> expected;
};

// One-to-many lines are collected on the way down, and the first include ends the list: with x
// included and then y and z added, //a/f gives z, y, x. In the last row the newest matching line
// is an exclusion, so the two older lines that match //a/b/c/f add nothing.
const AllCase kAllCases[] = {
    {"one-to-many first, highest slot first", kOneToMany, 0, "//a/b/f", {"//y/b/f", "//x/b/f"}},
    {"only the include outside", kOneToMany, 0, "//a/c", {"//x/c"}},
    {"two one-to-many lines and an include",
     {{"//a/...", "//x/...", 0}, {"&//a/...", "//y/...", 0}, {"//a/...", "//z/...", 3}},
     0,
     "//a/f",
     {"//z/f", "//x/f"}},
    {"several one-to-many lines",
     {{"//a/...", "//x/...", 0}, {"//a/...", "//y/...", 3}, {"//a/...", "//z/...", 3}},
     0,
     "//a/f",
     {"//z/f", "//y/f", "//x/f"}},
    {"unmapped gives nothing", kOneToMany, 0, "//q/f", {}},
    {"an exclude stops the list",
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//y/b/...", 3}, {"//a/b/c/...", "//z/...", 1}},
     0,
     "//a/b/c/f",
     {}},
};

TEST(ViewMapTest, TranslateAllTable) {
  for (const AllCase& c : kAllCases) {
    SCOPED_TRACE(c.name);
    ViewMap map;
    Fill(&map, c.lines);
    StrArray out;
    // The leftover entry shows that TranslateAll() replaces the contents of out instead of adding
    // to them, also when nothing maps and the list must come back empty.
    out.Add("stale");
    const bool any = map.TranslateAll(c.path, &out, c.direction);
    std::vector<std::string> got;
    for (int i = 0; i < out.Size(); ++i) got.push_back(out.At(i)->ToString());
    EXPECT_EQ(got, c.expected);
    // The return value has to agree with the list: true exactly when there is at least one target.
    EXPECT_EQ(any, !c.expected.empty());
  }
}

// A disambiguated line copied out of the map, so that whole tables can be compared with one
// EXPECT_EQ. The comparison needs operator==, and a readable failure needs PrintTo below.
struct Shown {
  std::string left, right;
  int kind;
  bool operator==(const Shown& o) const {
    return left == o.left && right == o.right && kind == o.kind;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shown.
// Without it a mismatch would be printed as raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.kind << " " << s.left << " " << s.right << "}";
}

// Takes a non-const map because reading settles the table first. The texts are copied, so the
// result does not depend on pointers into a table that a later insertion may rebuild.
std::vector<Shown> ShowLines(ViewMap* map) {
  std::vector<Shown> out;
  for (int i = 0; i < map->Count(); ++i) {
    out.push_back(Shown{map->Left(i)->ToString(), map->Right(i)->ToString(), map->EntryKind(i)});
  }
  return out;
}

// Lines as inserted and the table that reading them must show. Cuts made in older lines appear in
// it as extra lines of kind 1.
struct DisambiguateCase {
  const char* name;
  std::vector<MapLine> lines;
  std::vector<Shown> expected;  // oldest first
};

// An older line keeps its text, and what it loses follows it as an exclusion. When //a/b/...
// //y/... is added over //a/... //x/..., the older ellipsis stands for b/... in the overlap, so
// the exclusion reads //a/b/... //x/b/.... A newer include cuts by its right side as well: in the
// second row //x/c/... also takes //a/c/... away. The exclusions are therefore built from the pair
// of lines, and an exclude line that meets nothing older leaves no trace.
const DisambiguateCase kDisambiguateCases[] = {
    {"a newer narrower line cuts the older",
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//y/...", 0}},
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//x/b/...", 1}, {"//a/b/...", "//y/...", 0}}},
    {"cut on both sides",
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//x/c/...", 0}},
     {{"//a/...", "//x/...", 0},
      {"//a/c/...", "//x/c/...", 1},
      {"//a/b/...", "//x/b/...", 1},
      {"//a/b/...", "//x/c/...", 0}}},
    {"an exclude line is replaced by what it cuts",
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//x/b/...", 1}},
     {{"//a/...", "//x/...", 0}, {"//a/b/...", "//x/b/...", 1}}},
    {"an exclude line with nothing older disappears",
     {{"//a/b/...", "//x/b/...", 1}, {"//a/...", "//x/...", 0}},
     {{"//a/...", "//x/...", 0}}},
    {"a newer overlay cuts nothing",
     {{"//a/...", "//x/...", 0}, {"//a/...", "//y/...", 2}},
     {{"//a/...", "//x/...", 0}, {"//a/...", "//y/...", 2}}},
    {"a newer one-to-many line cuts only on the right",
     {{"//a/...", "//x/...", 0}, {"//a/...", "//y/...", 3}},
     {{"//a/...", "//x/...", 0}, {"//a/...", "//y/...", 3}}},
    {"a star meeting an ellipsis becomes a numbered wildcard",
     {{"//a/...", "//x/...", 0}, {"//a/*.c", "//y/*.c", 0}},
     {{"//a/...", "//x/...", 0}, {"//a/%%1.c", "//x/%%1.c", 1}, {"//a/*.c", "//y/*.c", 0}}},
    // The cut of the older line is covered by the newer one, which decides first anyway.
    {"the same line twice",
     {{"//a/...", "//x/...", 0}, {"//a/...", "//x/...", 0}},
     {{"//a/...", "//x/...", 0}, {"//a/...", "//x/...", 0}}},
    // A one-to-many line is passed over by the search, so the cut it makes must stay.
    {"a newer one-to-many line sharing the right side",
     {{"//a/...", "//x/...", 0}, {"//b/...", "//x/...", 3}},
     {{"//a/...", "//x/...", 0}, {"//a/...", "//x/...", 1}, {"//b/...", "//x/...", 3}}},
};

TEST(ViewMapTest, DisambiguationTable) {
  for (const DisambiguateCase& c : kDisambiguateCases) {
    SCOPED_TRACE(c.name);
    ViewMap map;
    Fill(&map, c.lines);
    // Compares the number of lines, their order and their kinds together, so an unneeded extra cut
    // fails just as a missing one does.
    EXPECT_EQ(ShowLines(&map), c.expected);
    // The inserted lines stay reachable as given.
    ASSERT_EQ(map.InsertedLines().size(), c.lines.size());
    // Runs after the table was read, so it would notice if disambiguation had rewritten the
    // inserted lines along with the table.
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(map.InsertedLines()[i].left.ToString(), c.lines[i].left);
      EXPECT_EQ(map.InsertedLines()[i].kind, c.lines[i].kind);
    }
  }
}

// Whether a map leaves out every path below a directory. A "yes" is checked against translation
// (names of several depths and kinds below the directory map nowhere); a "no" where the map does
// take a name there shows that name mapped.
TEST(ViewMapTest, ExcludesAllBelowTable) {
  // These two lines are the base of most rows: everything below //a is mapped except what lies
  // below //a/b. A row then adds one line and asks whether the answer for a directory changes.
  const MapLine all = {"//a/...", "//x/...", 0};
  const MapLine excludeB = {"//a/b/...", "//x/b/...", 1};
  const struct {
    const char* name;
    std::vector<MapLine> lines;
    int caseMode;
    int direction;
    const char* dir;
    bool excludes;
    const char* mapped;  // a path below dir the map takes, for a "no"; null when none is shown
  } rows[] = {
      {"an exclusion of the directory", {all, excludeB}, 0, 0, "//a/b", true, nullptr},
      {"with a trailing separator", {all, excludeB}, 0, 0, "//a/b/", true, nullptr},
      {"a directory below the exclusion", {all, excludeB}, 0, 0, "//a/b/c/d", true, nullptr},
      {"the directory above it", {all, excludeB}, 0, 0, "//a", false, "//a/c"},
      {"an exclusion of a name's start covers the directories it begins",
       {all, {"//a/g...", "//x/g...", 1}},
       0,
       0,
       "//a/gen",
       true,
       nullptr},
      {"an exclusion of longer names does not",
       {all, {"//a/gen1/...", "//x/gen1/...", 1}},
       0,
       0,
       "//a/gen",
       false,
       "//a/gen/f"},
      {"an exclusion with a star above the directory",
       {all, {"//a/*/...", "//x/*/...", 1}},
       0,
       0,
       "//a/b/c",
       true,
       nullptr},
      {"a later line maps names below again",
       {all, excludeB, {"//a/b/keep/...", "//y/...", 0}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/keep/f"},
      {"an older exclusion under a newer inclusion",
       {excludeB, all},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f"},
      {"an exclusion of some names leaves the rest to the older lines",
       {all, {"//a/b/*.c", "//x/b/*.c", 1}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f.h"},
      {"an exclusion of names with a suffix leaves the rest",
       {all, {"//a/....o", "//x/....o", 1}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f.c"},
      {"a newer partial exclusion over an older whole one",
       {all, excludeB, {"//a/b/*.c", "//x/b/*.c", 1}},
       0,
       0,
       "//a/b",
       true,
       nullptr},
      {"a line for a name that only starts like the directory",
       {all, excludeB, {"//a/bc/...", "//y/...", 0}},
       0,
       0,
       "//a/b",
       true,
       nullptr},
      {"a line elsewhere",
       {all, excludeB, {"//c/...", "//y/...", 0}},
       0,
       0,
       "//a/b",
       true,
       nullptr},
      {"an overlay reaches in",
       {all, excludeB, {"//a/b/...", "//y/...", 2}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f"},
      {"a one-to-many line reaches in",
       {all, excludeB, {"//a/b/...", "//y/...", 3}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f"},
      {"no line at all", {}, 0, 0, "//a/b", true, nullptr},
      {"no line that reaches", {{"//c/...", "//y/...", 0}}, 0, 0, "//a/b", true, nullptr},
      {"a name with a star in it is the name's own",
       {all, {"//a/*x/...", "//x/*x/...", 1}},
       0,
       0,
       "//a/b*x",
       true,
       nullptr},
      {"a name with a star is not the names it would match",
       {all, {"//a/bx/...", "//x/bx/...", 1}},
       0,
       0,
       "//a/b*x",
       false,
       "//a/b*x/f"},
      {"an exclusion in another case, case-sensitive",
       {all, {"//A/B/...", "//X/B/...", 1}},
       0,
       0,
       "//a/b",
       false,
       "//a/b/f"},
      {"an exclusion in another case, case-insensitive",
       {all, {"//A/B/...", "//X/B/...", 1}},
       1,
       0,
       "//a/b",
       true,
       nullptr},
      {"an inclusion in another case reaches in, case-insensitive",
       {all, excludeB, {"//A/B/KEEP/...", "//y/...", 0}},
       1,
       0,
       "//a/b",
       false,
       "//a/b/keep/f"},
      {"by the right side", {all, excludeB}, 0, 1, "//x/b", true, nullptr},
      {"by the right side, a directory it maps", {all, excludeB}, 0, 1, "//x/c", false, "//x/c/f"},
  };
  // Each answer is tested against Translate() on the same map, so the two ways of reading the
  // lines have to agree.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ViewMap map;
    Fill(&map, row.lines);
    // Set after the lines are inserted but before the first question, so the row's case mode
    // applies when the sides are compared.
    ScopedMapCaseMode mode(row.caseMode);
    EXPECT_EQ(map.ExcludesAllBelow(row.dir, row.direction), row.excludes);
    std::string below = row.dir;
    // Rows give the directory with or without its final separator, and joining needs exactly one:
    // //a/b and //a/b/ both become //a/b/ before a name is added. back() relies on dir not being
    // empty.
    if (below.back() != '/') below += '/';
    StrBuf out;
    if (row.excludes) {
      // The names are picked to fall on different sides of the narrower lines in the table:
      // suffixes for the *.c and ....o exclusions, keep/ in both cases for the lines that map it
      // again, and a deep path for exclusions that might stop at one level. A single name that
      // maps would disprove the "yes".
      for (const char* name : {"f", "f.c", "f.h", "f.o", "keep/f", "KEEP/f", "c/d/e/f", "x"})
        EXPECT_FALSE(map.Translate((below + name).c_str(), &out, row.direction)) << name;
    } else if (row.mapped) {
      // A "no" may be overcautious, so by itself it proves little. The path named in the row shows
      // that here the map really does take something below the directory.
      EXPECT_TRUE(map.Translate(row.mapped, &out, row.direction));
    }
  }
}

// Asked again after lines are added, the map answers for all of them.
TEST(ViewMapTest, ExcludesAllBelowFollowsInserts) {
  // The compiled sides are kept per direction after the first question, so every change to the
  // lines has to discard them. Each step below asks again after such a change.
  ViewMap map;
  map.Insert("//a/...", "//x/...", 0);
  // Fills the kept sides for direction 0. If the next insertion did not discard them, the question
  // after it would still be answered from the include alone.
  EXPECT_FALSE(map.ExcludesAllBelow("//a/b", 0));
  map.Insert("//a/b/...", "//x/b/...", 1);
  EXPECT_TRUE(map.ExcludesAllBelow("//a/b", 0));
  EXPECT_TRUE(map.ExcludesAllBelow("//x/b", 1));
  // Newer than the exclusion and reaching below //a/b, so the answer turns back to "no", although
  // the exclusion still holds for the other names there.
  map.Insert("//a/b/c/...", "//y/...", 0);
  EXPECT_FALSE(map.ExcludesAllBelow("//a/b", 0));
  map.Clear();
  // With no line left nothing is mapped, which counts as leaving out everything.
  EXPECT_TRUE(map.ExcludesAllBelow("//a/b", 0));
}

// One line makes 0 the sole valid index. One past the end and a negative index must both give
// null, so callers can probe without asking for the count first.
TEST(ViewMapTest, OutOfRangeIndexesGiveNone) {
  ViewMap map;
  map.Insert("//a/...", "//x/...", 0);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Left(1), nullptr);
  EXPECT_EQ(map.Right(-1), nullptr);
  ASSERT_NE(map.Left(0), nullptr);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_TRUE(map.InsertedLines().empty());
  StrBuf out;
  EXPECT_FALSE(map.Translate("//a/f", &out, 0));
}

// The first Translate() settles the table, and the insertion after it has to mark it as unsettled
// again. Otherwise //a/b/f would keep giving //x/b/f.
TEST(ViewMapTest, InsertAfterReadingRedoesDisambiguation) {
  ViewMap map;
  map.Insert("//a/...", "//x/...", 0);
  StrBuf out;
  ASSERT_TRUE(map.Translate("//a/b/f", &out, 0));
  EXPECT_EQ(out.ToString(), "//x/b/f");
  map.Insert("//a/b/...", "//y/...", 0);
  ASSERT_TRUE(map.Translate("//a/b/f", &out, 0));
  EXPECT_EQ(out.ToString(), "//y/f");
  // The newer line takes just the paths below //a/b; the older one must still serve the rest.
  ASSERT_TRUE(map.Translate("//a/c/f", &out, 0));
  EXPECT_EQ(out.ToString(), "//x/c/f");
}

// Hostile patterns must be decided in time polynomial in their size: a plain backtracker needs
// longer than the test's time-out for these.
TEST(ViewMapTest, HostilePatternsAreBounded) {
  ViewMap map;
  // Ten stars and ten ellipses, the most a pattern may hold, ending in a wildcard so the fixed
  // suffix test cannot reject the path at once.
  std::string stars = "//a/";
  // Eight times "*a", then "*b*", makes ten stars. A subject of nothing but "a" satisfies the
  // first eight in a huge number of ways and then fails at "b", which is the worst case for a
  // search that retries every split.
  for (int i = 0; i < 8; ++i) stars += "*a";
  stars += "*b*";
  std::string dots = "//d/";
  for (int i = 0; i < 8; ++i) dots += "...a";
  dots += "...b...";
  map.Insert(stars.c_str(), "//x/...", 0);
  map.Insert(dots.c_str(), "//y/...", 0);
  std::string path = "//a/" + std::string(4000, 'a');
  StrBuf out;
  EXPECT_FALSE(map.Translate(path.c_str(), &out, 0));
  path = "//a/" + std::string(4000, 'a') + "b";
  // Only the fact of a match is checked: this line has stars on the left and an ellipsis on the
  // right, so there is no capture to compare.
  EXPECT_TRUE(map.Translate(path.c_str(), &out, 0));
  path = "//d/" + std::string(4000, 'a');
  EXPECT_FALSE(map.Translate(path.c_str(), &out, 0));
  path += "b";
  ASSERT_TRUE(map.Translate(path.c_str(), &out, 0));
  // The first ellipsis is greedy but must leave one "a" for each of the eight literals: 4000 - 8 =
  // 3992. The right side has a single ellipsis, which takes that first capture.
  EXPECT_EQ(out.ToString(), "//y/" + std::string(3992, 'a'));
}

// The same patterns covering, and matching, a subject they cannot: plain backtracking gives back
// one position at a time at every wildcard, work growing with the subject's length to the power
// of the wildcards (squared times the wildcards with failed states remembered). The work must stay
// a few dozen steps per subject position.
TEST(ViewMapTest, HostileCoverAndMatchWorkIsLinearInTheSubject) {
  std::string stars = "//a/";
  for (int i = 0; i < 8; ++i) stars += "*a";
  stars += "*b*";
  std::string dots = "//d/";
  for (int i = 0; i < 8; ++i) dots += "...a";
  dots += "...b...";
  // With 4000 the bound comes to 256 + 60 * 4008 = 240,736 steps. Work that grew with the square
  // of the length would need about 16 million, so the check leaves no room for it.
  const uint64_t length = 4000;
  // The budget of plain steps (16 a position), then a table of wildcards (10) times positions
  // with each fixed run compared once (10 characters) and a little more.
  const uint64_t bound = 256 + (16 + 4 * 11) * (length + 8);
  struct Row {
    const char* name;
    std::string pattern;
    std::string subject;
    bool asPattern;  // subject is a pattern to cover, else a path to match
  };
  const Row rows[] = {
      {"stars cover", stars, "//a/" + std::string(length, 'a'), true},
      {"ellipses cover", dots, "//d/" + std::string(length, 'a'), true},
      {"stars cover stars", stars, "//a/*" + std::string(length, 'a'), true},
      // "b" first: the path holds every literal, out of order.
      {"stars match", stars, "//a/b" + std::string(length, 'a'), false},
      {"ellipses match", dots, "//d/b" + std::string(length, 'a'), false},
      // Every literal in order, but no star takes the separator: only the search can refuse it.
      {"stars match up to a separator", stars, "//a/" + std::string(length, 'a') + "b/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MapPattern pattern, subject;
    pattern.Compile(StrPtr(row.pattern.data(), static_cast<uint32_t>(row.pattern.size())));
    // If the pattern were refused for its number of wildcards, every row would fail to match at
    // almost no cost and the bound would prove nothing.
    ASSERT_TRUE(pattern.Usable());
    // The counter keeps running across matches, so only the difference belongs to this row.
    const uint64_t before = MapMatchWork();
    if (row.asPattern) {
      subject.Compile(StrPtr(row.subject.data(), static_cast<uint32_t>(row.subject.size())));
      EXPECT_FALSE(pattern.Covers(subject));
    } else {
      MapCaptures captures;
      EXPECT_FALSE(pattern.MatchPath(
          StrPtr(row.subject.data(), static_cast<uint32_t>(row.subject.size())), &captures));
    }
    EXPECT_LE(MapMatchWork() - before, bound);
  }
  // The same search still finds what is there, with the captures the greedy search gives.
  MapPattern pattern, subject;
  pattern.Compile(StrPtr(stars.data(), static_cast<uint32_t>(stars.size())));
  // The subject's final star has to be taken by the pattern's last star, after the literal "b" has
  // matched its own "b".
  const std::string covered = "//a/" + std::string(length, 'a') + "b*";
  subject.Compile(StrPtr(covered.data(), static_cast<uint32_t>(covered.size())));
  EXPECT_TRUE(pattern.Covers(subject));
  const std::string path = "//a/" + std::string(length, 'a') + "bcd";
  MapCaptures captures;
  ASSERT_TRUE(
      pattern.MatchPath(StrPtr(path.data(), static_cast<uint32_t>(path.size())), &captures));
  StrBuf out;
  // Expanding a pattern with its own captures must give the path back, which checks all ten
  // captures at once.
  pattern.Expand(StrPtr(path.data(), static_cast<uint32_t>(path.size())), captures, &out);
  EXPECT_EQ(out.ToString(), path);
  // Slots 10 to 19 belong to the ten stars in order. The first takes all but the eight letters the
  // literals need, 3992 characters, and the last starts after the "b" and holds "cd".
  EXPECT_EQ(captures.slot[10].end - captures.slot[10].start, static_cast<int32_t>(length - 8));
  EXPECT_EQ(captures.slot[19].start, static_cast<int32_t>(path.size() - 2));
}

// Two lines whose patterns meet in tens of thousands of ways: disambiguation stops at the size
// limit and says why, instead of working through every combination.
TEST(ViewMapTest, ExcessiveCombinationsEmptyTheMapWithTheReason) {
  // Inserting does not combine the lines; the first read does. The limit is therefore met inside
  // Count(), which answers 0 because the whole map is emptied, not just the line that went too
  // far.
  ViewMap map;
  map.Insert("//d/...a...a...a.../z/...//a/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa*b*", "//x/...", 0);
  map.Insert("//d/...a...a...a...a...b...", "//y/...", 0);
  EXPECT_EQ(map.Count(), 0);
  // The reason is compared by address, so it has to be the shared message object itself and not a
  // copy with the same text.
  EXPECT_EQ(map.EmptyReason(), &MsgMap::ExcessiveWildcards);
  EXPECT_FALSE(map.JoinError());
  StrBuf out;
  EXPECT_FALSE(map.Translate("//d/ab", &out, 0));
}

// The same joined lines come back thousands of times before the limit: each is tested for cover
// once, and a pattern covers itself without a search.
TEST(ViewMapTest, RepeatedJoinedLinesAreTestedOnce) {
  ViewMap map;
  map.Insert("//d/...a...a...a.../z/...//a/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa*b*", "//x/...", 0);
  map.Insert("//d/...a...a...a...a...b...", "//y/...", 0);
  // Taken after the insertions and before Count(), so the difference covers the disambiguation
  // that Count() sets off.
  const uint64_t before = MapMatchWork();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.EmptyReason(), &MsgMap::ExcessiveWildcards);
  // Ten thousand cover tests took about twenty million steps.
  EXPECT_LT(MapMatchWork() - before, 1000000u);

  std::string dots = "//d/";
  for (int i = 0; i < 9; ++i) dots += "...a";
  MapPattern a, b;
  a.Compile(dots.c_str());
  b.Compile(dots.c_str());
  const uint64_t start = MapMatchWork();
  EXPECT_TRUE(a.Covers(b));
  // The extra "b" gives the two patterns different fixed endings, which rules out cover before any
  // search. Together with the equal pair above, the counter must not have moved at all.
  b.Compile((dots + "b").c_str());
  EXPECT_FALSE(a.Covers(b));
  EXPECT_EQ(MapMatchWork(), start);
}

// Each line has its own name on both sides, so none cuts another and all 3000 stay in the table.
// The probes take the oldest, the newest and some between, in both directions.
TEST(ViewMapTest, ThousandsOfLinesStayCorrect) {
  ViewMap map;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    // The separator after the number keeps p1 from also taking p17 or p1000, whose names start
    // with the same characters.
    map.Insert(("//d/p" + n + "/...").c_str(), ("//w/q" + n + "/...").c_str(), 0);
  }
  StrBuf out;
  for (int i : {0, 1, 17, 999, 2999}) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(map.Translate(("//d/p" + n + "/f").c_str(), &out, 0));
    EXPECT_EQ(out.ToString(), "//w/q" + n + "/f");
    ASSERT_TRUE(map.Translate(("//w/q" + n + "/f").c_str(), &out, 1));
    EXPECT_EQ(out.ToString(), "//d/p" + n + "/f");
  }
  // One past the last name inserted. It begins like p3, p30 and p300, so a lookup that compared
  // only the start of the name would wrongly find a line.
  EXPECT_FALSE(map.Translate("//d/p3000/f", &out, 0));
}

// One text line and its split. The sides and the kind are compared only when ok is true; in
// rejected rows they are just filler.
struct ParseCase {
  const char* line;
  bool ok;
  const char* left;
  const char* right;
  int kind;
};

// The signs -, + and & select kinds 1, 2 and 3 and may stand before the opening quote or just
// inside it. Blanks and tabs separate the sides, and quotes keep blanks within one. Rejected are
// lines with one side or three, an empty side, a quote left open and a quote in the middle of a
// word.
const ParseCase kParseCases[] = {
    {"//a/... //b/...", true, "//a/...", "//b/...", 0},
    {"  -//a/b/...\t//x/b/...  ", true, "//a/b/...", "//x/b/...", 1},
    {"+//a/... //x/...", true, "//a/...", "//x/...", 2},
    {"&//a/... //y/...", true, "//a/...", "//y/...", 3},
    {"\"//a/my dir/...\" \"//ws/x y/...\"", true, "//a/my dir/...", "//ws/x y/...", 0},
    {"\"-//a/my dir/...\" //ws/...", true, "//a/my dir/...", "//ws/...", 1},
    {"-\"//a/my dir/...\" //ws/...", true, "//a/my dir/...", "//ws/...", 1},
    {"//a/...", false, "", "", 0},
    {"//a/... //b/... //c/...", false, "", "", 0},
    {"\"//a/... //b/...", false, "", "", 0},
    {"\"\" //b/...", false, "", "", 0},
    {"//a/\"x //b/...", false, "", "", 0},
    {"", false, "", "", 0},
};

TEST(MapLineParseTest, SplitsSidesAndKinds) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.line);
    StrBuf left, right;
    // Starts at a value that is no kind, so a successful parse that forgot to set it would fail
    // the comparison instead of passing as an include.
    int kind = -1;
    ASSERT_EQ(MapLineParse(c.line, &left, &right, &kind), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(left.ToString(), c.left);
    EXPECT_EQ(right.ToString(), c.right);
    EXPECT_EQ(kind, c.kind);
  }
}

}  // namespace
