// The action-resolve dialogue's automatic choice, over every suggestion and mode.
#include <gtest/gtest.h>

#include <string>

#include "client/api/actionresolve.h"
#include "client/testing/recording_user.h"

namespace {

// Checks the dialogue without a server or a prompt: first the status for each pairing of
// suggestion and mode, then the variable names and the state of a new dialogue. The recording user
// is there only because the constructor needs one.
TEST(ActionResolveDialogTest, ChooseAutomatically) {
  struct Row {
    MergeStatus suggestion;
    MergeStatus want[4];  // modes 0, 1, 2 and an unknown 7
  };
  const Row rows[] = {
      {kMergeSkip, {kMergeSkip, kMergeSkip, kMergeAcceptMerged, kMergeSkip}},
      {kMergeAcceptMerged, {kMergeAcceptMerged, kMergeSkip, kMergeAcceptMerged, kMergeSkip}},
      {kMergeAcceptTheirs,
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeSkip}},
      {kMergeAcceptYours, {kMergeAcceptYours, kMergeAcceptYours, kMergeAcceptYours, kMergeSkip}},
  };
  client::testing::RecordingClientUser user;
  for (const Row& row : rows) {
    ActionResolveDialog dialog(&user);
    dialog.SetSuggestion(row.suggestion);
    const int modes[] = {0, 1, 2, 7};
    // The index is a position, not the mode: want[3] belongs to mode 7, which stands for any
    // unknown mode and must give skip.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("suggestion " + std::to_string(row.suggestion) + ", mode " +
                   std::to_string(modes[i]));
      EXPECT_EQ(dialog.ChooseAutomatically(modes[i]), row.want[i]);
    }
  }
}

TEST(ActionResolveDialogTest, MessagesByVariable) {
  client::testing::RecordingClientUser user;
  ActionResolveDialog dialog(&user);
  EXPECT_STREQ(ActionResolveDialog::VariableName(ActionResolveDialog::kActionMerge),
               "rActionMerge");
  EXPECT_STREQ(ActionResolveDialog::VariableName(ActionResolveDialog::kUserError), "rUserError");
  EXPECT_STREQ(ActionResolveDialog::VariableName(ActionResolveDialog::kConflictSkip),
               "rMoveReaddIntegConflictSkip");
  // A new dialogue has no theirs action and suggests skip, so nothing is accepted unless the
  // caller sets it up.
  EXPECT_FALSE(dialog.Has(ActionResolveDialog::kActionTheirs));
  EXPECT_EQ(dialog.Suggestion(), kMergeSkip);
}

}  // namespace
