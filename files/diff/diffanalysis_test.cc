// The difference search: the run list's invariants, minimal changes within the budget, the slide,
// hash collisions, and the budget itself.
#include "files/diff/diffanalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/diff/diffflags.h"
#include "files/diff/sequence.h"
#include "files/diff/testing/diff_test_util.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace {

// Each test writes two texts to disk, loads them as Sequences, runs DiffAnalysis and looks at the
// finished run list or the search cost. Lists are judged in three ways: by the invariants in
// CheckRuns, by a change count from a separate quadratic table, and by exact pinned runs or
// digests. Loaded keeps the whole chain alive, and its member order matters: members are destroyed
// last to first, so the analysis goes before the Sequences it reads and those before their files.
struct Loaded {
  std::unique_ptr<FileSys> fa, fb;
  std::unique_ptr<Sequence> a, b;
  std::unique_ptr<DiffAnalysis> analysis;
};

std::unique_ptr<Loaded> Analyse(const std::string& dir, const std::string& ta,
                                const std::string& tb, const char* flags = "") {
  auto l = std::make_unique<Loaded>();
  files::testing::WriteFile(dir + "/a", ta);
  files::testing::WriteFile(dir + "/b", tb);
  l->fa = files::testing::diff::Binary(dir + "/a");
  l->fb = files::testing::diff::Binary(dir + "/b");
  DiffFlags f(flags);
  Error e;
  l->a = std::make_unique<Sequence>(l->fa.get(), f, &e);
  l->b = std::make_unique<Sequence>(l->fb.get(), f, &e);
  EXPECT_FALSE(e.Test());
  l->analysis = std::make_unique<DiffAnalysis>(l->a.get(), l->b.get(), 0);
  return l;
}

using Runs = std::vector<std::vector<int>>;

// Flattens each run to {aStart, aEnd, bStart, bEnd}; CheckRuns and the digest rely on this order
// of the four numbers.
Runs RunsOf(const DiffAnalysis& d) {
  Runs runs;
  for (const DiffRun* r = d.FirstRun(); r; r = r->next)
    runs.push_back({r->aStart, r->aEnd, r->bStart, r->bEnd});
  return runs;
}

// Checks every invariant of a finished run list; returns the deleted plus inserted units.
long CheckRuns(Loaded* l) {
  const Runs runs = RunsOf(*l->analysis);
  EXPECT_FALSE(runs.empty());
  // EXPECT_FALSE does not leave the function, and front() on an empty vector is undefined. No
  // minimal count is negative, so -1 also fails the callers that compare the result.
  if (runs.empty()) return -1;
  EXPECT_EQ(runs.front()[0], 0);
  EXPECT_EQ(runs.front()[2], 0);
  EXPECT_EQ(runs.back()[1], l->a->Count());
  EXPECT_EQ(runs.back()[3], l->b->Count());
  long changed = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    EXPECT_EQ(r[1] - r[0], r[3] - r[2]);
    for (int k = 0; k < r[1] - r[0]; ++k) EXPECT_TRUE(l->a->Equal(r[0] + k, l->b.get(), r[2] + k));
    if (i + 1 < runs.size()) {
      const auto& n = runs[i + 1];
      EXPECT_LE(r[1], n[0]);
      EXPECT_LE(r[3], n[2]);
      EXPECT_TRUE(n[0] > r[1] || n[2] > r[3]) << "empty change between runs " << i;
      // The first and last runs may be empty, so only a run with a neighbour on both sides must
      // hold a unit.
      if (i > 0) {
        EXPECT_GT(r[1], r[0]) << "empty run inside the list";
      }
      // The gap to the next run counts on both sides: {0,2,0,2} then {2,3,3,4} adds 0 deleted and
      // 1 inserted.
      changed += (n[0] - r[1]) + (n[2] - r[3]);
    }
  }
  return changed;
}

// Distinct numbers become distinct lines, so counts that MinimalChanges makes on the numbers hold
// for the units of the files.
std::string Join(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += "L" + std::to_string(x) + "\n";
  return s;
}

