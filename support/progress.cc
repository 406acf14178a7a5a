// The progress reporter's change tracking and its 500 ms throttle.
#include "support/progress.h"

ProgressReport::ProgressReport() { timer_.Start(); }

ProgressReport::~ProgressReport() = default;

// Marks the description changed even when the text is the same, and reports nothing itself: the
// change waits for the next report that gets through.
void ProgressReport::SetDescription(const StrPtr& text) {
  description_.Set(text);
  flags_ |= kDescriptionChanged;
}

void ProgressReport::SetUnits(int units) {
  units_ = units;
  flags_ |= kUnitsChanged;
}

void ProgressReport::SetTotal(int total) {
  total_ = total;
  flags_ |= kTotalChanged;
}

void ProgressReport::SetPosition(int position, int final) {
  if (position != position_) {
    position_ = position;
    flags_ |= kPositionChanged;
  }
  Report(final);
}

void ProgressReport::Increment(int delta, int final) {
  if (delta != 0) {
    // Unsigned addition: a runaway count wraps instead of being undefined.
    position_ = static_cast<int>(static_cast<unsigned>(position_) + static_cast<unsigned>(delta));
    flags_ |= kPositionChanged;
  }
  Report(final);
}

void ProgressReport::Report(int final) {
  if (final == kRunning) {
    // A report held back here leaves its flags set, so the change goes out with a later one.
    // Exactly 500 ms elapsed is enough to pass.
    if (timer_.Elapsed() < kReportIntervalMs) return;
    // A final report skips this restart and so doesn't delay the next intermediate one.
    timer_.Restart();
  }
  EmitReport(final);
}
