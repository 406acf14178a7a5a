// The file services that write a file into the workspace: open, write and close, each one handler
// for the plain, diff and match variants, and the operations every file service shares (making
// the file object for a received path, the permitted-path check). A plain file the workers may
// finish goes on from its close by the deferred route of files_deferred.cc.
//
// Safety rules these handlers keep: an existing workspace file is never written in place (a
// temporary file beside it takes the content and replaces it by a rename only on a close with
// "commit"); a new file stays marked delete-on-close until that close, so a file the server never
// confirms, one that failed, or one never closed disappears when its ClientFile is deleted; a
// received digest that does not match keeps the file from being installed. With a client path set,
// a path is also refused when a link on its way leads out of it (the server may have made that
// link itself, earlier in the same command), and no special file (a FIFO, a socket, a device) is
// ever written or read: opening one can wait for ever.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/fileworkers.h"
#include "client/services/clientfile.h"
#include "client/services/files_internal.h"
#include "client/services/servicetable.h"
#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiounicode.h"
#include "files/filesys.h"
#include "files/helddirs.h"
#include "files/pathsys.h"
#include "files/permittedpaths.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclientfiles.h"
#include "support/messages/msghandle.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/threadflags.h"
#include "support/tunables.h"

using services::internal::CloseFileObject;
using services::internal::Created;
using services::internal::CreateInDir;
using services::internal::CreatesThroughBinaryOpen;
using services::internal::InstallFile;
using services::internal::MakeClosingFile;
using services::internal::MakeZeroSyncTime;
using services::internal::StartDigest;
using services::internal::VerifyDigest;
using services::internal::WritePiece;

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

bool IsTextLike(uint32_t kind) {
  return kind == TYPE_TEXT || kind == TYPE_UNICODE || kind == TYPE_UTF16 || kind == TYPE_UTF8;
}

// Whether the accumulator hashes the bytes as they arrive rather than as the file object writes
// them: text without compression (whose bytes on disk differ by line ending and character set),
// the two-fork pair and a plain resource file.
bool HashedAsReceived(uint32_t type) {
  const uint32_t kind = type & kTypeKindMask;
  if (IsTextLike(kind) && (type & kTypeCompressMask) == 0) return true;
  if (type & TYPE_M_APPLE) return true;
  return type == TYPE_RESOURCE;
}

// Progress values are ints; sizes are 64-bit.
int ClampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// The ClientFile under the handle, or null with the reason in e.
ClientFile* GetClientFile(Client* client, const StrPtr& handle, Error* e) {
  LastChance* object = client->Handles()->Get(handle, e);
  if (!object) return nullptr;
  auto* file = dynamic_cast<ClientFile*>(object);
  // Another service's object under this name is no file of ours.
  if (!file) e->Set(MsgHandle::NoSuch).AddArg(handle);
  return file;
}

bool IsFunc(const StrPtr* func, const char* name) { return func && *func == StrPtr(name); }

// A failure of a file object that stands in for a workspace file (a temporary file beside the
// target, or the diff and match variants' temporary file) names only the temporary file: the
// workspace file it was for is added.
void NameWorkspaceFile(const ClientFile* cf, Error* e) {
  if (!e->Test()) return;
  if (cf->target)
    e->Set(MsgClientFiles::CantReceiveFile).AddArg(*cf->target->Path());
  else if (cf->compareMode)
    e->Set(MsgClientFiles::CantReceiveFile).AddArg(cf->clientPath);
}

// After a create below a held directory found the directory gone from its path: lets go of it,
// and checks the path again as the open did, since what is at the path now is not what the open
// looked at. False (e says why) when the path is no longer permitted.
bool LetGoOfGoneDir(Client* client, FileSys* f, Error* e) {
  const char* text = f->Path()->Text();
  if (const size_t dirLength = HeldDirs::DirLength(text))
    client->HeldDirectories()->Forget(text, dirLength);
  return client->CheckFilePermitted(f, e, 0) != 0;
}

