// ProgressReport: the throttled progress reporter base that the client engine turns into progress
// callbacks. Changes are collected in flags and handed on together.
#pragma once

#include "support/strbuf.h"
#include "support/ticktimer.h"

// Belongs to one thread. Intermediate reports (final 0) reach EmitReport at most about every 500
// ms, measured from construction or from the last intermediate report that got through; final
// reports (1 finished, 2 failed) always do.
class ProgressReport {
 public:
  // Change flags.
  static constexpr int kDescriptionChanged = 1;
  static constexpr int kUnitsChanged = 2;
  static constexpr int kTotalChanged = 4;
  static constexpr int kPositionChanged = 8;
  static constexpr int kNewReporter = 16;
  // Values of "final".
  static constexpr int kRunning = 0;
  static constexpr int kFinished = 1;
  static constexpr int kFailed = 2;
  // Milliseconds between intermediate reports.
  static constexpr int kReportIntervalMs = 500;

  ProgressReport();
  virtual ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  virtual void SetDescription(const StrPtr& text);
  virtual void SetUnits(int units);
  virtual void SetTotal(int total);
  // When the position differs: stores it and marks it changed; then Report (final).
  virtual void SetPosition(int position, int final);
  // When delta is not 0: adds it and marks the position changed; then Report (final).
  virtual void Increment(int delta, int final);
  // final 0: nothing until 500 ms have passed since the timer's start, then the timer restarts.
  // Then EmitReport (final).
  virtual void Report(int final);
  // Hands the changed fields on and clears the flags.
  virtual void EmitReport(int final) = 0;

  int Flags() const { return flags_; }
  void ClearFlags() { flags_ = 0; }
  const StrBuf& Description() const { return description_; }
  int Units() const { return units_; }
  int Total() const { return total_; }
  int Position() const { return position_; }
  int Open() const { return open_; }

 protected:
  int flags_ = kNewReporter;
  StrBuf description_;
  int units_ = 0;
  int total_ = -1;
  int position_ = 0;
  // Whether a final report is still owed; kept by subclasses.
  int open_ = 0;
  TickTimer timer_;
};