// lcs[i][j] is the longest common subsequence of a from i on and b from j on, filled from the ends
// so that its three neighbours are ready. The least change deletes and inserts all that is outside
// it: 1 2 3 against 1 2 2 3 gives 3 + 4 - 2 * 3 = 1. The table takes the product of both sizes,
// some 100 MB for 5000 lines each.
long MinimalChanges(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  return static_cast<long>(a.size() + b.size()) - 2L * lcs[0][0];
}

TEST(DiffAnalysisTest, RunsAreValidAndMinimalWithinTheBudget) {
  files::testing::TempDir dir;
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::vector<int> a(rng() % 40), b;
    // One to six distinct lines force many repeats, hence many equally short paths through each
    // box.
    const int symbols = 1 + static_cast<int>(rng() % 6);
    for (int& x : a) x = static_cast<int>(rng() % symbols);
    for (int x : a) {
      if (rng() % 4) b.push_back(x);
      if (rng() % 5 == 0) b.push_back(static_cast<int>(rng() % symbols));
    }
    SCOPED_TRACE(Join(a) + "---\n" + Join(b));
    auto l = Analyse(dir.path(), Join(a), Join(b));
    EXPECT_EQ(CheckRuns(l.get()), MinimalChanges(a, b));
  }
}

// Whole lists are pinned because CheckRuns accepts any valid placement of a change. Against an
// empty B, the change A [0, 3) needs an empty run at each end to enclose it, while two empty files
// share one run as first and last.
TEST(DiffAnalysisTest, EdgeCasesOfTheRunList) {
  files::testing::TempDir dir;
  struct Row {
    const char* name;
    std::string a, b;
    Runs want;
  } rows[] = {
      {"both empty", "", "", {{0, 0, 0, 0}}},
      {"against empty", "a\nb\nc\n", "", {{0, 0, 0, 0}, {3, 3, 0, 0}}},
      {"empty against", "", "a\n", {{0, 0, 0, 0}, {0, 0, 1, 1}}},
      {"identical", "a\nb\n", "a\nb\n", {{0, 2, 0, 2}}},
      // Leading units match first: the copy goes after line 3.
      {"fourth x", "x\nx\nx\n", "x\nx\nx\nx\n", {{0, 3, 0, 3}, {3, 3, 4, 4}}},
      // The slide moves an inserted copy down past equal units.
      {"inserted b", "a\nb\nc\n", "a\nb\nb\nc\n", {{0, 2, 0, 2}, {2, 3, 3, 4}}},
      {"deleted b", "a\nb\nb\nc\n", "a\nb\nc\n", {{0, 2, 0, 2}, {3, 4, 2, 3}}},
      {"all changed", "a\nb\n", "c\nd\n", {{0, 0, 0, 0}, {2, 2, 2, 2}}},
      {"change in middle", "a\nb\nc\n", "a\nX\nc\n", {{0, 1, 0, 1}, {2, 3, 2, 3}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = Analyse(dir.path(), r.a, r.b);
    EXPECT_EQ(RunsOf(*l->analysis), r.want);
  }
}

// Two different lines with one hash are found by the search as equal and must come out as a change.
TEST(DiffAnalysisTest, HashCollisionsBecomeChanges) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string x, y;
  // Stops at the first repeated hash. emplace keeps the older entry, so it->second is the earlier
  // line and x and y differ.
  for (int i = 0; x.empty(); ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    uint32_t h = 0;
    for (unsigned char c : line) h = h * 293 + c;
    auto [it, added] = seen.emplace(h, line);
    if (!added) x = it->second, y = line;
  }
  files::testing::TempDir dir;
  auto l = Analyse(dir.path(), "p\n" + x + "q\n" + x, "p\n" + y + "q\n" + y);
  // Without equal hashes in the Sequences themselves, the expected runs would come out anyway and
  // prove nothing about collisions.
  ASSERT_EQ(l->a->Hashes()[1], l->b->Hashes()[1]);
  // Only p and q remain as runs; the colliding last lines are a change, so an empty run at (4, 4)
  // closes the list.
  EXPECT_EQ(RunsOf(*l->analysis), (Runs{{0, 1, 0, 1}, {2, 3, 2, 3}, {4, 4, 4, 4}}));
  CheckRuns(l.get());
}

TEST(DiffAnalysisTest, BudgetFollowsTheInputSize) {
  files::testing::TempDir dir;
  struct Row {
    int lines;
    int want;
  } rows[] = {{1, 42}, {30, 42}, {3000, 3000}, {10000, 10000}, {20000, 5000}};
  // The wanted costs fit 100000000 divided by the lines, at most the line count and at least 42:
  // 20000 lines give 5000, 3000 lines stay at 3000.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    std::string text;
    for (int i = 0; i < r.lines; ++i) text += std::to_string(i) + "\n";
    auto l = Analyse(dir.path(), text, text);
    EXPECT_EQ(l->analysis->Cost(), r.want);
  }
  // Above the threshold the smaller limit applies: 60000 lines give 10000000 / 60000.
  std::string big;
  for (int i = 0; i < 60000; ++i) big += std::to_string(i) + "\n";
  EXPECT_EQ(Analyse(dir.path(), big, big)->analysis->Cost(), 166);
  // Lowered only after the cases above, most of which have more than 1000 lines and would fall
  // under the smaller limit.
  support::testing::ScopedTunable threshold("diff.sthresh", 1000);
  std::string mid;
  for (int i = 0; i < 2000; ++i) mid += std::to_string(i) + "\n";
  EXPECT_EQ(Analyse(dir.path(), mid, mid)->analysis->Cost(), 2000);
  support::testing::ScopedTunable limit("diff.slimit1", 10000);
  // 10000 / 2000 is 5, which the floor of 42 replaces.
  EXPECT_EQ(Analyse(dir.path(), mid, mid)->analysis->Cost(), 42);
}

