// Tests of ProgressReport: change flags and the 500 ms throttle, driven by a fake tick source.
#include "support/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by the tests here, which move it by hand; the fixture sets it back to 1000 before each
// test body runs.
uint32_t fake_ticks = 0;
uint32_t FakeTicks() { return fake_ticks; }

struct Emitted {
  int final;
  int flags;
  int position;
  std::string description;
  int units;
  int total;
};

class RecordingReport : public ProgressReport {
 public:
  // Copies the state before clearing the flags. Without the clearing, each report would also
  // repeat the changes of the ones before it.
  void EmitReport(int final) override {
    reports_.push_back({final, Flags(), Position(), Description().ToString(), Units(), Total()});
    ClearFlags();
  }
  std::vector<Emitted> reports_;
};

class ProgressReportTest : public testing::Test {
 protected:
  // The reporter is built later, in the test body, so its timer starts at 1000 and 1500 is the
  // first tick that lets an intermediate report through.
  ProgressReportTest() : source_(&FakeTicks) { fake_ticks = 1000; }
  ScopedTickSource source_;
};

TEST_F(ProgressReportTest, StartsAsANewReporterWithUnknownTotal) {
  RecordingReport r;
  EXPECT_EQ(r.Flags(), ProgressReport::kNewReporter);
  EXPECT_EQ(r.Units(), 0);
  EXPECT_EQ(r.Total(), -1);
  EXPECT_EQ(r.Position(), 0);
  EXPECT_EQ(r.Open(), 0);
  EXPECT_EQ(r.Description().Length(), 0u);
}

TEST_F(ProgressReportTest, IntermediateReportsAreThrottledFinalOnesAlwaysPass) {
  RecordingReport r;
  fake_ticks = 1100;
  r.SetPosition(5, ProgressReport::kRunning);
  // 499 ms after construction, one short of the interval.
  fake_ticks = 1499;
  r.SetPosition(6, ProgressReport::kRunning);
  EXPECT_TRUE(r.reports_.empty());

  fake_ticks = 1500;  // 500 ms since construction
  r.SetPosition(7, ProgressReport::kRunning);
  ASSERT_EQ(r.reports_.size(), 1u);
  EXPECT_EQ(r.reports_[0].final, 0);
  // The flag was set by the positions held back as well, but only the latest position, 7, is seen.
  EXPECT_EQ(r.reports_[0].flags, ProgressReport::kNewReporter | ProgressReport::kPositionChanged);
  EXPECT_EQ(r.reports_[0].position, 7);

  fake_ticks = 1700;
  // Only 200 ms after the report at 1500, so nothing is sent, yet the position is now 8 and stays
  // marked.
  r.Increment(1, ProgressReport::kRunning);
  EXPECT_EQ(r.reports_.size(), 1u);
  fake_ticks = 1800;
  r.SetPosition(9, ProgressReport::kFinished);
  ASSERT_EQ(r.reports_.size(), 2u);
  EXPECT_EQ(r.reports_[1].final, ProgressReport::kFinished);
  EXPECT_EQ(r.reports_[1].flags, ProgressReport::kPositionChanged);
  EXPECT_EQ(r.reports_[1].position, 9);

  // The throttle runs from the last intermediate report that got through (1500), not the final one.
  fake_ticks = 1999;
  r.Increment(1, ProgressReport::kRunning);
  EXPECT_EQ(r.reports_.size(), 2u);
  // 500 ms after 1500. Had the final report at 1800 restarted the timer, only 200 ms would have
  // passed and this report would be held back.
  fake_ticks = 2000;
  r.Increment(1, ProgressReport::kRunning);
  ASSERT_EQ(r.reports_.size(), 3u);
  // 9 plus both increments: the one held back at 1999 still counted.
  EXPECT_EQ(r.reports_[2].position, 11);
}

TEST_F(ProgressReportTest, UnchangedPositionIsNotMarked) {
  RecordingReport r;
  // The clock stays at 1000 in this test, so the reports get through only because they are final.
  r.SetPosition(5, ProgressReport::kFinished);
  r.SetPosition(5, ProgressReport::kFinished);
  r.Increment(0, ProgressReport::kFailed);
  ASSERT_EQ(r.reports_.size(), 3u);
  EXPECT_EQ(r.reports_[0].flags, ProgressReport::kNewReporter | ProgressReport::kPositionChanged);
  EXPECT_EQ(r.reports_[1].flags, 0);
  EXPECT_EQ(r.reports_[2].flags, 0);
  EXPECT_EQ(r.reports_[2].final, ProgressReport::kFailed);
}

TEST_F(ProgressReportTest, ChangesBetweenReportsArriveTogether) {
  RecordingReport r;
  // Drops the new-reporter flag, so that the flags checked below come from the four changes alone.
  r.ClearFlags();
  r.SetDescription("//depot/file");
  r.SetUnits(3);
  r.SetTotal(40);
  fake_ticks = 1200;
  r.Increment(4, ProgressReport::kRunning);
  EXPECT_TRUE(r.reports_.empty());
  // Changes no field itself; it carries what the setters and the held-back increment left marked.
  r.Report(ProgressReport::kFinished);
  ASSERT_EQ(r.reports_.size(), 1u);
  const Emitted& e = r.reports_[0];
  EXPECT_EQ(e.flags, ProgressReport::kDescriptionChanged | ProgressReport::kUnitsChanged |
                         ProgressReport::kTotalChanged | ProgressReport::kPositionChanged);
  EXPECT_EQ(e.description, "//depot/file");
  EXPECT_EQ(e.units, 3);
  EXPECT_EQ(e.total, 40);
  EXPECT_EQ(e.position, 4);
}

}  // namespace
