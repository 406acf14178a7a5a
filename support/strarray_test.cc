// Tests of StrArray (owned texts, sorting with and without case) and StrPtrArray (views, growth and
// its out-of-memory report).
#include "support/strarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"
#include "support/tunables.h"

namespace {

// Checks the order, ownership and growth of the text lists through their public methods. Texts and
// Fill turn a StrArray into plain strings and back, so that whole lists can be compared at once.
// The sort is checked on small hand-written lists and against std::sort on a large generated one.
// The view tests compare pointers and exact capacities, and the last test catches the trace output
// in a sink of its own.
std::vector<std::string> Texts(const StrArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.Size(); ++i) out.push_back(a.At(i)->ToString());
  return out;
}

void Fill(StrArray* a, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) a->Add(StrPtr(t.data(), static_cast<uint32_t>(t.size())));
}

TEST(StrArrayTest, SortByCaseFoldsOrComparesExactly) {
  struct Case {
    int exact;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The underscore (0x5F) lies between 'Z' (0x5A) and 'a' (0x61). Exact order therefore puts it
  // after "A", while folding to small letters puts it before every letter.
  const std::vector<Case> cases = {
      {0, {"b", "A", "_"}, {"_", "A", "b"}},
      {1, {"b", "A", "_"}, {"A", "_", "b"}},
      // Folding leaves bytes from 0x80 up alone: they sort after every letter either way.
      {0, {"\xc3\xa9", "Z", "a"}, {"a", "Z", "\xc3\xa9"}},
      {1, {"\xc3\xa9", "Z", "a"}, {"Z", "a", "\xc3\xa9"}},
      // A prefix comes first.
      {0, {"abc", "AB", "a"}, {"a", "AB", "abc"}},
      {1, {"abc", "AB", "a"}, {"AB", "a", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in[0] + " " + c.in[1] + " " + c.in[2] + " exact=" + std::to_string(c.exact));
    StrArray a;
    Fill(&a, c.in);
    a.SortByCase(c.exact);
    EXPECT_EQ(Texts(a), c.want);
  }
}

TEST(StrArrayTest, SortByCaseIgnoresTheProcessCaseMode) {
  // The expected order is the same in each pass, because SortByCase takes its rule from its
  // argument and not from the mode set here.
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    ScopedCaseMode scoped(mode);
    StrArray a;
    Fill(&a, {"b", "A", "_"});
    a.SortByCase(0);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"_", "A", "b"}));
  }
}

TEST(StrArrayTest, SortsManyTextsLikeStdSort) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB_zZ09";
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    // Lengths run from 0 to 3 over 9 characters, which allows 1 + 9 + 81 + 729 = 820 different
    // texts. Among 3000 there must be duplicates, and empty texts can occur too.
    for (size_t len = rng() % 4; len > 0; --len) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  auto fold = [](std::string s) {
    for (char& ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return s;
  };
  for (int exact : {0, 1}) {
    SCOPED_TRACE(exact);
    StrArray a;
    Fill(&a, texts);
    a.SortByCase(exact);
    std::vector<std::string> got = Texts(a);
    std::vector<std::string> want = texts;
    if (exact) {
      // std::string compares bytes as unsigned, as strcmp does, and texts equal under exact order
      // are identical. The two lists must therefore match place by place.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    } else {
      // Texts equal when folded may come in any order among themselves: compare folded.
      std::vector<std::string> folded_got;
      for (const auto& s : got) folded_got.push_back(fold(s));
      std::vector<std::string> folded_want;
      for (const auto& s : want) folded_want.push_back(fold(s));
      std::sort(folded_want.begin(), folded_want.end());
      EXPECT_EQ(folded_got, folded_want);
      // The folded comparison would miss an "a" that had turned into "A". Sorting both lists
      // exactly shows that the same texts are still there, each as often as before.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(StrArrayTest, OwnsItsTextsAndCopiesOthers) {
  StrArray a;
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.At(0), nullptr);

  StrBuf* filled = a.AddEmpty();
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->Length(), 0u);
  filled->Append("one");
  a.Add("two");
  EXPECT_EQ(a.Size(), 2);
  // The list holds the very object that AddEmpty returned, so text appended through that pointer
  // after the call is part of the list.
  EXPECT_EQ(a.At(0), filled);
  EXPECT_EQ(a.At(-1), nullptr);
  EXPECT_EQ(a.At(2), nullptr);

  StrArray b;
  b.Add("zero");
  b.CopyFrom(a);
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"zero", "one", "two"}));
  // The copies are the other array's own.
  a.At(0)->Set("changed");
  EXPECT_EQ(b.At(1)->ToString(), "one");
  EXPECT_NE(b.At(1), a.At(0));

  // Into itself: every text once more, the original ones read before any was added.
  b.CopyFrom(b);
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"zero", "one", "two", "zero", "one", "two"}));

  b.RemoveAll();
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.At(0), nullptr);
  // An emptied list must still take new texts, since RemoveAll clears the pointer array but keeps
  // it.
  b.Add("again");
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"again"}));
}

