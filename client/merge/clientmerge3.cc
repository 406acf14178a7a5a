// The three-way merge: the server streams the merged text in pieces with selector bits; each piece
// goes to the base, theirs and result files and the digests its bits name, and a change of
// selector counts a chunk and may write a marker line into the result.
#include "client/merge/clientmerge3.h"

#include <utility>

#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"

namespace {

// Splits the server's stream of pieces into base, theirs and result, taking digests of theirs,
// yours and the merged text on the way. Theirs goes straight to disk, while base and result are
// held in memory until they outgrow a limit or something needs the file. Write compares each
// selector with the one before to count chunks and place marker lines; AutoChoice, MergedDigest
// and the marker checks rely on those counts. Select renames the chosen file over yours, unless
// writing out a held file failed earlier.
void Charset(FileSys* f, int charset) {
  if (charset != 0) f->contentCharset_ = charset;
}

}  // namespace

ClientMerge3::ClientMerge3(ClientUser* ui, std::unique_ptr<FileSys> yours,
                           std::unique_ptr<FileSys> result, std::unique_ptr<FileSys> theirs,
                           std::unique_ptr<FileSys> base)
    : ClientMerge(ui),
      yours_(std::move(yours)),
      base_(std::move(base)),
      theirs_(std::move(theirs)),
      result_(std::move(result)) {}

// The files go before the converters they may still hold.
ClientMerge3::~ClientMerge3() {
  // A held file that never reached the disk has no temporary to remove, so its delete mark is
  // cleared before the object goes.
  if (base_ && !baseHeld_.onDisk) base_->ClearDeleteOnClose();
  if (result_ && !resultHeld_.onDisk) result_->ClearDeleteOnClose();
  base_.reset();
  theirs_.reset();
  result_.reset();
  yours_.reset();
}

// --- Held files

void ClientMerge3::HeldWrite(FileSys* f, Held* h, const char* p, int n, Error* e) {
  if (h->onDisk) {
    f->Write(p, n, e);
    return;
  }
  h->data.Append(p, static_cast<uint32_t>(n));
  // The limit is tested after the append, so a text of exactly kHoldLimit bytes stays in memory
  // and the first byte beyond it sends the whole text to disk.
  if (h->data.Length() > kHoldLimit) HeldToDisk(f, h, e);
}

void ClientMerge3::HeldClose(FileSys* f, Held* h, Error* e) {
  if (!h->open) return;
  // Recorded even when the text is only in memory, so that HeldToDisk knows to close the file
  // after a late write.
  h->closed = true;
  if (h->onDisk) f->Close(e);
}

void ClientMerge3::HeldToDisk(FileSys* f, Held* h, Error* e) {
  // Does nothing for a file already on disk or not opened, so callers can ask for the file as
  // often as they like.
  if (h->onDisk || !h->open) return;
  f->Open(FOM_WRITE, e);
  if (e->Test()) return;
  // Set only after the open succeeded: until then the text stays in memory and the destructor
  // knows there is no file to delete.
  h->onDisk = true;
  f->SetTranslator(h->cvt);
  if (h->data.Length()) f->Write(h->data.Text(), static_cast<int>(h->data.Length()), e);
  // The swap moves the buffer into a local that releases it on return; later writes go directly to
  // the file.
  StrBuf none;
  std::swap(h->data, none);
  if (h->closed) f->Close(e);
}

void ClientMerge3::Materialize(Error* e) {
  HeldToDisk(base_.get(), &baseHeld_, e);
  if (!e->Test()) HeldToDisk(result_.get(), &resultHeld_, e);
}

FileSys* ClientMerge3::BaseFile() {
  Error e;
  HeldToDisk(base_.get(), &baseHeld_, &e);
  // The getter has no way to report an error, so it is kept in heldError_, and Select refuses to
  // put a theirs or result file in place afterwards.
  if (e.Test()) heldError_.MergeFrom(e);
  return base_.get();
}

FileSys* ClientMerge3::ResultFile() {
  Error e;
  HeldToDisk(result_.get(), &resultHeld_, &e);
  if (e.Test()) heldError_.MergeFrom(e);
  return result_.get();
}

// --- Operations

