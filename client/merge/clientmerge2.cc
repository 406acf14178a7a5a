// The two-way merge: theirs is received whole into a temporary file beside yours; with the base
// revision's digest the three sides are compared by digest, else by content.
#include "client/merge/clientmerge2.h"

#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"

// Receives theirs into a temporary file, decides between it and yours, and renames it over yours
// when it is chosen. SetExpectedDigest has to come before Open, which digests yours only when a
// digest is expected; Write then digests theirs as it arrives and Close compares the three.
// AutoChoice turns the result into a status, or compares the contents when no digest was given,
// and Select carries the status out.
ClientMerge2::ClientMerge2(ClientUser* ui, std::unique_ptr<FileSys> yours,
                           std::unique_ptr<FileSys> theirs)
    : ClientMerge(ui), yours_(std::move(yours)), theirs_(std::move(theirs)) {}

ClientMerge2::~ClientMerge2() = default;

void ClientMerge2::SetExpectedDigest(const StrPtr* digest, Error*) {
  if (!digest) return;
  expectedDigest_.Set(*digest);
  digestCheck_ = true;
}

void ClientMerge2::SetTheirTime(const StrPtr* time) {
  if (time) theirs_->modTime_ = time->ToInt64();
}

void ClientMerge2::Open(const StrPtr* path, Error* e, CharSetCvt* cvt, int charset) {
  yours_->SetPath(*path);
  if (digestCheck_) {
    yours_->DigestMD5(&yoursDigest_, e);
    if (e->Test()) return;
  }
  // The temporary lies beside yours so that Select can put it in place with a rename.
  theirs_->SetTempNameBeside(path->Text());
  theirs_->perms_ = PERM_RW;
  if (charset != 0) {
    yours_->contentCharset_ = charset;
    theirs_->contentCharset_ = charset;
  }
  theirs_->Open(FOM_WRITE, e);
  if (e->Test()) return;
  theirs_->SetTranslator(cvt);
}

void ClientMerge2::Write(const StrPtr* data, const StrPtr*, Error* e) {
  theirs_->Write(data->Text(), static_cast<int>(data->Length()), e);
  if (digestCheck_) theirsMd5_.Update(*data);
}

void ClientMerge2::Close(Error* e) {
  theirs_->Close(e);
  if (e->Test() || !digestCheck_) return;
  theirsMd5_.Final(&theirsDigest_);
  // With expected digest A: yours B and theirs A sets yoursChanged_; B and B sets bothAlike_; B
  // and C sets conflicting_; A and B sets theirsChanged_. When all three are A no flag is set, and
  // AutoChoice accepts theirs.
  const bool baseIsYours = expectedDigest_ == yoursDigest_;
  const bool baseIsTheirs = expectedDigest_ == theirsDigest_;
  if (!baseIsYours && baseIsTheirs) {
    yoursChanged_ = 1;
  } else if (!baseIsYours) {
    if (yoursDigest_ == theirsDigest_)
      bothAlike_ = 1;
    else
      conflicting_ = 1;
  } else if (!baseIsTheirs) {
    theirsChanged_ = 1;
  }
}

MergeStatus ClientMerge2::AutoChoice(int mode) {
  Error msg;
  if (digestCheck_) {
    msg.Set(MsgClientUser::NonTextDiff)
        .AddIntArg(yoursChanged_)
        .AddIntArg(theirsChanged_)
        .AddIntArg(bothAlike_)
        .AddIntArg(conflicting_);
    ui_->Message(&msg);
    if (conflicting_) return kMergeSkip;
    if (yoursChanged_) return kMergeAcceptYours;
    return kMergeAcceptTheirs;
  }
  Error compare;
  const int differs = yours_->ContentDiffers(theirs_.get(), &compare);
  // Sides that cannot both be read are not known to be alike: taking theirs then could replace
  // a file nobody compared.
  if (differs || compare.Test()) {
    msg.Set(mode == kMergeForce ? MsgClientUser::NonTextMerge : MsgClientUser::MustResolveManually);
    ui_->Message(&msg);
    return kMergeSkip;
  }
  msg.Set(MsgClientUser::NonTextDiff).AddIntArg(0).AddIntArg(0).AddIntArg(1).AddIntArg(0);
  ui_->Message(&msg);
  return kMergeAcceptTheirs;
}

void ClientMerge2::Select(MergeStatus status, Error* e) {
  // For any other status yours stays as it is, and theirs remains a temporary marked
  // delete-on-close.
  if (status != kMergeAcceptTheirs) return;
  theirs_->Chmod(PERM_RW, e);
  if (e->Test()) return;
  theirs_->Rename(yours_.get(), e);
  if (e->Test()) return;
  // The mark is cleared only after the rename has succeeded: earlier, a failed rename would leave
  // the temporary behind; if it were kept, closing the object could delete the file now in place.
  theirs_->ClearDeleteOnClose();
  theirs_->SetPath(*yours_->Path());
  yours_ = std::move(theirs_);
  // Theirs is yours from now on: both getters name the one file in place.
  theirs_.reset(ui_->File(yours_->type_));
  if (theirs_) theirs_->SetPath(*yours_->Path());
}

void ClientMerge2::ChmodResult(const char* perms, Error* e) {
  yours_->ChmodOrCopy(FileSys::PermsIsRw(perms) ? PERM_RW : PERM_RO, e);
}
