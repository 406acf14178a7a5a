// ClientProgress: one progress indicator a ClientUser hands out for a long operation (a transfer, a
// reconcile), fed by the client services until the operation ends.
#pragma once

#include "support/strbuf.h"

// The ending statuses every caller passes to Done.
inline constexpr int kProgressDone = 1;
inline constexpr int kProgressFailed = 2;

// Made by ClientUser::CreateProgress; the caller owns it and deletes it when its operation ends,
// after Done. Called on the thread that runs the command.
class ClientProgress {
 public:
  virtual ~ClientProgress() = default;

  // Starts a (new) phase: its description and the unit code of the values that follow.
  virtual void SetDescription(const StrPtr& description, int units) = 0;
  // The value that means complete; 0 = unknown.
  virtual void SetTotal(int total) = 0;
  // The current position. Every caller ignores the result.
  virtual int Update(int position) = 0;
  // The operation ended: kProgressDone or kProgressFailed.
  virtual void Done(int status) = 0;
};