void ClientMerge3::SetNames(const StrPtr* base, const StrPtr* their, const StrPtr* your) {
  ClientMerge::SetNames(base, their, your);
  const StrPtr none;
  const StrPtr& b = base ? *base : none;
  const StrPtr& t = their ? *their : none;
  const StrPtr& y = your ? *your : none;
  markers_[kMarkOriginal].Set(">>>> ORIGINAL ");
  markers_[kMarkOriginal].Append(b);
  markers_[kMarkTheirs].Set("==== THEIRS ");
  markers_[kMarkTheirs].Append(t);
  markers_[kMarkYours].Set("==== YOURS ");
  markers_[kMarkYours].Append(y);
  markers_[kMarkBoth].Set("==== BOTH ");
  // With theirs named "a#2" and yours "a#3" this line reads "==== BOTH a#2 a#3". ResultHoldsMarker
  // looks for exactly these texts, so they must not change between Write and that search.
  markers_[kMarkBoth].Append(t);
  markers_[kMarkBoth].Append(" ");
  markers_[kMarkBoth].Append(y);
  markers_[kMarkEnd].Set("<<<<");
  namesSet_ = true;
}

void ClientMerge3::SetDiffFlags(const StrPtr* flags) {
  if (flags)
    diffFlags_.Set(*flags);
  else
    diffFlags_.Clear();
}

void ClientMerge3::SetTheirTime(const StrPtr* time) {
  if (time) theirs_->modTime_ = time->ToInt64();
}

void ClientMerge3::Open(const StrPtr* path, Error* e, CharSetCvt* cvt, int charset) {
  // Without this the markers would be empty lines when no names were given; with it they keep
  // their fixed text and lack only the names.
  if (!namesSet_) SetNames(nullptr, nullptr, nullptr);
  yours_->SetPath(*path);
  Charset(yours_.get(), charset);
  Charset(base_.get(), charset);
  Charset(theirs_.get(), charset);
  Charset(result_.get(), charset);
  base_->SetTempNameBeside(path->Text());
  theirs_->SetTempNameBeside(path->Text());
  result_->SetTempNameBeside(path->Text());
  baseHeld_ = Held();
  resultHeld_ = Held();
  baseHeld_.open = true;
  result_->perms_ = PERM_RW;
  theirs_->Open(FOM_WRITE, e);
  if (e->Test()) return;
  resultHeld_.open = true;
  if (cvt) {
    // The base borrows the caller's converter and may first use it when its held text goes to
    // disk, so cvt has to live until then. Theirs and result get copies of their own, since each
    // file receives a different run of pieces.
    baseHeld_.cvt = cvt;
    theirsCvt_.reset(cvt->Copy());
    resultCvt_.reset(cvt->Copy());
    theirs_->SetTranslator(theirsCvt_.get());
    resultHeld_.cvt = resultCvt_.get();
  }
  yoursChunks_ = theirsChunks_ = conflictChunks_ = bothChunks_ = 0;
  previous_ = 0;
  markersWritten_ = 0;
  endsWithoutNewline_ = false;
}

void ClientMerge3::Write(const StrPtr* data, const StrPtr* bits, Error* e) {
  const int selector = bits ? static_cast<int>(bits->ToInt64()) : 0;
  // Pieces in a row with the same selector are one chunk: 15, 10, 10, 15 adds 1 to theirsChunks_,
  // not 2.
  if (previous_ != 0 && previous_ != selector) {
    Marker marker = kMarkOriginal;
    switch (selector) {
      case 10:
        marker = kMarkTheirs;
        ++theirsChunks_;
        break;
      case 12:
        marker = kMarkYours;
        ++yoursChunks_;
        break;
      case 14:
        marker = kMarkBoth;
        ++bothChunks_;
        break;
      case 15:
        marker = kMarkEnd;
        break;
      // A conflict is counted here, once, and keeps the initial kMarkOriginal; 26 and 28 only
      // choose the marker for their part.
      case 17:
        ++conflictChunks_;
        break;
      case 26:
        marker = kMarkTheirs;
        break;
      case 28:
        marker = kMarkYours;
        break;
      default:
        break;
    }
    // Without showAll_, marker lines are written only for selectors with kSelConflict and for the
    // 15 that follows one, which ends the conflict with "<<<<".
    if (showAll_ || (selector & kSelConflict) || (selector == 15 && (previous_ & kSelConflict))) {
      // A marker has to start its own line; joined to unfinished text it would not be found by
      // ResultHoldsMarker.
      if (endsWithoutNewline_) HeldWrite(result_.get(), &resultHeld_, "\n", 1, e);
      const StrBuf& line = markers_[marker];
      HeldWrite(result_.get(), &resultHeld_, line.Text(), static_cast<int>(line.Length()), e);
      HeldWrite(result_.get(), &resultHeld_, "\n", 1, e);
      ++markersWritten_;
      endsWithoutNewline_ = false;
      if (e->Test()) return;
    }
  }
  previous_ = selector;
  // Tested after the transition above, so an empty piece still counts its chunk and writes its
  // marker.
  if (data->Length() == 0) return;
  const int n = static_cast<int>(data->Length());
  if (selector & kSelBase) HeldWrite(base_.get(), &baseHeld_, data->Text(), n, e);
  if (selector & kSelTheirs) {
    theirs_->Write(data->Text(), n, e);
    theirsMd5_.Update(*data);
  }
  // Yours is not written here, but its digest is built from the pieces that belong to it.
  if (selector & kSelYours) yoursMd5_.Update(*data);
  bool toResult = false;
  if (selector & kSelResult) {
    mergedMd5_.Update(*data);
    toResult = true;
  } else {
    // Text let through here reaches the result without entering mergedMd5_, so that digest then no
    // longer describes the file.
    toResult = showAll_ || selector == 17;
  }
  if (toResult) {
    HeldWrite(result_.get(), &resultHeld_, data->Text(), n, e);
    // What the result ends with, not what any piece ended with: a piece that never reached the
    // result must not add a blank line before the next marker.
    endsWithoutNewline_ = (*data)[data->Length() - 1] != '\n';
  }
}