// CreateInDir below the held directory of the file's directory, when there is one. A directory gone
// from its path leaves the file to the whole route (kNotTaken), or fails it (kFailed, e says why)
// when its path is no longer permitted.
Created CreateInHeldDir(Client* client, FileSys* f, Error* e) {
  FileIOBinary* binary = CreatesThroughBinaryOpen(f);
  if (!binary) return Created::kNotTaken;
  const char* text = f->Path()->Text();
  const size_t dirLength = HeldDirs::DirLength(text);
  if (!dirLength) return Created::kNotTaken;
  int err = 0;
  const std::shared_ptr<const HeldDir> dir =
      client->HeldDirectories()->Share(text, dirLength, &err);
  if (!dir) return Created::kNotTaken;
  const Created created = CreateInDir(binary, *dir, e);
  if (created == Created::kDirGone)
    return LetGoOfGoneDir(client, f, e) ? Created::kNotTaken : Created::kFailed;
  return created;
}

// Puts the exclusive create of a file held for a worker off to that worker: the file keeps a share
// of its directory's held descriptor, so the create goes where it would have gone now whatever the
// receiving thread lets go of meanwhile. kNotTaken when the directory cannot be held.
Created CreateLater(Client* client, ClientFile* cf, bool noclobber) {
  const char* text = cf->file->Path()->Text();
  const size_t dirLength = HeldDirs::DirLength(text);
  if (!dirLength) return Created::kNotTaken;
  int err = 0;
  cf->createIn = client->HeldDirectories()->Share(text, dirLength, &err);
  if (!cf->createIn) return Created::kNotTaken;
  cf->noclobber = noclobber;
  return Created::kLater;
}

void SetWriteAttributes(FileSys* f, const StrPtr* perms, const StrPtr* time,
                        const StrPtr* fileSize) {
  f->perms_ = perms && FileSys::PermsIsRw(StrBuf(*perms).Text()) ? PERM_RW : PERM_RO;
  if (time) f->modTime_ = time->ToInt64();
  if (fileSize) f->sizeHint_ = fileSize->ToInt64();
}

// --- The route that looks first
//
// For a file the exclusive create below a held directory did not make (or could not try): a look
// at what the path reaches decides. Something special there is refused; the modified-file guard
// (when the server gave a digest type) and noclobber are kept; a file or a link there is replaced
// through a temporary file beside it, and missing directories are made (noted in madeDirs). The
// write attributes already set on the file object carry over to whatever object takes the
// content. With settleFirst (an open in its turn, not a queued file finished in its own), the
// queued file work is finished before a link is made or replaced. False when the file failed with
// nothing to tell (no temporary object could be made); otherwise e says whether the open may go
// on. Receiving thread only.
bool PrepareByLook(Client* client, ClientFile* cf, const StrPtr& path, const StrPtr* digestType,
                   bool existed, const StrPtr* digest, bool noclobber, bool settleFirst,
                   StrArray* madeDirs, Error* e) {
  FileSys* f = cf->file.get();
  ClientUser* ui = client->CurrentUser();
  const int perms = f->perms_;
  const int64_t modTime = f->modTime_;
  const int64_t sizeHint = f->sizeHint_;
  // Bits of what the path reaches; a link at the path is followed for them.
  int st = f->Stat();
  const bool linkObject = (f->type_ & kTypeKindMask) == TYPE_SYMLINK;
  // A file queued for a worker is finished by its path, which may lead through this link by a
  // route its text does not show (another link on the way): it goes first. Then the look again,
  // for what it may have done at this path.
  FileWorkers* workers = settleFirst ? client->Workers() : nullptr;
  if (workers && workers->Pending() && (linkObject || (st & STAT_SYMLINK))) {
    client->SettleFiles(true);
    st = f->Stat();
  }
  // Opening a FIFO waits for its other end, and nothing a FIFO, socket or device takes is kept
  // as the file's content: such a thing is neither replaced nor written.
  if ((st & STAT_EXISTS) && (st & STAT_SPECIAL) && !(st & (STAT_DIR | STAT_SYMLINK)))
    e->Set(MsgClientFiles::NotRegularFile).AddArg(path);
  // Except for a link object (whose digest is its target text), the digest reads through a link
  // at the path: where it leads must be as permitted as the path, or the answer would tell the
  // server whether its guess about a file elsewhere was right.
  if (!e->Test() && digestType && existed &&
      (linkObject || client->CheckFilePermitted(f, e, 0, true))) {
    // A link to something that is not a regular file names no content the digest could match,
    // and reading it could wait for ever.
    const bool readable = linkObject || !(st & STAT_SPECIAL);
    StrBuf have;
    Error digestError;
    if (readable) f->Digest(DigestKindFromName(*digestType), &have, &digestError);
    // Without a digest to compare with, a file that exists cannot be shown to be unmodified.
    if (!readable || digestError.Test() || !digest || !(have == *digest)) {
      e->Set(MsgClientFiles::ModifiedFile).AddArg("update").AddArg(path);
    }
  }
  if (!e->Test()) {
    if (noclobber && (st & STAT_WRITABLE) && !(st & STAT_SYMLINK))
      e->Set(MsgClientFiles::ClobberWritable).AddArg(path);
  }
  if (!e->Test() && (linkObject || (st & STAT_SYMLINK))) {
    // Directories held open may have been reached through the link this replaces.
    cf->changesLinks = true;
    client->HeldDirectories()->Clear();
  }
  if (!e->Test()) {
    if ((st & (STAT_EXISTS | STAT_SYMLINK)) && !(st & STAT_SPECIAL)) {
      // An existing regular file is never written in place.
      std::unique_ptr<FileSys> temp(ui->File(f->type_));
      if (!temp) {
        cf->MarkFailed();
        return false;
      }
      temp->SetTempNameBeside(f->Path()->Text());
      temp->SetDeleteOnClose();
      cf->target = std::move(cf->file);
      cf->file = std::move(temp);
      f = cf->file.get();
    } else if (st & STAT_SYMLINK) {
      f->Unlink(e);
      if (!e->Test()) f->SetDeleteOnClose();
    } else if (!(st & STAT_EXISTS)) {
      f->MakeParentDirsNoting(*f->Path(), madeDirs, e);
      if (e->Test()) {
        e->Clear();
        e->Set(MsgClientFiles::CantMakeDirectory).AddArg(path);
      } else {
        f->SetDeleteOnClose();
      }
    } else {
      // A directory: the open below fails on it.
      f->ChmodOrCopy(PERM_RW, e);
      e->Clear();
    }
  }
  if (!e->Test()) {
    f->perms_ = perms;
    f->modTime_ = modTime;
    f->sizeHint_ = sizeHint;
  }
  return true;
}

