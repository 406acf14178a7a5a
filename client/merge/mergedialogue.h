// What the two console dialogues of a merge and the action-resolve dialogue share: the bound of
// their question loops and the y/n confirmation.
#pragma once

#include "client/api/clientuser.h"
#include "support/strbuf.h"

struct ErrorId;

// Counts the answers a dialogue loop gets and says when to give up: the same answer
// kMergeMaxSameAnswer times in a row, or kMergeMaxPrompts answers in all. Answers that end the
// dialogue never reach it.
class AnswerBound {
 public:
  // false when the loop must give up after this answer.
  bool Take(const StrPtr& answer);

 private:
  StrBuf last_;
  int same_ = 0;
  int total_ = 0;
};

// Asks the question until the answer begins with 'y', 'Y', 'n' or 'N'. A failed prompt, and
// kMergeMaxSameAnswer answers that are neither, count as no.
bool ConfirmMerge(ClientUser* ui, const ErrorId& question);

// Shows e through the user's Message when it is set, then clears it.
void ReportAndClear(ClientUser* ui, Error* e);
