// Tests of VarArray: the growth sequence, removal order and out-of-range answers.
#include "support/vararray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/tunables.h"

namespace {

TEST(VarArrayTest, GrowsByHalfAgainPlus75) {
  VarArray a;
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Get(0), nullptr);

  // 700 items need the fifth table, since 607 slots are too few and 985 are enough. The vector is
  // sized once, so the stored addresses stay valid.
  std::vector<int> values(700);
  std::vector<int> capacities;
  for (int i = 0; i < 700; ++i) {
    void** slot = a.NewSlot();
    *slot = &values[i];
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
    // The 75th item still fits the first table; the 76th forces growth to (75 * 3 + 150) / 2 =
    // 187, rounded down.
    if (i == 74) {
      EXPECT_EQ(a.Capacity(), 75);
    }
    if (i == 75) {
      EXPECT_EQ(a.Capacity(), 187);
    }
  }
  EXPECT_EQ(capacities, (std::vector<int>{75, 187, 355, 607, 985}));
  EXPECT_EQ(a.Count(), 700);
  // Growth copied every pointer across.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(a.Get(i), &values[i]) << i;
}

TEST(VarArrayTest, RemoveAtKeepsOrderAndIgnoresBadIndexes) {
  int x = 1, y = 2, z = 3;
  VarArray a;
  a.Put(&x);
  a.Put(&y);
  a.Put(&z);
  a.RemoveAt(-1);
  a.RemoveAt(3);
  EXPECT_EQ(a.Count(), 3);
  a.RemoveAt(0);
  ASSERT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Get(0), &y);
  EXPECT_EQ(a.Get(1), &z);
  // Slot 2 of the table still holds the old &z, as removal only shifts items and lowers the count;
  // Get must hide it.
  EXPECT_EQ(a.Get(2), nullptr);
  a.RemoveAt(1);
  ASSERT_EQ(a.Count(), 1);
  EXPECT_EQ(a[0], &y);
}

TEST(VarArrayTest, ReplaceAtOutsideTheRangeChangesNothing) {
  int x = 1, y = 2;
  VarArray a;
  EXPECT_EQ(a.ReplaceAt(0, &x), nullptr);
  EXPECT_EQ(a.Count(), 0);
  a.Put(&x);
  // Index 1 lies inside the 75-slot table but equals the count, so it is refused: replacing never
  // appends.
  EXPECT_EQ(a.ReplaceAt(1, &y), nullptr);
  EXPECT_EQ(a.ReplaceAt(-1, &y), nullptr);
  EXPECT_EQ(a.Get(0), &x);
  EXPECT_EQ(a.ReplaceAt(0, &y), &x);
  EXPECT_EQ(a.Get(0), &y);
  EXPECT_EQ(a.Get(-1), nullptr);
}

TEST(VarArrayTest, ClearKeepsTheTableAndMoveTransfersIt) {
  int x = 1;
  VarArray a;
  a.Put(&x);
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 75);
  EXPECT_EQ(a.Get(0), nullptr);
  a.Put(&x);
  a.Put(&x);
  a.SetCount(5);
  EXPECT_EQ(a.Count(), 2);
  a.SetCount(1);
  EXPECT_EQ(a.Count(), 1);

  VarArray b(std::move(a));
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.Get(0), &x);
  EXPECT_EQ(a.Capacity(), 0);  // NOLINT(bugprone-use-after-move)
  VarArray c;
  c = std::move(b);
  EXPECT_EQ(c.Get(0), &x);
  EXPECT_EQ(c.Capacity(), 75);
}

class LineSink : public DebugSink {
 public:
  void Emit() override { text_ += Buffer().ToString(); }
  std::string text_;
};

// Raises the "records" level on this thread and catches its debug lines for the scope.
class RecordsTrace {
 public:
  // Passing &sink_ here relies on sink_ being declared before oldSink_, so that it is already
  // constructed.
  explicit RecordsTrace(int level) : oldSink_(DebugOut::SetThreadSink(&sink_)) {
    TunableTable::SetThreadOverride(kDebugRecords, level);
  }
  ~RecordsTrace() {
    TunableTable::SetThreadOverride(kDebugRecords, -1);
    // Runs before sink_ is destroyed, so the thread is not left pointing at a dead sink.
    DebugOut::SetThreadSink(oldSink_);
  }
  const std::string& Text() const { return sink_.text_; }

 private:
  LineSink sink_;
  DebugSink* oldSink_;
};

TEST(VarArrayTest, TracesGrowthAndDestructionByRecordsLevel) {
  struct Row {
    int level;
    const char* text;
  };
  // 76 puts grow the table at the first and the 76th item, to 75 and then 187 slots. Level 4
  // admits just the destructor's line, level 5 the growth lines too.
  const Row rows[] = {
      {3, ""},
      {4, "~VarArray 76/187\n"},
      {5, "VarArray extend 75\nVarArray extend 187\n~VarArray 76/187\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    RecordsTrace trace(r.level);
    {
      // The inner scope ends the array's life while the trace still listens, so the destructor's
      // line is in the text compared below.
      VarArray a;
      for (int i = 0; i < 76; ++i) a.Put(nullptr);
    }
    EXPECT_EQ(trace.Text(), r.text);
  }
}

}  // namespace
