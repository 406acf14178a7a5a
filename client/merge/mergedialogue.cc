// The console dialogues of the two-way and three-way merges, their help texts, and the loop bound
// and confirmation they share with the action-resolve dialogue.
#include "client/merge/mergedialogue.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "client/api/clientmerge.h"
#include "client/merge/clientmerge2.h"
#include "client/merge/clientmerge3.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"

// --- Shared

bool AnswerBound::Take(const StrPtr& answer) {
  if (++total_ >= kMergeMaxPrompts) return false;
  if (same_ > 0 && answer == last_) {
    ++same_;
  } else {
    last_.Set(answer);
    same_ = 1;
  }
  return same_ < kMergeMaxSameAnswer;
}

bool ConfirmMerge(ClientUser* ui, const ErrorId& question) {
  for (int tries = 0; tries < kMergeMaxSameAnswer; ++tries) {
    Error q;
    q.Set(question);
    StrBuf answer;
    Error e;  // a prompt that fails is answered "no", the dialogue's rule for no answer
    ui->Prompt(&q, &answer, 0, &e);
    if (e.Test()) return false;
    const char c = answer.Length() ? answer.Text()[0] : '\0';
    if (c == 'y' || c == 'Y') return true;
    if (c == 'n' || c == 'N') return false;
  }
  return false;
}

void ReportAndClear(ClientUser* ui, Error* e) {
  if (!e->Test()) return;
  ui->Message(e);
  e->Clear();
}

