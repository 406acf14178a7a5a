// The short best-match score against the full difference search it stands in for: the same number
// wherever it answers, and no answer where the two could differ (units compared loosely, a hash
// shared by different lines, sides too large for the full search to be exact).
#include "client/services/matchscore.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/diff/diffanalysis.h"
#include "files/diff/diffflags.h"
#include "files/diff/sequence.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace {

struct Side {
  std::unique_ptr<FileSys> file;
  std::unique_ptr<Sequence> seq;
};

Side Load(const std::string& path, const std::string& text, uint32_t type, const char* flags) {
  files::testing::WriteFile(path, text);
  Side s;
  s.file.reset(FileSys::MakeForType(type));
  s.file->SetPath(StrPtr(path.c_str()));
  Error e;
  s.seq = std::make_unique<Sequence>(s.file.get(), DiffFlags(flags), &e);
  EXPECT_FALSE(e.Test());
  return s;
}

// The full search's number: depot units in common runs.
int FullScore(Sequence* a, Sequence* b) {
  DiffAnalysis analysis(a, b, 0);
  int total = 0;
  for (const DiffRun* r = analysis.FirstRun(); r; r = r->next) total += r->aEnd - r->aStart;
  return total;
}

std::string RandomText(std::mt19937* rng, int words, int maxUnits) {
  std::string out;
  const int n = static_cast<int>((*rng)() % static_cast<unsigned>(maxUnits + 1));
  for (int i = 0; i < n; ++i)
    out += "w" + std::to_string((*rng)() % static_cast<unsigned>(words)) +
           ((*rng)() % 4 == 0 ? " " : "\n");
  if (n && (*rng)() % 5 == 0) out += "tail";
  return out;
}

// Random pairs over a few distinct units, so both sides share many units in many orders; and
// edited copies, which is what a best-match search mostly sees.
TEST(MatchScoreTest, AgreesWithTheFullSearch) {
  files::testing::TempDir dir;
  struct Kind {
    uint32_t type;
    const char* flags;
  } kinds[] = {{TYPE_BINARY, ""}, {TYPE_TEXT, ""}, {TYPE_TEXT, "h"}, {TYPE_BINARY, "v"}};
  std::mt19937 rng(11);
  for (const Kind& k : kinds) {
    for (int round = 0; round < 150; ++round) {
      const int words = 2 + round % 12;
      const std::string a = RandomText(&rng, words, 80);
      std::string b;
      if (round % 3 == 0) {
        for (size_t i = 0; i < a.size(); ++i) {
          if (rng() % 9 == 0) b += "x" + std::to_string(rng() % 3) + "\n";
          if (rng() % 11 != 0) b += a[i];
        }
      } else {
        b = RandomText(&rng, words, 80);
      }
      SCOPED_TRACE(std::string(k.flags) + " type " + std::to_string(k.type) + " round " +
                   std::to_string(round) + "\nA:\n" + a + "\nB:\n" + b);
      Side da = Load(dir.path() + "/a", a, k.type, k.flags);
      Side db = Load(dir.path() + "/b", b, k.type, k.flags);
      const MatchScorer scorer(da.seq.get());
      int score = -1;
      ASSERT_TRUE(scorer.Score(db.seq.get(), &score));
      EXPECT_EQ(score, FullScore(da.seq.get(), db.seq.get()));
    }
  }
}

// Each row: the two texts and whether the short way may answer.
TEST(MatchScoreTest, DeclinesWhereTheNumbersCouldDiffer) {
  files::testing::TempDir dir;
  // Two different lines with one hash.
  const std::string x = "rlrqatdq\n", y = "nkziyqsv\n";
  std::string many;
  for (int i = 0; i < 150; ++i) many += "l" + std::to_string(i % 7) + "\n";
  std::string few;
  for (int i = 0; i < 90; ++i) few += "l" + std::to_string(i % 5) + "\n";
  struct Row {
    const char* name;
    const char* flags;
    std::string a, b;
    bool answers;
  } rows[] = {
      {"plain lines", "", "p\n" + x + "q\n", "q\n" + x, true},
      {"a candidate line with a depot line's hash", "", "q\n" + x, "q\n" + y, false},
      {"two depot lines with one hash", "", x + "q\n" + y, "q\n", false},
      {"lines compared loosely", "l", "a\r\nb\n", "a\nb\n", false},
      {"within the search limit", "", few, many.substr(0, 3 * 90), true},
      {"beyond the search limit", "", many, many.substr(0, 3 * 140), false},
  };
  // With this limit the full search is exact for up to 100 units a side on average.
  support::testing::ScopedTunable limit("diff.slimit2", 10000);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Side a = Load(dir.path() + "/a", r.a, TYPE_BINARY, r.flags);
    Side b = Load(dir.path() + "/b", r.b, TYPE_BINARY, r.flags);
    const MatchScorer scorer(a.seq.get());
    int score = -1;
    EXPECT_EQ(scorer.Score(b.seq.get(), &score), r.answers);
    if (r.answers) {
      EXPECT_EQ(score, FullScore(a.seq.get(), b.seq.get()));
    }
  }
}

TEST(MatchScoreTest, LongestCommonLength) {
  struct Row {
    std::vector<int32_t> a, b;
    int64_t want;
  } rows[] = {
      {{}, {}, 0},
      {{1, 2, 3}, {}, 0},
      {{1, 2, 3}, {1, 2, 3}, 3},
      {{1, 2, 3, 4}, {2, 4}, 2},
      {{1, 2, 3}, {3, 2, 1}, 1},
      {{1, 3, 4, 1, 2, 1, 3}, {3, 4, 1, 2, 1, 3}, 6},
      {{1, 2, 1, 2, 1}, {2, 1, 2, 1, 2}, 4},
      {{5, 6, 7}, {8, 9}, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LongestCommonLength(r.a.data(), static_cast<int64_t>(r.a.size()), r.b.data(),
                                  static_cast<int64_t>(r.b.size())),
              r.want);
    EXPECT_EQ(LongestCommonLength(r.b.data(), static_cast<int64_t>(r.b.size()), r.a.data(),
                                  static_cast<int64_t>(r.a.size())),
              r.want);
  }
}

}  // namespace