// --- Holding a file for the workers

// Whether a file queued for a worker is at the place of one of the directories of path: its create
// may still be to come, and nothing may look below it or make a directory there before it.
bool QueuedAncestor(const FileWorkers& workers, const StrPtr& path) {
  if (workers.paths.empty()) return false;
  const std::string_view text(path.Text(), path.Length());
  for (size_t at = text.find('/', 1); at != std::string_view::npos; at = text.find('/', at + 1))
    if (workers.paths.count(text.substr(0, at))) return true;
  return false;
}

// A held file's content is kept for its worker up to this many bytes; from there on the file is
// written here as it arrives.
constexpr uint32_t kHeldLimit = 1 << 20;

// Whether a file just opened may be held for a worker: plain content into one of this library's
// file objects (whose state is all its own), no link, no progress, no character-set translator.
bool MayHold(ClientFile* cf, bool compare, const CharSetCvt* translator) {
  FileSys* f = cf->file.get();
  if (compare || cf->changesLinks || cf->progress || translator) return false;
  if ((f->type_ & kTypeKindMask) == TYPE_SYMLINK) return false;
  if (!CreatesThroughBinaryOpen(f)) return false;
  return !cf->target || CreatesThroughBinaryOpen(cf->target.get());
}

}  // namespace

namespace services::internal {

// --- Creating a file below a held directory

FileIOBinary* CreatesThroughBinaryOpen(FileSys* f) {
  const std::type_info& t = typeid(*f);
  if (t == typeid(FileIOBinary) || t == typeid(FileIOResource) || t == typeid(FileIOCompress) ||
      t == typeid(FileIOBuffer) || t == typeid(FileIOUnicode) || t == typeid(FileIOUTF16) ||
      t == typeid(FileIOUTF8))
    return dynamic_cast<FileIOBinary*>(f);
  return nullptr;
}

Created CreateInDir(FileIOBinary* binary, const HeldDir& dir, Error* e) {
  if (!dir.AtItsPath()) return Created::kDirGone;
  binary->SetDeleteOnClose();
  binary->CreateNextOpenIn(dir.Descriptor());
  // A refusal without a descriptor is not the file's: the whole route creates it the usual way.
  Error open;
  binary->Open(FOM_WRITE, &open);
  if (!open.Test()) return Created::kOpen;
  if (binary->Handle()) {
    e->MergeFrom(open);
    return Created::kFailed;
  }
  binary->ClearDeleteOnClose();
  // Removed since the look at its path: no new names.
  return binary->LastOpenError() == ENOENT ? Created::kDirGone : Created::kNotTaken;
}

// --- Steps shared by the receiving thread and the workers

void StartDigest(ClientFile* cf) {
  if (!cf->expectedDigest.Length() || cf->digest) return;
  cf->digest.reset(new MD5);
  if (!HashedAsReceived(cf->file->type_)) cf->file->AttachDigest(cf->digest.get());
}

void WritePiece(ClientFile* cf, const StrPtr& data, Error* e) {
  FileSys* f = cf->file.get();
  if (cf->expectedDigest.Length() && cf->digest && HashedAsReceived(f->type_))
    cf->digest->Update(data);
  f->Write(data.Text(), static_cast<int>(data.Length()), e);
  NameWorkspaceFile(cf, e);
}

int64_t CloseFileObject(ClientFile* cf, bool closeIt, Error* e) {
  FileSys* f = cf->file.get();
  // The close also cuts what a size hint made ahead: the file holds what was written, and the
  // digest is of exactly that.
  if (closeIt) {
    f->Close(e);
    NameWorkspaceFile(cf, e);
  }
  return f->modTime_ != 0 ? f->modTime_ : f->StatModeTime();
}

void VerifyDigest(ClientFile* cf, bool commit, Error* e) {
  if (e->Test() || !commit || cf->Failed() || !cf->expectedDigest.Length() || !cf->digest) return;
  StrBuf got;
  cf->digest->Final(&got);
  if (!(got == cf->expectedDigest))
    e->Set(MsgClientFiles::CorruptedTransfer)
        .AddArg(*cf->file->Path())
        .AddArg(got)
        .AddArg(cf->expectedDigest);
}

void InstallFile(ClientFile* cf, Error* e) {
  FileSys* f = cf->file.get();
  bool renamed = true;
  if (cf->target) {
    f->Rename(cf->target.get(), e);
    renamed = !e->Test();
  }
  if (renamed) f->ClearDeleteOnClose();
}

// --- The open of a file whose create was put off

bool OpenPutOff(Client* client, ClientFile* cf, bool dirGone, Error* e) {
  const std::shared_ptr<const HeldDir> dir = std::move(cf->createIn);
  FileSys* f = cf->file.get();
  FileIOBinary* binary = CreatesThroughBinaryOpen(f);
  Created created = Created::kNotTaken;
  if (dir && binary) created = CreateInDir(binary, *dir, e);
  if (created == Created::kOpen) {
    StartDigest(cf);
    return true;
  }
  if (created == Created::kFailed) {
    cf->MarkFailed();
    return false;
  }
  if ((dirGone || created == Created::kDirGone) && !LetGoOfGoneDir(client, f, e)) {
    cf->MarkFailed();
    return false;
  }
  StrArray madeDirs;
  if (!PrepareByLook(client, cf, *f->Path(), nullptr, false, nullptr, cf->noclobber, false,
                     &madeDirs, e))
    return false;
  f = cf->file.get();
  if (!e->Test()) f->Open(FOM_WRITE, e);
  if (!e->Test()) {
    StartDigest(cf);
    return true;
  }
  cf->MarkFailed();
  FileSys::RemoveMadeDirs(madeDirs);
  return false;
}

}  // namespace services::internal