TEST(StrPtrArrayTest, HoldsCopiesOfViewsAndGrowsByHalfAgainPlus75) {
  const char* texts[] = {"alpha", "beta"};
  StrPtrArray a;
  EXPECT_EQ(a.Get(0), nullptr);
  Error e;
  ASSERT_TRUE(a.Add(StrPtr(texts[0]), &e));
  EXPECT_EQ(a.Capacity(), 75);
  // The length 2 covers only "be" of "beta", so the checks below can tell a kept length from one
  // measured again.
  ASSERT_TRUE(a.Add(StrPtr(texts[1], 2), nullptr));
  ASSERT_EQ(a.Count(), 2);
  // The views, not the texts: same pointers, same lengths.
  EXPECT_EQ(a.Get(0)->Text(), texts[0]);
  EXPECT_EQ(a.Get(1)->Text(), texts[1]);
  EXPECT_EQ(a.Get(1)->Length(), 2u);
  EXPECT_EQ(a.Get(-1), nullptr);
  EXPECT_EQ(a.Get(2), nullptr);

  // Two views are present and 74 more make 76. The last one finds all 75 places taken and forces
  // the growth to 187; its index 75 is odd, so it points to texts[1].
  for (int i = 2; i < 76; ++i) ASSERT_TRUE(a.Add(StrPtr(texts[i % 2]), &e));
  EXPECT_EQ(a.Capacity(), 187);
  EXPECT_EQ(a.Count(), 76);
  // Growth kept every earlier view.
  EXPECT_EQ(a.Get(0)->Text(), texts[0]);
  EXPECT_EQ(a.Get(75)->Text(), texts[1]);
  EXPECT_FALSE(e.Test());

  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 187);
}

TEST(StrPtrArrayTest, ReserveGrowsOnlyWhenNeededAndReportsOutOfMemory) {
  StrPtrArray a;
  ASSERT_TRUE(a.Reserve(10, nullptr));
  EXPECT_EQ(a.Capacity(), 10);
  // A smaller request must not shrink the table: Reserve returns at once when the capacity is
  // enough.
  ASSERT_TRUE(a.Reserve(4, nullptr));
  EXPECT_EQ(a.Capacity(), 10);
  ASSERT_TRUE(a.Add("x", nullptr));

  Error e;
  // One above the limit is refused before any allocation is tried, so the result does not depend
  // on how much memory the machine has.
  EXPECT_FALSE(a.Reserve(StrPtrArray::kMaxViews + 1, &e));
  EXPECT_TRUE(e.CheckId(MsgSupport::TooBig));
  EXPECT_EQ(e.GetSeverity(), E_FATAL);
  EXPECT_EQ(e.FmtText().ToString(), "Request too large for server memory (try later?).");
  // Unchanged.
  EXPECT_EQ(a.Capacity(), 10);
  ASSERT_EQ(a.Count(), 1);
  EXPECT_EQ(a.Get(0)->ToString(), "x");
  // Without an Error the answer alone tells.
  EXPECT_FALSE(a.Reserve(StrPtrArray::kMaxViews + 1, nullptr));
}

class CaptureSink : public DebugSink {
 public:
  // Collects the output over all calls, so the test can search it as one string.
  void Emit() override { lines_ += Buffer().ToString(); }
  std::string lines_;
};

TEST(StrPtrArrayTest, GrowthIsTracedAboveRecordsLevelFour) {
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    CaptureSink sink;
    // The sink is a local of this pass, so the previous one is kept here and put back before the
    // local goes out of scope.
    DebugSink* old = DebugOut::SetThreadSink(&sink);
    TunableTable::SetThreadOverride(kDebugRecords, level);
    {
      StrPtrArray a;
      // The first Add grows the table from 0 to 75 places, which reaches the trace in Reserve.
      a.Add("x", nullptr);
    }
    TunableTable::SetThreadOverride(kDebugRecords, -1);
    DebugOut::SetThreadSink(old);
    // Reserve asks for level 5, so the line must appear at 5 and be absent at 4.
    EXPECT_EQ(sink.lines_.find("StrPtrArray extend 75\n") != std::string::npos, level == 5)
        << sink.lines_;
  }
}

}  // namespace
