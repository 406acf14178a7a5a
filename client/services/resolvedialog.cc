// The action-resolve dialogue: its messages, the automatic choice and the console run.
#include "client/api/actionresolve.h"
#include "client/merge/mergedialogue.h"

namespace {

// Settles an action resolve either by asking the user or from a mode number alone. Run lists the
// options whose messages are set and prompts until an answer maps to a status; ChooseAutomatically
// looks only at the suggestion. Both depend on state the caller fills in first, the messages and
// the suggestion. This table is indexed by the Message enum, so its order must follow the
// enumerators.
constexpr const char* kVariableNames[ActionResolveDialog::kMessageCount] = {
    "rActionMerge",
    "rActionYours",
    "rActionTheirs",
    "rPromptMerge",
    "rPromptYours",
    "rPromptTheirs",
    "rOptMerge",
    "rOptYours",
    "rOptTheirs",
    "rOptHelp",
    "rOptSkip",
    "rOptAuto",
    "rActionType",
    "rPromptType",
    "rUserHelp",
    "rUserPrompt",
    "rUserError",
    "rMoveReaddIntegConflictIgnored",
    "rMoveReaddIntegConflictSkip",
};

}  // namespace

const char* ActionResolveDialog::VariableName(Message which) { return kVariableNames[which]; }

ActionResolveDialog::ActionResolveDialog(ClientUser* ui) : ui_(ui) {}
ActionResolveDialog::~ActionResolveDialog() = default;

StrBuf ActionResolveDialog::Text(Message which) const { return messages_[which].FmtText(0); }

// Mode 1 accepts only a one-sided suggestion and mode 2 never skips: a suggestion of skip gives
// skip, skip and merged for modes 0, 1 and 2.
MergeStatus ActionResolveDialog::ChooseAutomatically(int mode) const {
  switch (mode) {
    case 0:
      return suggestion_;
    case 1:
      return suggestion_ == kMergeAcceptTheirs || suggestion_ == kMergeAcceptYours ? suggestion_
                                                                                   : kMergeSkip;
    case 2:
      return suggestion_ == kMergeSkip ? kMergeAcceptMerged : suggestion_;
    default:
      return kMergeSkip;
  }
}

// Works on a copy, because adding the argument to the stored message would leave it filled in for
// the next round.
void ActionResolveDialog::Show(Message which, const StrPtr& text) {
  Error shown;
  shown.CopyFrom(messages_[which]);
  shown.AddArg(text);
  ui_->Message(&shown);
}

MergeStatus ActionResolveDialog::Run(int preview, Error* e) {
  const StrBuf optMerge = Text(kOptMerge);
  const StrBuf optTheirs = Text(kOptTheirs);
  const StrBuf optYours = Text(kOptYours);
  const StrBuf optSkip = Text(kOptSkip);
  const StrBuf optAuto = Text(kOptAuto);
  const StrBuf optHelp = Text(kOptHelp);
  const StrBuf* def = &optSkip;
  if (suggestion_ == kMergeAcceptMerged) def = &optMerge;
  if (suggestion_ == kMergeAcceptTheirs) def = &optTheirs;
  if (suggestion_ == kMergeAcceptYours) def = &optYours;

  if (Has(kConflictIgnored)) Show(kUserPrompt, Text(kConflictIgnored));
  // Unlike the notice above, which lets the dialogue go on, this one ends it before any option is
  // listed.
  if (Has(kConflictSkip)) {
    Show(kUserPrompt, Text(kConflictSkip));
    return kMergeSkip;
  }
  const bool theirs = Has(kActionTheirs);
  const bool yours = Has(kActionYours);
  const bool merge = Has(kActionMerge);
  AnswerBound bound;
  for (;;) {
    if (Has(kPromptType)) Show(kPromptType, Text(kActionType));
    if (theirs) Show(kPromptTheirs, Text(kActionTheirs));
    if (yours) Show(kPromptYours, Text(kActionYours));
    if (merge) Show(kPromptMerge, Text(kActionMerge));
    if (preview) return kMergeSkip;

    Error question;
    question.CopyFrom(messages_[kUserPrompt]);
    question.AddArg(*def);
    const StrBuf text = question.FmtText(0);
    StrBuf answer;
    ui_->Prompt(text, &answer, 0, e);
    if (e->Test()) return kMergeQuit;
    // The default then passes through the same tests as a typed answer, so a suggested theirs
    // without its action is refused.
    if (answer.Length() == 0) answer.Set(*def);

    if (answer == optSkip) return kMergeSkip;
    // With nothing suggested, the auto text counts as an unknown answer.
    if (answer == optAuto && suggestion_ != kMergeSkip) return suggestion_;
    if (theirs && answer == optTheirs) return kMergeAcceptTheirs;
    if (yours && answer == optYours) return kMergeAcceptYours;
    if (merge && answer == optMerge) return kMergeAcceptMerged;
    if (answer == optHelp || answer == "h")
      Show(kUserHelp, Text(kActionType));
    else
      Show(kUserError, answer);
    // Help requests count here too, so repeating one answer cannot keep the loop going for ever.
    if (!bound.Take(answer)) return kMergeQuit;
  }
}