// --- Shared operations

int Client::CheckFilePermitted(FileSys* file, Error* e, int skipPermitted, bool throughFinalLink) {
  const StrPtr& path = *file->Path();
  if (IsSystemIgnored(path)) {
    e->Set(MsgClientFiles::ProtectedFile).AddArg(path);
    return 0;
  }
  if (!skipPermitted) {
    const StrPtr& clientPath = GetClientPath();
    const StrPtr& tempDir = GetTempDir();
    bool inside = file->InsidePermittedPaths(clientPath, enviro_) ||
                  file->InsidePermittedPaths(tempDir, enviro_);
    // The text alone says nothing about a link on the way, and the operation goes where the links
    // lead.
    if (inside && clientPath.Length()) {
      StrBuf both(clientPath);
      both.AppendChar(';');
      both.Append(tempDir);
      inside = ResolvesInsidePermittedPaths(file, both, throughFinalLink, enviro_);
    }
    if (!inside) {
      e->Set(MsgClientFiles::NotPermittedPath).AddArg(path).AddArg(clientPath);
      return 0;
    }
  }
  return 1;
}

FileSys* Client::MakeClientFile(const StrPtr& path, uint32_t type, const StrPtr* utf8bom,
                                Error* e) {
  std::unique_ptr<FileSys> f(CurrentUser()->File(type));
  // A type this build has no file object for is not written in another form: the handle fails and
  // the server hears "decline".
  if (!f) return nullptr;
  f->contentCharset_ = ContentCharset();
  f->SetPathChecked(path, e);
  if (e->Test()) {
    SettleFiles(true);
    ReportHandlerError(e);
    return nullptr;
  }
  if (!CheckFilePermitted(f.get(), e, 0)) {
    SettleFiles(true);
    ReportHandlerError(e);
    return nullptr;
  }
  if ((type & kTypeKindMask) == TYPE_UTF8 && utf8bom && utf8bom->IsDecimalNumber(false))
    f->contentCharset_ = utf8bom->ToInt64() != 0 ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8;
  return f.release();
}

