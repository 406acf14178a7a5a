// The services that act on one workspace file the server names: "client-DeleteFile",
// "client-ChmodFile", "client-ConvertFile", "client-CheckFile" and "client-MoveFile".
//
// Safety rules these keep: a file is removed only when its digest (when given) shows it unmodified
// and, with "noclobber", only when it is read-only; removing empty parents never climbs past the
// agent's client root or the client path and never removes the working directory; a conversion
// goes through a temporary file beside the file and replaces it only when it succeeded; a move
// never replaces a file that exists under another name (also one that differs only in letter case)
// without "force". With a client path set, every name the server gives (directories to list
// included) must lie inside it, and no digest or mode change reaches through a link to outside it.
#include <sys/stat.h>

#include <memory>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/services/altsynchandler.h"
#include "client/services/clientfile.h"
#include "client/services/inspectcommon.h"
#include "client/services/servicetable.h"
#include "files/filesys.h"
#include "files/helddirs.h"
#include "files/pathsys.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgclientfiles.h"
#include "support/messages/msgclientinspect.h"
#include "support/messages/msgsupport.h"
#include "support/strarray.h"
#include "support/transdict.h"
#include "support/tunables.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

const StrPtr* FindUnlessFalse(Client* client, const char* name) {
  const StrPtr* v = client->Find(name);
  if (v && *v == StrPtr("false")) return nullptr;
  return v;
}

// Hands a message of its own to the user's Message and counts it.
void TellUser(Client* client, Error* e) {
  client->CountError();
  client->CurrentUser()->Message(e);
  e->Clear();
}

// Whether the object's path is a link (not the file's own kind) whose target lies outside the
// permitted paths, for a reader or a mode change that would follow it. Nothing without a client
// path.
bool LinkLeadsOutside(Client* client, FileSys* f, int st) {
  if (!(st & STAT_SYMLINK) || (f->type_ & kTypeKindMask) == TYPE_SYMLINK) return false;
  if (client->GetClientPath().Length() == 0) return false;
  // Only the answer matters: callers refuse in their own words.
  Error pe;
  return !client->CheckFilePermitted(f, &pe, 0, true);
}

}  // namespace

// --- Shared operations

CharSetCvt* Client::ContentConverter(FileSys* file, int direction) {
  ConverterCache* converters = Converters();
  if (!converters) return nullptr;
  const int charset = file->contentCharset_;
  return direction == 1 ? converters->Get(charset, CharSetApi::UTF_8)
                        : converters->Get(CharSetApi::UTF_8, charset);
}

int Client::CheckServerPath(const StrPtr& path, Error* e) {
  if (GetClientPath().Length() == 0) return 1;
  std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
  probe->SetPathChecked(path, e);
  if (e->Test()) return 0;
  return CheckFilePermitted(probe.get(), e, 0, true);
}

FileSys* Client::MakeCheckFile(const StrPtr& path, uint32_t type, const StrPtr* utf8bom, Error* e) {
  return MakeClientFile(path, Find("digest") ? type : TYPE_TEXT, utf8bom, e);
}

// --- client-DeleteFile

void ClientDeleteFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* noclobber = FindUnlessFalse(client, "noclobber");
  const StrPtr* handle = client->Find("handle");
  const StrPtr* rmdir = FindUnlessFalse(client, "rmdir");
  const StrPtr* revertDir = client->TranslatedFileNames()->Find("revertmovermdir");
  const StrPtr* digest = client->Find("digest");
  const StrPtr* digestType = client->Find("digestType");
  const StrPtr* confirm = client->Find("confirm");
  const StrPtr* altSync = client->Find("altSync");
  StrBuf pathText(path ? *path : StrPtr());

  std::unique_ptr<ClientProgressReport> progress;
  if (ClientProgress* p = client->CurrentUser()->CreateSizedProgress(7, 0)) {
    progress.reset(new ClientProgressReport(p));
    progress->SetDescription(pathText);
    progress->SetUnits(2);
    progress->SetTotal(1);
  }
  client->SetSyncTime(0);

  std::unique_ptr<FileSys> f;
  if (!e->Test()) {
    f.reset(services::internal::MakeFileFromMessage(client, pathText, e));
    // A path that was refused was not deleted: the server must not hear that it was.
    if (!f) services::internal::MarkHandleFailed(client, handle);
  }
  client->ReportHandlerError(e);

  const auto refuse = [&](Error* why, bool markHandle) {
    if (markHandle) services::internal::MarkHandleFailed(client, handle);
    client->ReportHandlerError(why);
  };

  if (f) {
    const int st = f->Stat();
    const bool directory = (st & STAT_EXISTS) && (st & STAT_DIR) && !(st & STAT_SYMLINK);
    bool stop = directory;
    if (!stop && digestType) {
      StrBuf have;
      Error de;
      // A link's target outside the permitted paths is never read for its digest.
      if (!LinkLeadsOutside(client, f.get(), st))
        f->Digest(DigestKindFromName(*digestType), &have, &de);
      else
        de.Set(MsgClientFiles::NotPermittedPath).AddArg(pathText).AddArg(client->GetClientPath());
      if (de.Test() || !digest || !(have == *digest)) {
        e->Set(MsgClientFiles::ModifiedFile).AddArg("delete").AddArg(pathText);
        refuse(e, true);
        stop = true;
      }
    }
    if (!stop && noclobber && handle && (st & STAT_WRITABLE) && !(st & STAT_SYMLINK)) {
      e->Set(MsgClientFiles::ClobberWritable).AddArg(pathText);
      refuse(e, true);
      stop = true;
    }
    if (!stop && revertDir) {
      int entries = 0;
      const bool permitted = client->CheckServerPath(*revertDir, e);
      if (permitted) entries = services::internal::CountDirectoryEntries(*revertDir, e);
      if (e->Test()) {
        refuse(e, !permitted);
        stop = true;
      } else if (entries >= 2) {
        e->Set(MsgClientInspect::DirNotEmpty).AddArg(*revertDir);
        refuse(e, true);
        stop = true;
      }
    }
    if (!stop) {
      Error ue;
      f->Unlink(&ue);
      if (ue.Test() && handle) {
        const int now = (f->type_ & TYPE_M_APPLE) ? f->Stat() : st;
        if (now & (STAT_EXISTS | STAT_SYMLINK)) {
          services::internal::MarkHandleFailed(client, handle);
          e->MergeFrom(ue);
          client->ReportHandlerError(e);
          if (!(now & STAT_WRITABLE)) f->Chmod(PERM_RO, nullptr);
          stop = true;
        }
      }
    }
    if (!stop) {
      client->HeldDirectories()->Clear();
      if (rmdir || revertDir) {
        // The working directory stays, and removing stops at the agent's client root or, without
        // one, at the client path: never higher than the workspace.
        f->keepCwd_ = 1;
        f->stopDir_.Set(client->GetClientPath());
        if (altSync) {
          // Without an agent the removal stops at the client path, as without one.
          Error ae;
          ClientAltSyncHandler* agent = client->GetAltSyncHandler(&ae);
          if (agent && !ae.Test() && agent->ClientRoot().Length())
            f->stopDir_.Set(agent->ClientRoot());
        }
        // Best effort: a directory left behind holds nothing of the user's.
        Error re;
        f->RemoveEmptyParents(*f->Path(), &re);
      }
    }
    f.reset();
  }

  if (progress) {
    const bool clean = !e->Test();
    progress->SetPosition(clean ? 1 : 0,
                          clean ? ProgressReport::kFinished : ProgressReport::kFailed);
  }
  if (confirm) ClientAck(rpc, e);
}

// --- client-ChmodFile

void ClientChmodFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* perms = client->FindRequired("perms", e);
  const StrPtr* time = client->Find("time");
  const StrPtr* confirm = client->Find("confirm");
  StrBuf pathText(path ? *path : StrPtr());
  const bool rw = perms && *perms == StrPtr("rw");

  std::unique_ptr<FileSys> f;
  if (!e->Test()) f.reset(services::internal::MakeFileFromMessage(client, pathText, e));
  client->ReportHandlerError(e);

  if (f) {
    const int st = f->Stat();
    // The mode and time of a link's target are changed through it: a target outside the permitted
    // paths is not the workspace's.
    if ((st & STAT_SYMLINK) && TunableTable::Value(kTuneFilesysRestrictsymlinks) != 0 &&
        client->GetClientPath().Length() && !client->CheckFilePermitted(f.get(), e, 0, true)) {
      client->ReportHandlerError(e);
    } else {
      if (time && (st & STAT_WRITABLE)) {
        f->modTime_ = time->ToInt64();
        f->ChmodTime(e);
      }
      if (!e->Test()) f->ChmodOrCopy(rw ? PERM_RW : PERM_RO, e);
      client->ReportHandlerError(e);
    }
    f.reset();
  }
  if (confirm) ClientAck(rpc, e);
}

// --- client-ConvertFile

void ClientConvertFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* perms = client->FindRequired("perms", e);
  const StrPtr* cs1 = client->Find("charset1");
  const StrPtr* cs2 = client->Find("charset2");
  if (!cs1 || !cs2) e->Set(MsgSupport::NoParm).AddArg("charset");
  if (e->GetSeverity() >= E_WARN) return;
  const StrBuf pathText(*path);
  const StrBuf name1(*cs1), name2(*cs2);
  const int rw = FileSys::PermsIsRw(StrBuf(*perms).Text()) ? PERM_RW : PERM_RO;
  const auto translationFailed = [&] {
    e->Set(MsgClientInspect::TranslationFailed).AddArg(pathText).AddArg(name1).AddArg(name2);
    client->ReportHandlerError(e);
  };

  const int from = CharSetApi::Lookup(name1.Text());
  const int to = CharSetApi::Lookup(name2.Text());
  if (from < 0 || to < 0) return;

  std::unique_ptr<FileSys> f(services::internal::MakeFileFromMessage(client, pathText, e));
  if (!f) {
    if (e->Test()) translationFailed();
    return;
  }
  f->contentCharset_ = from;
  if ((f->Stat() & (STAT_EXISTS | STAT_SYMLINK)) != STAT_EXISTS) {
    e->Set(MsgClientInspect::OpenFailed);
    translationFailed();
    return;
  }
  std::unique_ptr<FileSys> temp(client->CurrentUser()->File(f->type_));
  if (!temp) return;
  temp->SetTempNameBeside(f->Path()->Text());
  temp->contentCharset_ = to;
  temp->SetDeleteOnClose();
  ConverterCache* converters = client->Converters();
  f->SetTranslator(converters ? converters->Get(from, CharSetApi::UTF_8) : nullptr);
  f->Open(FOM_READ, e);
  if (!e->Test()) {
    temp->SetTranslator(converters ? converters->Get(CharSetApi::UTF_8, to) : nullptr);
    temp->Open(FOM_WRITE, e);
  }
  if (e->Test()) {
    // Closed after the failure already in e; it holds nothing to keep.
    Error ce;
    f->Close(&ce);
    translationFailed();
    return;  // temp goes with its object: it is still marked delete-on-close
  }
  const int size = FileSys::BufferSize();
  std::unique_ptr<char[]> buffer(new char[size]);
  while (!e->Test()) {
    const int n = f->Read(buffer.get(), size, e);
    if (n <= 0 || e->Test()) break;
    temp->Write(buffer.get(), n, e);
  }
  if (e->Test()) {
    // Closed after the failure already in e: the temporary file is removed unused.
    Error ce;
    f->Close(&ce);
    temp->Close(&ce);
    translationFailed();
    return;
  }
  f->Close(e);
  temp->Close(e);
  if (!e->Test()) {
    temp->Rename(f.get(), e);
    if (!e->Test()) {
      temp->ClearDeleteOnClose();
      f->Chmod(rw, e);
    }
  }
  if (e->Test()) translationFailed();
}

// --- client-CheckFile

