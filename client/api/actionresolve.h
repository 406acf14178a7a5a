// ActionResolveDialog: the small dialogue of an action resolve (a file's type, a move, a delete or
// a branch decision rather than its content), built from the messages the server sends.
#pragma once

#include "client/api/clientmerge.h"
#include "client/api/clientuser.h"
#include "support/error.h"

// Lives for one action resolve; the user is not owned. Not synchronised.
class ActionResolveDialog {
 public:
  // The nineteen messages, in the order of VariableName.
  enum Message : int {
    kActionMerge,      // "rActionMerge": what accepting the merge does; enables that option
    kActionYours,      // "rActionYours"
    kActionTheirs,     // "rActionTheirs"
    kPromptMerge,      // "rPromptMerge": the line that introduces the merge action
    kPromptYours,      // "rPromptYours"
    kPromptTheirs,     // "rPromptTheirs"
    kOptMerge,         // "rOptMerge": the answer text that selects merge
    kOptYours,         // "rOptYours"
    kOptTheirs,        // "rOptTheirs"
    kOptHelp,          // "rOptHelp"
    kOptSkip,          // "rOptSkip"
    kOptAuto,          // "rOptAuto": the answer that accepts the suggestion
    kActionType,       // "rActionType": the kind of resolve
    kPromptType,       // "rPromptType"
    kUserHelp,         // "rUserHelp"
    kUserPrompt,       // "rUserPrompt": the question, and the wrapper of the two notices
    kUserError,        // "rUserError": the reply to an answer that selects nothing
    kConflictIgnored,  // "rMoveReaddIntegConflictIgnored": shown before the dialogue
    kConflictSkip,     // "rMoveReaddIntegConflictSkip": the dialogue skips at once
    kMessageCount,
  };

  // The received variable a message comes from.
  static const char* VariableName(Message which);

  // Nineteen empty messages, suggestion 1 (skip).
  explicit ActionResolveDialog(ClientUser* ui);
  ~ActionResolveDialog();
  ActionResolveDialog(const ActionResolveDialog&) = delete;
  ActionResolveDialog& operator=(const ActionResolveDialog&) = delete;

  // A message; an empty Error when the server sent none.
  const Error& Get(Message which) const { return messages_[which]; }
  Error* Mutable(Message which) { return &messages_[which]; }
  // Whether the server sent the message (of any severity).
  bool Has(Message which) const { return messages_[which].GetErrorCount() > 0; }
  // The text of a message: formatted without flags.
  StrBuf Text(Message which) const;

  MergeStatus Suggestion() const { return suggestion_; }
  void SetSuggestion(MergeStatus status) { suggestion_ = status; }

  // Mode 0 the suggestion; 1 the suggestion when it is 4 or 5, else 1; 2 the suggestion with 1
  // turned into 2; any other mode 1.
  MergeStatus ChooseAutomatically(int mode) const;
  // The console dialogue through the user's Prompt and Message. 1 at once with preview (after the
  // option lines) or with the conflict-skip notice; 0 when a prompt fails or the dialogue gives up
  // (the same refused answer kMergeMaxSameAnswer times in a row, or kMergeMaxPrompts questions).
  MergeStatus Run(int preview, Error* e);

  ClientUser* User() const { return ui_; }

 private:
  // Copies the message, fills its next variable with text and shows it through Message.
  void Show(Message which, const StrPtr& text);

  ClientUser* ui_;
  Error messages_[kMessageCount];
  MergeStatus suggestion_ = kMergeSkip;
};