// Past the budget the runs stay valid (the changes may be longer than the least).
TEST(DiffAnalysisTest, SplitBoxesKeepTheInvariants) {
  files::testing::TempDir dir;
  support::testing::ScopedTunable threshold("diff.sthresh", 1000);
  support::testing::ScopedTunable limit("diff.slimit1", 10000);
  std::mt19937 rng(9);
  for (int round = 0; round < 6; ++round) {
    std::vector<int> a(3000 + rng() % 2000), b;
    for (int& x : a) x = static_cast<int>(rng() % (round < 3 ? 20 : 100000));
    // About one line in 50 is dropped and one in 40 gains a follower, some 135 changes for 3000
    // lines. Two searches of 42 steps cover only 84, so boxes get split.
    for (int x : a) {
      if (rng() % 50) b.push_back(x);
      if (rng() % 40 == 0) b.push_back(static_cast<int>(rng() % 100000));
    }
    SCOPED_TRACE(round);
    auto l = Analyse(dir.path(), Join(a), Join(b));
    EXPECT_GE(CheckRuns(l.get()), MinimalChanges(a, b));
  }
}

// The runs of searches that run out of budget, pinned from the plain search that tries every
// step of every box: the shortcut that skips a search which cannot succeed must change nothing.
TEST(DiffAnalysisTest, BudgetedSearchGivesThePinnedRuns) {
  files::testing::TempDir dir;
  support::testing::ScopedTunable threshold("diff.sthresh", 1000);
  support::testing::ScopedTunable limit("diff.slimit1", 10000);
  struct Row {
    const char* name;
    int lines, alphabet;
    int editEvery;    // about one line in so many replaced
    bool moveBlock;   // a fifth of the lines moved on by half of them
    int insertEvery;  // 30 new lines before every so many lines of A
    size_t runs;
    uint64_t digest;
  } rows[] = {
      {"block moved", 6000, 1000000, 0, true, 0, 2, 0xe219748ea18c5743ull},
      {"block moved and edits", 6000, 1000000, 25, true, 0, 118, 0x202f4e1bc17e5907ull},
      {"scattered edits", 8000, 1000000, 8, false, 0, 903, 0x4ec02f07c0879f43ull},
      {"repeated lines", 5000, 7, 5, true, 0, 1398, 0x1aef4fcb13d5d3fbull},
      {"blocks inserted", 6000, 1000000, 0, false, 613, 11, 0x4725dfa448e030dfull},
      {"blocks inserted and edits", 6000, 1000000, 40, false, 433, 153, 0xc6fc702b902ab937ull},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 rng(17);
    const auto draw = [&] { return static_cast<int>(rng() % static_cast<unsigned>(r.alphabet)); };
    std::vector<int> a(static_cast<size_t>(r.lines)), b;
    for (int& x : a) x = draw();
    for (size_t i = 0; i < a.size(); ++i) {
      // Blocks start at i = 100, 713, 1326 and so on for 613; 6000 lines get ten of them, hence 11
      // runs. The first test also keeps a zero out of the remainder.
      if (r.insertEvery && i % static_cast<size_t>(r.insertEvery) == 100) {
        for (int k = 0; k < 30; ++k) b.push_back(draw());
      }
      // A row without edits draws no number here. The order and count of draws shape the input, so
      // changing either invalidates the pinned digests.
      if (r.editEvery && rng() % static_cast<unsigned>(r.editEvery) == 0) {
        b.push_back(draw());
      } else {
        b.push_back(a[i]);
      }
    }
    if (r.moveBlock) {
      // For 6000 lines, from is 600, to is 1800 and at is 4200: the rotation brings B [1800, 4200)
      // forward to 600, and the 1200 lines before it land at 3000.
      const size_t n = b.size(), from = n / 10, to = from + n / 5, at = n / 2 + n / 5;
      std::rotate(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                  b.begin() + static_cast<long>(at));
    }
    auto l = Analyse(dir.path(), Join(a), Join(b));
    // The pinned runs are about exhausted searches, so a budget near the input size would make the
    // row pointless.
    ASSERT_LT(l->analysis->Cost(), r.lines / 4);
    CheckRuns(l.get());
    uint64_t digest = 1469598103934665603ull;
    const Runs runs = RunsOf(*l->analysis);
    for (const auto& run : runs) {
      // Multiplying after each exclusive or makes the digest depend on the order of the values,
      // not just on which ones occur.
      for (int v : run) digest = (digest ^ static_cast<uint32_t>(v)) * 1099511628211ull;
    }
    EXPECT_EQ(runs.size(), r.runs);
    EXPECT_EQ(digest, r.digest);
  }

  // New lines at both ends and fewer changes than twice the budget: the searches meet through the
  // long match between, though no unit near either corner has a match within half the budget.
  std::vector<int> a(2000), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i);
  // Negative numbers never occur in A, so the 30 lines here and the 25 at the end are pure
  // insertions: 55 changes, below 2 * 42, while each block is longer than half the budget, 21.
  for (int i = 0; i < 30; ++i) b.push_back(-1 - i);
  b.insert(b.end(), a.begin(), a.end());
  for (int i = 0; i < 25; ++i) b.push_back(-100 - i);
  auto l = Analyse(dir.path(), Join(a), Join(b));
  ASSERT_EQ(l->analysis->Cost(), 42);
  EXPECT_EQ(RunsOf(*l->analysis),
            (Runs{{0, 0, 0, 0}, {0, 2000, 30, 2030}, {2000, 2000, 2055, 2055}}));
}

TEST(DiffAnalysisTest, LooseUnitsMatchWhatTheyIgnore) {
  files::testing::TempDir dir;
  struct Row {
    const char* flags;
    std::string a, b;
    Runs want;
  } rows[] = {
      {"l", "a\r\nb\nc\r", "a\nb\r\nc", {{0, 3, 0, 3}}},
      {"", "a\r\nb\nc\r", "a\nb\r\nc", {{0, 0, 0, 0}, {3, 3, 3, 3}}},
      {"b", "x  y\nz \n", "x\ty\nz\n", {{0, 2, 0, 2}}},
      {"b", "x y\n", "xy\n", {{0, 0, 0, 0}, {1, 1, 1, 1}}},
      {"w", "x y\n", "xy\n", {{0, 1, 0, 1}}},
  };
  // Rows reuse texts under different flags: the mixed line ends match only with l, and "x y"
  // equals "xy" with w but not with b, which still needs a blank there.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.flags) + ": " + r.a);
    auto l = Analyse(dir.path(), r.a, r.b, r.flags);
    EXPECT_EQ(RunsOf(*l->analysis), r.want);
    CheckRuns(l.get());
  }
}

}  // namespace