void Client::CheckFileByDigest(Error* e) {
  const StrPtr* type = FindRequired("type", e);
  const StrPtr* digest = FindRequired("digest", e);
  const StrPtr* digestType = FindRequired("digestType", e);
  const StrPtr* confirm = FindRequired("confirm", e);
  const StrPtr* path = TranslatedFileNames()->FindRequired("path", e);
  if (e->Test()) {
    if (!e->IsFatal()) ReportHandlerError(e);
    return;
  }
  const StrBuf typeText(*type), digestText(*digest), confirmText(*confirm), pathText(*path);
  const int kind = DigestKindFromName(*digestType);
  std::unique_ptr<FileSys> f(services::internal::MakeFileFromMessage(this, pathText, e));
  if (!f) {
    ReportHandlerError(e);
    return;
  }
  const int st = f->Stat();
  const char* status = "missing";
  if (st & (STAT_EXISTS | STAT_SYMLINK)) {
    status = "exists";
    StrBuf have;
    // A digest that cannot be made answers "exists" (the file counts as changed, the safe side),
    // and the user learns why.
    Error de;
    if (kind != 0 && !LinkLeadsOutside(this, f.get(), st)) {
      f->Digest(kind, &have, &de);
      if (!de.Test() && have == digestText) status = "same";
    }
    ReportHandlerError(&de);
  }
  f.reset();
  Store("type", typeText.Text());
  Store("status", status);
  InvokeConfirm(confirmText.Text());
  ReportHandlerError(e);
}

namespace {

// Walks from the path up to the directory "checkLinks" names (or the root): a link to a directory
// at the path, or a link among its parents, makes the file one that cannot be added. True when it
// was reported.
bool LinkOnTheWay(Client* client, const StrPtr& path, const StrPtr& stop, int depth) {
  std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
  probe->SetPath(path);
  const auto report = [&](const StrPtr& where) {
    Error m;
    m.Set(MsgClientInspect::SymlinkOnPath).AddArg(path).AddArg(where);
    TellUser(client, &m);
    return true;
  };
  if ((probe->Stat() & STAT_SYMLINK) && depth < 3) {
    struct stat sb;
    if (::stat(StrBuf(path).Text(), &sb) == 0 && S_ISDIR(sb.st_mode)) return report(path);
  }
  std::unique_ptr<PathSys> dir = PathSys::MakeOwned();
  dir->Set(path);
  while (dir->StepToParent(nullptr)) {
    if (dir->Length() == 0) break;
    if (dir->Length() == stop.Length() && dir->CompareByCaseMode(stop) == 0) break;
    probe->SetPath(*dir);
    if (probe->Stat() & STAT_SYMLINK) return report(*dir);
  }
  return false;
}

}  // namespace

void ClientCheckFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  StrDict* names = client->TranslatedFileNames();
  const StrPtr* path = names->FindRequired("path", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  const StrPtr* fileSize = client->Find("fileSize");
  const StrPtr* sendFileSize = client->Find("sendFileSize");
  const StrPtr* revertCheck = client->Find("revertmovecheck");
  StrBuf pathText(path ? *path : StrPtr());
  StrBuf sizeText;
  const bool hadSize = fileSize != nullptr;
  if (fileSize) sizeText.Set(*fileSize);
  if (fileSize && !sendFileSize) client->Drop("fileSize");

  if (revertCheck) {
    StrBuf revertText(*revertCheck);
    int entries = 0;
    if (!e->Test() && client->CheckServerPath(pathText, e))
      entries = services::internal::CountDirectoryEntries(pathText, e);
    if (e->Test()) {
      client->ReportHandlerError(e);
      return;
    }
    if (entries >= 1) {
      if (const StrPtr* notEmpty = client->Find("revertmovedirnotempty")) {
        Error m;
        m.Set(MsgClientInspect::DirNotEmpty).AddArg(*notEmpty);
        TellUser(client, &m);
      }
      Error m;
      m.Set(MsgClientInspect::CantRevertMove).AddArg(revertText).AddArg(pathText);
      TellUser(client, &m);
      return;
    }
  }
  if (e->Test()) {
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  const StrBuf confirmText(*confirm);
  if (client->Find("digest") && client->Find("digestType")) {
    client->CheckFileByDigest(e);
    return;
  }
  const StrPtr* type = client->Find("type");
  const StrBuf typeName(type ? *type : StrPtr("text"));

  if (client->Find("altSync")) {
    if (client->AskAgentCheckFile(confirmText, typeName, e)) return;
    if (e->Test()) return;
  }

  const int64_t limit = services::internal::ReadInt64(hadSize ? &sizeText : nullptr, 0);

  if (const StrPtr* checkLinks = names->Find("checkLinks")) {
    StrBuf stop(*checkLinks);
    if (!client->CheckServerPath(stop, e)) {
      client->ReportHandlerError(e);
      return;
    }
    const int depth =
        static_cast<int>(services::internal::ReadInt64(client->Find("checkLinksN"), 0));
    if (LinkOnTheWay(client, pathText, stop, depth)) return;
  }

  if (const StrPtr* ignore = client->Find("ignore")) {
    const bool ackOnly = *ignore == StrPtr("client-Ack");
    if (services::internal::Ignored(client, pathText, false)) {
      Error m;
      m.Set(MsgClientInspect::CantAdd).AddArg(pathText).AddArg("ignored");
      TellUser(client, &m);
      return;
    }
    if (ackOnly) {
      if (confirmText.Length()) client->InvokeConfirm(confirmText.Text());
      return;
    }
  }

  if (type) {
    Error typeError;
    const uint32_t word = ParseFileType(type, &typeError);
    if (typeError.Test() && client->ServerLevel() >= 54) {
      e->MergeFrom(typeError);
      client->ReportHandlerError(e);
      return;
    }
    std::unique_ptr<FileSys> f(client->MakeCheckFile(pathText, word, client->Find("utf8bom"), e));
    if (!f) {
      client->ReportHandlerError(e);
      return;
    }
    const int st = f->Stat();
    const char* status = "exists";
    if (!(st & (STAT_EXISTS | STAT_SYMLINK))) {
      status = "missing";
    } else if (const StrPtr* digest = client->Find("digest")) {
      const bool linkType = (f->type_ & kTypeKindMask) == TYPE_SYMLINK;
      bool comparable = true;
      if (st & STAT_SYMLINK)
        comparable = linkType;
      else if (linkType)
        comparable = !FileSys::SymlinksSupported();
      if (comparable && !(limit != 0 && f->FileSize() != limit)) {
        StrBuf want(*digest), have;
        // Unreadable counts as changed ("exists", the safe side), and the user learns why.
        Error de;
        f->SetTranslator(client->ContentConverter(f.get(), 1));
        f->DigestMD5(&have, &de);
        if (!de.Test() && have == want) status = "same";
        client->ReportHandlerError(&de);
      }
    }
    if (sendFileSize) client->SetInt64("fileSize", f->FileSize());
    f.reset();
    client->Store("type", typeName.Text());
    client->Store("status", status);
    client->InvokeConfirm(confirmText.Text());
    client->ReportHandlerError(e);
    return;
  }

  std::unique_ptr<FileSys> probe(services::internal::MakeProbe(client, pathText));
  if (!client->CheckFilePermitted(probe.get(), e, 0, true)) {
    client->ReportHandlerError(e);
    return;
  }
  const StrPtr* scanSize = client->Find("scanSize");
  const uint32_t detected = probe->SniffType(
      scanSize ? static_cast<int>(services::internal::ReadInt64(scanSize, -1)) : -1);
  int64_t size = probe->FileSize();
  if ((detected & kTypeKindMask) != TYPE_BINARY && sendFileSize) {
    std::unique_ptr<FileSys> typed(client->CurrentUser()->File(detected));
    if (typed) {
      typed->contentCharset_ = probe->contentCharset_;
      typed->SetPath(pathText);
      typed->SetTranslator(client->ContentConverter(typed.get(), 1));
      // The stored size stands in: it only sizes the compress choice.
      Error de;
      const int64_t n = typed->DigestMD5(nullptr, &de);
      if (!de.Test()) size = n;
    }
  }
  if (sendFileSize) client->SetInt64("fileSize", size);
  const bool compress = hadSize && size > limit;
  Error te;
  const char* name = FileTypeNameForAdd(probe.get(), detected, client->FileTypeLevel(), compress,
                                        client->Find("type2"), client->Find("forceType"),
                                        client->Find("type3"), &te);
  if (te.GetSeverity() != E_EMPTY) client->CurrentUser()->Message(&te);
  if (!name) {
    client->CountError();
    return;
  }
  const StrBuf nameText(name);
  client->Store("type", nameText.Text());
  client->Store("status", "exists");
  client->InvokeConfirm(confirmText.Text());
  client->ReportHandlerError(e);
}

// --- client-MoveFile

void ClientMoveFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  StrDict* names = client->TranslatedFileNames();
  const StrPtr* path = names->FindRequired("path", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  const StrPtr* path2 = names->FindRequired("path2", e);
  if (e->Test()) return;
  const StrBuf from(*path), to(*path2), confirmText(*confirm);
  const bool rmdir = FindUnlessFalse(client, "rmdir") != nullptr;
  const bool force = client->Find("force") != nullptr;
  const bool perm = client->Find("perm") != nullptr;

  std::unique_ptr<FileSys> src(services::internal::MakeFileFromMessage(client, from, e));
  if (!src) {
    client->ReportHandlerError(e);
    return;
  }
  const int st = src->Stat();
  if (!(st & (STAT_EXISTS | STAT_SYMLINK))) {
    e->Set(MsgClientInspect::NoSuchFile).AddArg(from);
    client->ReportHandlerError(e);
    return;
  }
  src->perms_ = (!perm || (st & STAT_WRITABLE)) ? PERM_RW : PERM_RO;

  std::unique_ptr<FileSys> dst(services::internal::MakeFileFromMessage(client, to, e));
  if (!dst) {
    client->ReportHandlerError(e);
    return;
  }
  const int dt = dst->Stat();
  bool ontoOwnDirectory = false;
  if ((dt & STAT_DIR) && !(dt & STAT_SYMLINK) &&
      (from.View().find(to.View()) != std::string_view::npos ||
       to.View().find(from.View()) != std::string_view::npos)) {
    const int entries = services::internal::CountDirectoryEntries(to, e);
    if (!e->Test()) {
      if (entries == 1)
        ontoOwnDirectory = true;
      else if (entries >= 2)
        e->Set(MsgClientInspect::DirNotEmpty).AddArg(to);
    }
  }
  if (!e->Test() && (dt & (STAT_EXISTS | STAT_SYMLINK)) && !force && !ontoOwnDirectory) {
    const bool sameByCase = from.Length() == to.Length() && from.CompareByCaseMode(to) == 0;
    const bool exactlySame = from == to;
    // Names the case mode calls the same are still two files on a file system that tells case
    // apart: only the very same file may be renamed onto itself.
    bool sameFile = exactlySame;
    if (sameByCase && !exactlySame) {
      struct stat a, b;
      sameFile = ::lstat(from.Text(), &a) == 0 && ::lstat(to.Text(), &b) == 0 &&
                 a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    if (client->ServerNocase() || !sameByCase || !sameFile)
      e->Set(MsgClientInspect::CantOverwrite).AddArg(to);
  }
  if (!e->Test()) {
    client->HeldDirectories()->Clear();
    dst->MakeParentDirs(to, e);
    if (!e->Test()) src->Rename(dst.get(), e);
    if (!e->Test() && rmdir) {
      src->keepCwd_ = 1;
      src->stopDir_.Set(client->GetClientPath());
      // Best effort: a directory left behind holds nothing of the user's.
      Error re;
      src->RemoveEmptyParents(from, &re);
    }
  }
  src.reset();
  dst.reset();
  if (!e->Test())
    client->InvokeConfirm(confirmText.Text());
  else
    client->ReportHandlerError(e);
}
