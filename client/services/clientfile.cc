// ClientFile and ClientProgressReport: the open file of the file services and its progress bridge.
#include "client/services/clientfile.h"

#include "client/api/clientprogress.h"
#include "client/services/strinttree.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "support/strdict.h"

// --- ClientProgressReport

ClientProgressReport::ClientProgressReport(ClientProgress* progress) : progress_(progress) {}

// Defined here because the header only forward-declares ClientProgress, and unique_ptr needs the
// complete type to delete it.
ClientProgressReport::~ClientProgressReport() = default;

void ClientProgressReport::EmitReport(int final) {
  if (flags_ & (kDescriptionChanged | kUnitsChanged))
    progress_->SetDescription(description_, units_);
  if (flags_ & kTotalChanged) progress_->SetTotal(total_);
  if (flags_ & kPositionChanged) progress_->Update(position_);
  // Cleared so that the next report passes on only what changes after this one.
  flags_ = 0;
  // Tested apart from the flags, so a last report with nothing changed still ends the indicator.
  if (final == kFinished || final == kFailed) progress_->Done(final);
}

// --- ClientFile

ClientFile::ClientFile(FileSys* f) : file(f) {}

ClientFile::~ClientFile() {
  // Explicit resets, since members would otherwise go in reverse order of declaration, progress
  // first and file last.
  file.reset();
  target.reset();
  digest.reset();
  matchData.reset();
  progress.reset();
}

int DigestKindFromName(const StrPtr& name) {
  static const struct {
    const char* name;
    int kind;
  } kKinds[] = {
      {"md5", DIGEST_MD5},
      {"GitText", DIGEST_GITBLOB},
      {"GitBinary", DIGEST_GITBLOB_STAT},
      {"sha256", DIGEST_SHA256},
  };
  for (const auto& k : kKinds)
    if (name.CompareByCaseMode(StrPtr(k.name)) == 0) return k.kind;
  // No table entry has kind 0, so it can only mean an unknown name.
  return 0;
}
