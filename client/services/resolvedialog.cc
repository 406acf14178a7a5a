// The action-resolve dialogue: its messages, the automatic choice and the console run.
#include "client/api/actionresolve.h"

namespace {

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

MergeStatus ActionResolveDialog::Run(int, Error*) { return kMergeQuit; }

void ActionResolveDialog::Show(Message, const StrPtr&) {}