void ClientMerge3::Close(Error* e) {
  HeldClose(base_.get(), &baseHeld_, e);
  theirs_->Close(e);
  HeldClose(result_.get(), &resultHeld_, e);
  // Digests are final from here on; EditedResultStatus compares the result with them, so it is
  // meaningful only after Close.
  yoursMd5_.Final(&yoursDigest_);
  theirsMd5_.Final(&theirsDigest_);
  mergedMd5_.Final(&mergedDigest_);
}

const StrPtr* ClientMerge3::MergedDigest() {
  // With markers or conflicts the result file holds more than the merged text, so no digest is
  // offered for it.
  if (markersWritten_ > 0 || conflictChunks_ > 0) return nullptr;
  return &mergedDigest_;
}

MergeStatus ClientMerge3::AutoChoice(int mode) {
  Error msg;
  msg.Set(MsgClientUser::DiffChunks)
      .AddIntArg(YoursChunks())
      .AddIntArg(TheirsChunks())
      .AddIntArg(BothChunks())
      .AddIntArg(ConflictChunks());
  ui_->Message(&msg);
  if (showAll_ && mode == kMergeForce) return kMergeAcceptEdited;
  // Conflicts are tested first, because the chunk counts below say nothing about them. Without
  // any: yours 0 and theirs 3 accepts theirs, yours 2 and theirs 0 accepts yours, and 2 and 3
  // without markers accepts the merged text, or skips in kMergeSafe mode.
  if (conflictChunks_) return mode == kMergeForce ? kMergeAcceptEdited : kMergeSkip;
  if (!yoursChunks_) return kMergeAcceptTheirs;
  if (!theirsChunks_) return kMergeAcceptYours;
  if (markersWritten_) return mode == kMergeForce ? kMergeAcceptEdited : kMergeSkip;
  return mode == kMergeSafe ? kMergeSkip : kMergeAcceptMerged;
}

MergeStatus ClientMerge32::AutoChoice(int mode) {
  Error msg;
  msg.Set(MsgClientUser::DiffChunksNoBase).AddIntArg(TheirsChunks());
  ui_->Message(&msg);
  if (showAll_ && mode == kMergeForce) return kMergeAcceptEdited;
  if (!theirsChunks_) return kMergeAcceptTheirs;
  return mode == kMergeForce ? kMergeAcceptTheirs : kMergeSkip;
}

std::unique_ptr<FileSys> ClientMerge3::ResultReader(std::unique_ptr<CharSetCvt>* cvt) {
  Error e;
  HeldToDisk(result_.get(), &resultHeld_, &e);
  if (e.Test()) {
    heldError_.MergeFrom(e);
    return nullptr;
  }
  // A second file object reads the result by path, leaving the state of result_ untouched for
  // Select.
  std::unique_ptr<FileSys> reader(ui_->File(result_->type_));
  if (!reader) return nullptr;
  reader->contentCharset_ = result_->contentCharset_;
  reader->SetPath(*result_->Path());
  // The result was written from UTF-8 into the content character set; read back, it must come
  // out as the UTF-8 the digests were taken of.
  if (resultCvt_) cvt->reset(resultCvt_->MakeReverse());
  return reader;
}