// --- client-OpenFile, client-OpenDiff, client-OpenMatch

void ClientOpenFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->CountReceivedFile();
  const int nullSync = TunableTable::Value(kTuneFilesysClientNullsync);
  SetThreadNullSync(nullSync);
  if (nullSync) return;

  client->ResetTranslatedDicts();
  StrDict* names = client->TranslatedFileNames();
  const StrPtr* path = names->FindRequired("path", e);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* time = client->Find("time");
  const StrPtr* noclobber = client->Find("noclobber");
  const StrPtr* fileSize = client->Find("fileSize");
  const StrPtr* serverSize = client->Find("serverSize");
  const StrPtr* perms = client->Find("perms");
  const StrPtr* func = client->FindRequired("func", e);
  const StrPtr* diffFlags = client->Find("diffFlags");
  const StrPtr* digest = client->Find("digest");
  const StrPtr* digestType = client->Find("digestType");
  if (noclobber && *noclobber == StrPtr("false")) noclobber = nullptr;

  // Anything but the next plain file under the name of those queued, at another path, waits for
  // them; a file still held is written here from now on.
  FileWorkers* workers = client->Workers();
  if (workers && (workers->Pending() || client->HeldFile())) {
    if (e->Test() || client->HeldFile() || !IsFunc(func, "client-OpenFile") ||
        *handle == StrPtr("sync") || !(workers->handle == *handle) ||
        workers->paths.count(std::string_view(path->Text(), path->Length())) ||
        QueuedAncestor(*workers, *path))
      client->SettleFiles(true);
  }
  if (workers && workers->Pending())
    workers->Add(MakeZeroSyncTime(client), false, 0);
  else
    client->SetSyncTime(0);

  if (e->Test()) {
    if (e->IsFatal() || !handle) return;
    auto* failed = new ClientFile(nullptr);
    failed->MarkFailed();
    if (!client->Handles()->Install(*handle, failed, nullptr)) delete failed;
    client->ReportHandlerError(e);
    return;
  }

  // Whether the file exists before anything is done to it: the modified-file guard compares only
  // a file that is there.
  bool existed = false;
  if (digestType) existed = FileSys::PathExists(StrBuf(*path).Text());

  // The path again: the views may have served other values since.
  path = names->FindRequired("path", e);
  const StrPtr* typeCode = client->Find("type");
  const StrPtr* utf8bom = client->Find("utf8bom");
  // Ignored below level 54; from 54 on no file object is made and the handle declines the file.
  Error typeError;
  const uint32_t type = ParseFileType(typeCode, &typeError);
  FileSys* made = nullptr;
  if (!typeError.Test() || client->ServerLevel() < 54)
    made = client->MakeClientFile(*path, type, utf8bom, e);

  auto* cf = new ClientFile(made);
  if (!made || e->Test()) {
    cf->MarkFailed();
    e->Clear();
  }
  if (!client->Handles()->Install(*handle, cf, e)) {
    delete cf;
    return;
  }
  if (cf->Failed()) return;
  if (*handle == StrPtr("sync")) client->Handles()->AnyErrors(*handle);

  FileSys* f = cf->file.get();
  ClientUser* ui = client->CurrentUser();
  // The directories this open makes, taken away again when it fails.
  StrArray madeDirs;
  Created created = Created::kNotTaken;
  const bool compare = IsFunc(func, "client-OpenDiff") || IsFunc(func, "client-OpenMatch");
  ConverterCache* converters = client->Converters();
  CharSetCvt* translator =
      converters ? converters->Get(CharSetApi::UTF_8, client->ContentCharset()) : nullptr;
  // Whether a worker may finish the file, asked before anything is done to it (Admit counts it);
  // the route below may still take that away.
  const bool admitted = workers && MayHold(cf, compare, translator) && workers->Admit();
  if (compare) {
    cf->compareMode = 1;
    f->SetDeleteOnClose();
    cf->clientPath.Set(*path);
    if (diffFlags) cf->diffFlags.Set(*diffFlags);
    f->SetGlobalTempName();
    if (IsFunc(func, "client-OpenMatch")) client->SetMatchCandidates(cf, e);
  } else {
    SetWriteAttributes(f, perms, time, fileSize);
    // Nothing needs a look at the path first (the modified-file guard, progress): the worker
    // makes the file.
    if (admitted && !digestType && !serverSize)
      created = CreateLater(client, cf, noclobber != nullptr);
    if (created == Created::kNotTaken) created = CreateInHeldDir(client, f, e);
  }
  if (!compare && created == Created::kNotTaken &&
      !PrepareByLook(client, cf, *path, digestType, existed, digest, noclobber != nullptr, true,
                     &madeDirs, e))
    return;
  f = cf->file.get();
  if (!compare && !e->Test() && serverSize) {
    const int64_t size = serverSize->ToInt64();
    client->SettleFiles(true);
    if (ClientProgress* p = ui->CreateSizedProgress(2, size)) {
      cf->progress.reset(new ClientProgressReport(p));
      cf->progress->SetDescription(*path);
      cf->progress->SetUnits(3);
      cf->progress->SetTotal(ClampToInt(size / 1024));
    }
  }

  if (!e->Test()) {
    if (created == Created::kNotTaken) f->Open(FOM_WRITE, e);
    cf->linkText.Clear();
  }
  const uint32_t kind = f->type_ & kTypeKindMask;
  if (!e->Test() && !digestType && digest && TunableTable::Value(kTuneLbrVerifyOut) != 0 &&
      kind != TYPE_SYMLINK) {
    cf->expectedDigest.Set(*digest);
    if (created != Created::kLater) StartDigest(cf);
  }
  if (!e->Test()) {
    f->SetTranslator(translator);
    if (admitted && MayHold(cf, compare, translator)) {
      client->SetHeldFile(cf);
      if (!workers->spare.empty()) {
        cf->keptData = std::move(workers->spare.back());
        workers->spare.pop_back();
      }
    }
  }
  if (e->Test()) {
    cf->MarkFailed();
    FileSys::RemoveMadeDirs(madeDirs);
    client->SettleFiles(true);
  }
  client->ReportHandlerError(e);
}