namespace {

// A help text: section titles and option lines ("key", "description"; a null key is a title).
struct HelpLine {
  const char* key;
  const char* text;
};

// The lines ShowHelp prints: a title line as it is, an option line as twelve blanks, the key
// padded to sixteen columns and the description; a null pointer ends them.
// The help tables are made on first use and never destroyed: a resolve on another thread may still
// show one while the process exits.
class HelpText {
 public:
  HelpText(std::initializer_list<HelpLine> lines) {
    for (const HelpLine& l : lines) {
      if (!l.key) {
        texts_.push_back(l.text);
        continue;
      }
      std::string line(12, ' ');
      line += l.key;
      line.resize(28, ' ');
      line += l.text;
      texts_.push_back(line);
    }
    // The texts are in place now: their pointers stay valid as long as the object.
    for (const std::string& t : texts_) lines_.push_back(t.c_str());
    lines_.push_back(nullptr);
  }
  const char* const* Lines() const { return lines_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> lines_;
};

const char* const* TwoWayHelp() {
  static const HelpText& help = *new HelpText({
      {nullptr, "Two-way merge options:"},
      {nullptr, ""},
      {nullptr, "    Accept:"},
      {"at", "Keep only changes to their file."},
      {"ay", "Keep only changes to your file."},
      {nullptr, ""},
      {nullptr, "    Diff:"},
      {"d", "Diff their file against yours->"},
      {nullptr, ""},
      {nullptr, "    Edit:"},
      {"et", "Edit their file (read/write)."},
      {"ey", "Edit your file (read/write)."},
      {nullptr, ""},
      {nullptr, "    Misc:"},
      {"s", "Skip this file."},
      {"h", "Print this help message."},
      {"^C", "Quit the resolve operation."},
      {nullptr, ""},
  });
  return help.Lines();
}

const char* const* ThreeWayHelp() {
  static const HelpText& help = *new HelpText({
      {nullptr, "Three-way merge options:"},
      {nullptr, ""},
      {nullptr, "    Accept:"},
      {"at", "Keep only changes to their file."},
      {"ay", "Keep only changes to your file."},
      {"am", "Keep merged file."},
      {"ae", "Keep merged and edited file."},
      {"a", "Keep autoselected file."},
      {nullptr, ""},
      {nullptr, "    Diff:"},
      {"dt", "See their changes alone."},
      {"dy", "See your changes alone."},
      {"dm", "See merged changes."},
      {"d", "Diff your file against merged file."},
      {nullptr, ""},
      {nullptr, "    Edit:"},
      {"et", "Edit their file (read only)."},
      {"ey", "Edit your file (read/write)."},
      {"e", "Edit merged file (read/write)."},
      {nullptr, ""},
      {nullptr, "    Misc:"},
      {"m", "Run '$Z7MERGE base theirs yours merged'."},
      {"s", "Skip this file."},
      {"h", "Print this help message."},
      {"^C", "Quit the resolve operation."},
      {nullptr, ""},
      {nullptr, "The autoselected 'accept' option is shown in []'s on the prompt."},
      {nullptr, ""},
  });
  return help.Lines();
}

bool IsTextLike(const FileSys* f) {
  const uint32_t kind = f->type_ & kTypeKindMask;
  return kind == TYPE_TEXT || kind == TYPE_UNICODE || kind == TYPE_UTF16 || kind == TYPE_UTF8;
}

// Asks the prompt with the default filled in. False when the prompt failed; an empty answer takes
// the default; only the first two characters count.
bool Ask(ClientUser* ui, const ErrorId& prompt, const char* def, StrBuf* key) {
  Error q;
  q.Set(prompt).AddTextArg(def);
  StrBuf answer;
  Error e;  // a prompt that fails ends the dialogue as a quit, which declines the merge
  ui->Prompt(&q, &answer, 0, &e);
  if (e.Test()) return false;
  if (answer.Length() == 0) answer.Set(def);
  key->Set(answer.Text(), answer.Length() > 2 ? 2 : answer.Length());
  return true;
}

}  // namespace

// --- Two-way

MergeStatus ClientMerge2::AskUser(Error* e) {
  const MergeStatus suggestion = AutoChoice(kMergeForce);
  const char* def = suggestion == kMergeAcceptTheirs  ? "at"
                    : suggestion == kMergeAcceptYours ? "ay"
                                                      : "";
  const ErrorId& prompt = IsTextLike(yours_.get()) && IsTextLike(theirs_.get())
                              ? MsgClientUser::PromptAcceptEditSkip
                              : MsgClientUser::PromptAcceptSkip;
  AnswerBound bound;
  for (;;) {
    e->Clear();
    StrBuf key;
    if (!Ask(ui_, prompt, def, &key)) return kMergeQuit;
    if (key == "at") return kMergeAcceptTheirs;
    if (key == "ay") return kMergeAcceptYours;
    if (key == "s") return kMergeSkip;
    if (key == "d")
      ui_->Diff(theirs_.get(), yours_.get(), 1, nullptr, e);
    else if (key == "et")
      ui_->Edit(theirs_.get(), e);
    else if (key == "ey")
      ui_->Edit(yours_.get(), e);
    else if (key == "?" || key == "h")
      ui_->ShowHelp(TwoWayHelp());
    else
      e->Set(MsgClientUser::UnknownFlag);
    ReportAndClear(ui_, e);
    if (!bound.Take(key)) return kMergeQuit;
  }
}

// --- Three-way

MergeStatus ClientMerge3::AskUser(Error* e) {
  // The tools of the dialogue work on the files on disk.
  Materialize(e);
  if (e->Test()) return kMergeQuit;
  MergeStatus suggestion = AutoChoice(kMergeForce);
  bool markers = markersWritten_ > 0;
  auto defaultFor = [&markers](MergeStatus s) -> const char* {
    switch (s) {
      case kMergeAcceptMerged:
        return "am";
      case kMergeAcceptEdited:
        return markers ? "e" : "ae";
      case kMergeAcceptTheirs:
        return "at";
      case kMergeAcceptYours:
        return "ay";
      default:
        return "s";
    }
  };
  const char* def = defaultFor(suggestion);
  const char* flags = diffFlags_.Length() ? diffFlags_.Text() : nullptr;
  AnswerBound bound;
  for (;;) {
    e->Clear();
    StrBuf key;
    if (!Ask(ui_, MsgClientUser::PromptMerge3, def, &key)) return kMergeQuit;
    bool reevaluate = false;
    if (key == "a") {
      if (suggestion != kMergeAcceptEdited) return suggestion;
      key.Set("ae");
    }
    if (key == "ae") {
      if (!markers || ConfirmMerge(ui_, MsgClientUser::ConfirmMarkers)) return kMergeAcceptEdited;
    } else if (key == "am") {
      if (suggestion != kMergeAcceptEdited || ConfirmMerge(ui_, MsgClientUser::ConfirmAcceptMerged))
        return kMergeAcceptMerged;
    } else if (key == "at") {
      if ((yoursChunks_ == 0 && conflictChunks_ == 0) ||
          ConfirmMerge(ui_, MsgClientUser::ConfirmOverride))
        return kMergeAcceptTheirs;
    } else if (key == "ay") {
      return kMergeAcceptYours;
    } else if (key == "s") {
      return kMergeSkip;
    } else if (key == "d") {
      ui_->Diff(yours_.get(), result_.get(), 1, flags, e);
    } else if (key == "dm") {
      ui_->Diff(base_.get(), result_.get(), 1, flags, e);
    } else if (key == "dt") {
      ui_->Diff(base_.get(), theirs_.get(), 1, flags, e);
    } else if (key == "dy") {
      ui_->Diff(base_.get(), yours_.get(), 1, flags, e);
    } else if (key == "e") {
      ui_->Edit(result_.get(), e);
      reevaluate = true;
    } else if (key == "et") {
      ui_->Edit(theirs_.get(), e);
    } else if (key == "ey") {
      ui_->Edit(yours_.get(), e);
    } else if (key == "m") {
      ui_->RunMergeTool(base_.get(), theirs_.get(), yours_.get(), result_.get(), e);
      reevaluate = true;
    } else if (key == "?" || key == "h") {
      ui_->ShowHelp(ThreeWayHelp());
    } else {
      e->Set(MsgClientUser::UnknownFlag);
    }
    if (reevaluate && !e->Test()) {
      const MergeStatus s = EditedResultStatus();
      markers = markers && s == kMergeAcceptEdited && ResultHoldsMarker();
      suggestion = s == kMergeAcceptYours ? kMergeAcceptEdited : s;
      def = defaultFor(suggestion);
    }
    ReportAndClear(ui_, e);
    if (!bound.Take(key)) return kMergeQuit;
  }
}