MergeStatus ClientMerge3::EditedResultStatus() {
  // Declared before the reader so that it is destroyed after it, as the reader is given a plain
  // pointer to this converter.
  std::unique_ptr<CharSetCvt> cvt;
  std::unique_ptr<FileSys> reader = ResultReader(&cvt);
  if (!reader) return kMergeAcceptEdited;
  StrBuf now;
  // A result that cannot be read is taken as edited: no digest of ours is claimed for it.
  Error e;
  reader->Open(FOM_READ, &e);
  if (e.Test()) return kMergeAcceptEdited;
  reader->SetTranslator(cvt.get());
  MD5 md5;
  char buf[8192];
  for (;;) {
    const int n = reader->Read(buf, sizeof buf, &e);
    if (n <= 0 || e.Test()) break;
    md5.UpdateBytes(buf, static_cast<size_t>(n));
  }
  Error closeError;  // a file only read from: its close loses nothing
  reader->Close(&closeError);
  if (e.Test()) return kMergeAcceptEdited;
  md5.Final(&now);
  // The order decides when digests coincide: a merged text equal to theirs is reported as theirs,
  // not as merged.
  if (now == theirsDigest_) return kMergeAcceptTheirs;
  if (now == yoursDigest_) return kMergeAcceptYours;
  if (now == mergedDigest_) return kMergeAcceptMerged;
  return kMergeAcceptEdited;
}

bool ClientMerge3::ResultHoldsMarker() {
  std::unique_ptr<CharSetCvt> cvt;
  std::unique_ptr<FileSys> reader = ResultReader(&cvt);
  // A result that cannot be read is not known to be free of markers: the accept is confirmed.
  if (!reader) return true;
  Error e;
  reader->Open(FOM_READ, &e);
  if (e.Test()) return true;
  reader->SetTranslator(cvt.get());
  bool found = false;
  StrBuf line;
  while (!found && reader->ReadLine(&line, &e) != 0 && !e.Test()) {
    if (line.Length() == 0) continue;
    const char c = line.Text()[0];
    // Each marker starts with one of these three characters, so other lines skip the full
    // comparisons.
    if (c != '<' && c != '>' && c != '=') continue;
    for (const StrBuf& marker : markers_) {
      if (line == marker) {
        found = true;
        break;
      }
    }
  }
  Error closeError;  // as in EditedResultStatus
  reader->Close(&closeError);
  // A read error counts as a marker found, since the rest of the file was not seen.
  return found || e.Test();
}

int ClientMerge3::ResultHasNoMarkers() {
  // When this merge wrote no marker the file is not read at all, so a similar line from the user's
  // own text does not matter here.
  if (markersWritten_ == 0) return 1;
  return ResultHoldsMarker() ? 0 : 1;
}

void ClientMerge3::Select(MergeStatus status, Error* e) {
  std::unique_ptr<FileSys>* chosen = nullptr;
  if (status == kMergeAcceptMerged || status == kMergeAcceptEdited)
    chosen = &result_;
  else if (status == kMergeAcceptTheirs)
    chosen = &theirs_;
  // Accepting yours or skipping moves nothing: yours is already in place.
  if (!chosen) return;
  if (heldError_.Test()) {
    // What the resolver looked at was cut short: nothing it chose is put in place.
    e->MergeFrom(heldError_);
    return;
  }
  if (chosen == &result_) {
    // The result may still be only in memory, and the rename below needs a file on disk.
    HeldToDisk(result_.get(), &resultHeld_, e);
    if (e->Test()) return;
  }
  FileSys* f = chosen->get();
  if (chosen == &theirs_) {
    f->Chmod(PERM_RW, e);
    if (e->Test()) return;
  }
  f->Rename(yours_.get(), e);
  if (e->Test()) return;
  // Cleared only after the rename: on failure the temporary keeps its delete mark, and on success
  // the file in place must not be deleted with its object.
  f->ClearDeleteOnClose();
  f->SetPath(*yours_->Path());
  // The file put in place is yours now; its old object would only name a path that has gone.
  std::unique_ptr<FileSys> old = std::move(yours_);
  // The two objects trade places instead of one being dropped, so yours_ and the chosen member
  // both stay non-null and name the file in place.
  yours_ = std::move(*chosen);
  old->SetPath(*yours_->Path());
  *chosen = std::move(old);
}

void ClientMerge3::ChmodResult(const char* perms, Error* e) {
  yours_->ChmodOrCopy(FileSys::PermsIsRw(perms) ? PERM_RW : PERM_RO, e);
}