// --- client-WriteFile, client-WriteDiff, client-WriteMatch

void ClientWriteFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* data = client->FindRequired("data", e);
  if (data) client->AddReceivedBytes(data->Length());
  if (GetThreadNullSync() || e->Test()) return;

  ClientFile* held = client->HeldFile();
  if (held && held->Entry() && held->Entry()->object == held && held->Entry()->name == *handle &&
      IsFunc(client->Find("func"), "client-WriteFile")) {
    if (held->keptData.Length() + static_cast<uint64_t>(data->Length()) <= kHeldLimit) {
      held->keptData.AppendView(*data);
      held->keptEnds.push_back(held->keptData.Length());
      return;
    }
  }
  client->SettleFiles(true);

  ClientFile* cf = GetClientFile(client, *handle, e);
  if (!cf || cf->Failed()) return;
  FileSys* f = cf->file.get();

  WritePiece(cf, *data, e);
  if (!e->Test() && (f->type_ & kTypeKindMask) == TYPE_SYMLINK && data->Length())
    cf->linkText.Append(*data);
  if (cf->progress)
    cf->progress->Increment(static_cast<int>(data->Length() / 1024),
                            e->Test() ? ProgressReport::kFailed : ProgressReport::kRunning);
  if (e->Test()) cf->MarkFailed();
  client->ReportHandlerError(e);
}

