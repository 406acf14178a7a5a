// ClientProgressText: a progress indicator that draws one line on the console (description,
// percentage or count, a turning spinner) and ends it with "finishing" or "failed!".
#pragma once

#include <cstdint>

#include "client/api/clientprogress.h"
#include "support/strbuf.h"

// At most one line is drawn at a time in the process: Create gives null while another indicator
// has not reached Done (or been deleted). All calls come from the thread that runs the command;
// the process-wide showing flag is the only shared state.
class ClientProgressText : public ClientProgress {
 public:
  // A new indicator the caller owns, or null while a progress line is showing.
  static ClientProgressText* Create();
  // Clears the showing flag unless Done already did.
  ~ClientProgressText() override;
  ClientProgressText(const ClientProgressText&) = delete;
  ClientProgressText& operator=(const ClientProgressText&) = delete;

  // Writes the description and a blank and restarts the counter, the total and the shown text.
  void SetDescription(const StrPtr& description, int units) override;
  void SetTotal(int total) override;
  // Redraws the value and the spinner; the whole line every 40th call. Nothing after Done.
  int Update(int position) override;
  // Erases one shown character, writes "failed!" (kProgressFailed) or "finishing" and a newline.
  void Done(int status) override;

  // True while an indicator is showing.
  static bool Showing();

 private:
  ClientProgressText() = default;

  uint32_t counter_ = 0;  // Update calls since the line was last drawn whole
  int32_t total_ = 0;     // 0: unknown
  int shown_ = 0;         // characters shown after the description
  StrBuf description_;
  bool done_ = false;
  int units_ = 0;
};