// --- client-CloseFile, client-CloseDiff, client-CloseMatch

void ClientCloseFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  if (GetThreadNullSync()) return;
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* func = client->FindRequired("func", e);
  const StrPtr* commit = client->Find("commit");
  if (e->Test()) return;

  ClientFile* held = client->HeldFile();
  FileWorkers* workers = client->Workers();
  if (held && workers && held->Entry() && held->Entry()->object == held &&
      held->Entry()->name == *handle && IsFunc(func, "client-CloseFile")) {
    // Out of its slot, as a close leaves it; the slot still hears of a failure at the delete.
    held->Entry()->object = nullptr;
    client->SetHeldFile(nullptr);
    workers->handle.Set(*handle);
    const size_t bytes = held->keptData.Length();
    workers->Add(MakeClosingFile(client, workers, held, commit != nullptr), true, bytes);
    return;
  }
  client->SettleFiles(true);

  ClientFile* cf = GetClientFile(client, *handle, e);
  if (!cf) return;
  FileSys* f = cf->file.get();

  // A link is checked by where it points, since its target is what a later write through it would
  // reach.
  bool linkRefused = false;
  if (f && (f->type_ & kTypeKindMask) == TYPE_SYMLINK && !cf->Failed()) {
    const char* text = cf->linkText.Text();
    for (uint32_t i = 0; i < cf->linkText.Length(); ++i) {
      if (text[i] == '\n') {
        cf->linkText.SetLength(i);
        cf->linkText.Text()[i] = '\0';
        break;
      }
    }
    std::unique_ptr<PathSys> link = PathSys::MakeOwned();
    link->JoinLocal(client->GetCwd(), *f->Path());
    link->StepToParent(nullptr);
    std::unique_ptr<PathSys> where = PathSys::MakeOwned();
    where->JoinLocal(*link, cf->linkText);
    std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
    probe->SetPath(*where);
    const int skip = !(TunableTable::Value(kTuneFilesysRestrictsymlinks) != 0 &&
                       client->GetClientPath().Length() != 0);
    linkRefused = !client->CheckFilePermitted(probe.get(), e, skip, true);
  }

  if (f) {
    // A refused link is never made: its object is deleted unclosed, which makes nothing.
    client->SetSyncTime(CloseFileObject(cf, !linkRefused, e));
    VerifyDigest(cf, commit != nullptr, e);
  }

  if (f && !e->Test() && !cf->Failed()) {
    if (cf->compareMode == 0) {
      if (commit) {
        InstallFile(cf, e);
        if (cf->changesLinks) client->HeldDirectories()->Clear();
      }
    } else if (IsFunc(func, "client-CloseMatch")) {
      client->FindBestMatch(cf, e);
      return;
    } else {
      ClientUser* ui = client->CurrentUser();
      std::unique_ptr<FileSys> workspace(ui->File(f->type_));
      if (workspace) {
        workspace->contentCharset_ = f->contentCharset_;
        workspace->SetPath(cf->clientPath);
        ui->Diff(f, workspace.get(), 0, cf->diffFlags.Text(), e);
      }
    }
  }

  if (cf->progress)
    cf->progress->Increment(
        0, !e->Test() && !cf->Failed() ? ProgressReport::kFinished : ProgressReport::kFailed);
  if (e->Test()) cf->MarkFailed();
  client->ReportHandlerError(e);
  delete cf;
}
