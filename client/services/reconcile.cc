// The reconcile services: "client-ReconcileEdit" (is a file the server knows still there and
// unchanged), "client-ReconcileAdd" (which files of a directory the server does not know, plain
// or summarised, sent in batches of 1000) and "client-ReconcileFlush", with the command's
// ReconcileHandle they share.
//
// With a client path set, the directory the server names and every directory a scan lists must lie
// inside it; links to directories are reported, never entered. The map test compares names under
// the server's case handling on this thread only: other threads keep the process-wide mode.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/services/clientfile.h"
#include "client/services/inspectcommon.h"
#include "client/services/reconcilehandle.h"
#include "client/services/servicetable.h"
#include "files/filesys.h"
#include "files/helddirs.h"
#include "files/map/mapentrytable.h"
#include "files/map/mappattern.h"
#include "files/map/viewmap.h"
#include "files/pathsys.h"
#include "net/rpc/rpcpeek.h"
#include "net/rpc/rpctransport.h"
#include "platform/platform.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/strarray.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

const char kHandleName[] = "skipAdd";
constexpr int kBatch = 1000;

StrBuf Indexed(const char* base, int i) {
  StrBuf name(base);
  name.AppendInt64(i);
  return name;
}

// Whether the sorted list holds the text under the case mode. The list is sorted exactly when the
// case mode is 0, else folded.
bool SortedHolds(const StrArray& list, const StrPtr& text) {
  const bool exact = GetCaseMode() == 0;
  const auto order = [&](const StrBuf* item) {
    if (exact) {
      const int r = std::strcmp(item->Text(), StrBuf(text).Text());
      return r;
    }
    return item->CompareFolded(text);
  };
  int lo = 0, hi = list.Size();
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (order(list.At(mid)) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int i = lo; i < list.Size() && order(list.At(i)) == 0; ++i)
    if (list.At(i)->Length() == text.Length() && list.At(i)->CompareByCaseMode(text) == 0)
      return true;
  return false;
}

}  // namespace

// What one "client-ReconcileAdd" builds while it scans.
class ReconcileScan {
 public:
  ReconcileHandle* handle = nullptr;
  ViewMap map;
  bool traverse = false, skipIgnore = false, skipCurrent = false;
  bool sendFileSize = false, sendDigest = false, sendType = false, sendTime = false;
  int caseMode = 0;
  // Sorted as the case mode sorts.
  StrArray known;
  // What the scan lists, in the order found: the path and, for a plain scan, what it may send of
  // the file. Held by value: a large workspace lists many thousands.
  struct Found {
    std::string path, time, digest, type, size;
  };
  std::vector<Found> found;
  // The directories whose files are being read, held open so that each file is opened by its
  // name in the directory just listed rather than by a walk of its whole path; and, while
  // AddFoundFile reads a file the listing named, its directory's descriptor and its name there.
  HeldDirs dirs;
  int entryDir = -1;
  const StrPtr* entryName = nullptr;
  Found& AddFound(const StrPtr& path) {
    found.emplace_back();
    found.back().path.assign(path.Text(), path.Length());
    return found.back();
  }
  // The summary scan's top directory, the top-level directories it met, and the depot's.
  StrBuf top;
  StrArray topDirs;
  int topCursor = 0;
  StrArray depotDirs;

  bool Known(const StrPtr& path) const { return SortedHolds(known, path); }
  // Whether the map leaves out every name below the directory, so that reading it cannot find
  // anything to report (a repository's own metadata directory excluded by the map holds as many
  // files as the workspace).
  bool ExcludesAllBelow(const StrPtr& dir) {
    StrBuf below(dir);
    platform::SlashToLocal(below.Text(), below.Length());
    ScopedMapCaseMode mode(caseMode);
    return map.ExcludesAllBelow(below, 0);
  }
  // The map test: the name with local separators (and "/" appended for a link to a directory)
  // must be mapped.
  bool Mapped(const StrPtr& output, bool linkToDir) {
    StrBuf form(output);
    platform::SlashToLocal(form.Text(), form.Length());
    if (linkToDir) form.AppendChar('/');
    ScopedMapCaseMode mode(caseMode);
    // The entry that would translate the name, without the translation nobody reads.
    return map.Table()->FindMatch(0, form) != nullptr;
  }
};

// --- The handle

ReconcileHandle* Client::GetReconcileHandle(bool create, Error* e) {
  HandleEntry* entry = Handles()->FindEntry(StrPtr(kHandleName), nullptr);
  if (entry && entry->object) {
    if (auto* rh = dynamic_cast<ReconcileHandle*>(entry->object)) return rh;
  }
  if (!create) return nullptr;
  auto* rh = new ReconcileHandle;
  if (!Handles()->Install(StrPtr(kHandleName), rh, e)) {
    delete rh;
    return nullptr;
  }
  return rh;
}

// --- client-ReconcileEdit

namespace {

// Whether the file at path may be looked at: what MakeClientFile checks before any look.
bool PermittedToLook(Client* client, const std::string& path) {
  std::unique_ptr<FileSys> probe(FileSys::MakeForType(TYPE_BINARY));
  if (!probe) return false;
  // A refusal here only keeps the file from being looked at ahead: the request's own handling
  // meets it again and reports it.
  Error e;
  probe->SetPathChecked(StrPtr(path.c_str(), static_cast<uint32_t>(path.size())), &e);
  return !e.Test() && client->CheckFilePermitted(probe.get(), &e, 0) && !e.Test();
}

// The run of requests that lie whole in the receive buffer after this one, each a reconcile-edit
// request the handler answers from a plain status (a digest without a digest type, no alternate
// sync agent), up to the first that is not ("flush1" requests, which touch no file, are passed
// over): their files' statuses are taken ahead. Paths are looked at only below a directory whose
// path the client permits, as a request of its own would have been, and only where names are
// not translated (the request's path is then the local path).
void StartStatAhead(Client* client, ReconcileHandle* rh) {
  constexpr size_t kMinAhead = 4, kMaxAhead = 4096;
  if (!client->Transport() || client->IsUnicode()) return;
  StatAhead::Paths paths;
  std::string permittedDir;
  bool permitted = false;
  rpc::peek::ForEachBufferedBody(*client, [&](const StrPtr& body) {
    // One walk of the body; a name's first occurrence is the one a lookup answers.
    StrPtr func, path;
    bool hasFunc = false, hasPath = false, hasDigest = false, other = false;
    const bool whole = rpc::peek::ForEachVar(body, [&](const StrPtr& name, const StrPtr& value) {
      if (!hasFunc && name == "func") {
        func = value;
        hasFunc = true;
      } else if (!hasPath && name == "path") {
        path = value;
        hasPath = true;
      } else if (name == "digest") {
        hasDigest = true;
      } else if (name == "digestType" || name == "altSync") {
        other = true;
      }
      return !other;
    });
    if (!whole || !hasFunc) return false;
    if (func == "flush1") return true;
    if (func != "client-ReconcileEdit" || !hasPath || !hasDigest || other) return false;
    const std::string_view local(path.Text(), path.Length());
    if (local.find('\0') != std::string_view::npos) return false;
    const size_t slash = local.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == local.size()) return false;
    const std::string_view dir = local.substr(0, slash), name = local.substr(slash + 1);
    if (name == "." || name == "..") return false;
    // The name is one component: a file below a permitted directory is permitted too.
    if (!permitted || dir != permittedDir) {
      permitted = PermittedToLook(client, std::string(local));
      if (!permitted) return false;
      permittedDir.assign(dir);
    }
    paths.Add(path.Text(), path.Length());
    return paths.Size() < kMaxAhead;
  });
  if (paths.Size() >= kMinAhead) rh->statAhead.Start(std::move(paths));
}

}  // namespace

void ClientReconcileEdit(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (e->Test()) return;
  ReconcileHandle* rh = client->GetReconcileHandle(true, e);
  if (!rh) return;
  // The handle's buffers keep their allocations from one file to the next.
  StrBuf& pathText = rh->editPath;
  StrBuf& confirmText = rh->editConfirm;
  StrBuf& typeText = rh->editType;
  pathText.Set(*path);
  confirmText.Set(*confirm);
  const StrPtr* type = client->Find("type");
  typeText.Set(type ? *type : StrPtr("text"));
  const StrPtr* digest = client->Find("digest");
  const StrPtr* digestType = client->Find("digestType");

  std::unique_ptr<FileSys> f(services::internal::MakeFileFromMessage(client, pathText, e));
  if (!f) return;
  // A plain digest compares the time and the size too: one look at the file gives all three. The
  // look ahead takes it by name in a directory held open; here it is by the path, which costs no
  // more than making sure a held directory is still at its path would.
  FileSys::StatResult look;
  if (digest && !digestType) {
    FileSys::PathStatus ahead;
    if (!(rh->statAhead.Take(*f->Path(), &ahead) && f->StatAllFrom(ahead, &look)))
      f->StatAll(&look);
    if (!rh->statAhead.Active()) StartStatAhead(client, rh);
  } else {
    look.bits = f->Stat();
  }
  const int st = look.bits;
  rh->StartProgress(client, StrPtr("Reconcile Edit"), 3);
  if (const StrPtr* count = client->Find("count"))
    rh->SetTotal(services::internal::ReadInt64(count, 0));

  if (client->Find("altSync") && client->AskAgentCheckFile(confirmText, typeText, e)) {
    rh->AddKnownFile(pathText);
    return;
  }

  const bool linkType = (f->type_ & kTypeKindMask) == TYPE_SYMLINK;
  const char* status = "exists";
  // A digest that cannot be made answers "exists" (the file counts as changed, the safe side),
  // and the user learns why.
  Error de;
  if (!(st & (STAT_EXISTS | STAT_SYMLINK))) {
    status = "missing";
    rh->missingCount++;
  } else if (((st & STAT_SYMLINK) != 0) != linkType) {
    rh->AddKnownFile(pathText);
  } else if (digest) {
    rh->AddKnownFile(pathText);
    if (digestType) {
      StrBuf have;
      f->Digest(DigestKindFromName(*digestType), &have, &de);
      if (!de.Test() && have == *digest) status = "same";
    } else if (const int64_t expected = services::internal::ReadInt64(client->Find("fileSize"), 0);
               !(expected != 0 && look.size != expected)) {
      f->SetTranslator(client->ContentConverter(f.get(), 1));
      const int64_t modTime = look.modTime;
      const StrPtr* time = client->Find("time");
      if (time && services::internal::AtoI64(time) == modTime) {
        status = "same";
      } else {
        StrBuf have;
        f->DigestMD5(&have, &de);
        if (!de.Test() && have == *digest) {
          status = "same";
          client->SetInt64("time", modTime);
        }
      }
    }
  }
  f.reset();
  client->ReportHandlerError(&de);
  rh->Advance(1);
  client->Store("type", typeText.Text());
  client->Store("status", status);
  client->InvokeConfirm(confirmText.Text());
  client->ReportHandlerError(e);
}

// --- Scans

bool Client::AddFoundFile(ReconcileScan* scan, FileSys* file, const StrPtr& outputPath,
                          bool statusKnown) {
  // One probe serves a whole directory, and typing a file with a UTF-16 byte-order mark sets its
  // content charset to UTF-16: every file is typed from the command's own charset instead, as it
  // would be alone.
  file->contentCharset_ = ContentCharset();
  StrBuf digest;
  int64_t size = -1;
  const char* name = nullptr;
  bool failed = false;
  int64_t modTime = -1;
  uint32_t detected = 0;
  std::unique_ptr<FileSys> typed;
  bool madeTyped = false;
  uint32_t typedFor = 0;
  // The typed object for a detected type, set up as its digest pass needs it. The user's File is
  // asked once per file and type: a script may watch it.
  auto makeTyped = [&](uint32_t type) {
    if (madeTyped && typedFor == type) return;
    madeTyped = true;
    typedFor = type;
    typed.reset(CurrentUser()->File(type));
    if (!typed) return;
    typed->contentCharset_ = ContentCharset();
    typed->SetPath(*file->Path());
    typed->SetTranslator(ContentConverter(typed.get(), 1));
  };
  // Most new files are read once: the first block types the file and starts its digest, when the
  // typed object would read exactly the stored bytes. Anything else takes the separate passes.
  // The one read asks the system directly, so the probe too must be one of the plain classes, whose
  // status calls are the system's.
  const auto readsStored = [&](uint32_t type) {
    makeTyped(type);
    return typed && typed->ReadsStoredBytes();
  };
  FileSys::QuickDigest quick;
  StrBuf* const wantDigest = scan->sendDigest ? &digest : nullptr;
  const bool once = file->ReadsStoredBytes() &&
                    (scan->entryName ? file->QuickTypeAndDigestAt(scan->entryDir, *scan->entryName,
                                                                  readsStored, wantDigest, &quick)
                                     : file->QuickTypeAndDigest(readsStored, wantDigest, &quick));
  // Only the listing said a regular file is here, and it could not be read as one before anything
  // was asked of the user: its status decides.
  if (!once && !statusKnown && !madeTyped) return false;
  if (once) {
    modTime = quick.modTime;
    detected = quick.type;
    size = quick.size;
  } else {
    digest.Clear();
    modTime = file->StatModeTime();
    detected = file->SniffType();
    makeTyped(detected);
    failed = !typed;
    if (typed) {
      Error de;
      const int64_t n = typed->DigestMD5(scan->sendDigest ? &digest : nullptr, &de);
      failed = de.Test();
      // Still listed, with empty texts; but a file that could not be read is the user's to know.
      if (failed) ReportHandlerError(&de);
      if (!failed) size = n;
    }
  }
  if (!failed) {
    // An unknown type name is counted without a message.
    Error te;
    name = FileTypeNameForAdd(typed.get(), detected, FileTypeLevel(), false, nullptr, nullptr,
                              nullptr, &te);
    if (!name) CountError();
  }
  ReconcileScan::Found& found = scan->AddFound(outputPath);
  found.time = std::to_string(modTime);
  if (!failed) found.digest.assign(digest.Text(), digest.Length());
  if (name) found.type = name;
  if (size >= 0) found.size = std::to_string(size);
  return true;
}

void Client::ScanForAdd(ReconcileScan* scan, const StrPtr& path, Error* e) {
  scan->handle->Advance(1);
  std::unique_ptr<FileSys> f(services::internal::MakeProbe(this, path));
  const int st = f->Stat();
  const bool link = (st & STAT_SYMLINK) != 0;
  const bool dir = (st & STAT_DIR) != 0;
  if (dir && link) {
    if (scan->skipIgnore || !services::internal::Ignored(this, path, false))
      AddFoundFile(scan, f.get(), path, true);
    return;
  }
  if (!dir) {
    if ((st & (STAT_EXISTS | STAT_SYMLINK)) &&
        (scan->skipIgnore || !services::internal::Ignored(this, path, false)))
      AddFoundFile(scan, f.get(), path, true);
    return;
  }
  ScanDirectoryForAdd(scan, f.get(), path, e);
}

void Client::ScanDirectoryForAdd(ReconcileScan* scan, FileSys* f, const StrPtr& path, Error* e) {
  if (!scan->skipIgnore && services::internal::Ignored(this, path, true)) return;
  if (!CheckServerPath(path, e)) {
    ReportHandlerError(e);
    return;
  }
  f->SetPath(path);
  // Where the probe's status calls are the system's, the listing's word that a name is a
  // directory or a regular file stands in for a status call: a directory is entered, a regular
  // file read once for everything sent of it. The exact order the case mode 0 sorts in is the
  // listing's own, so the kinds stay beside their names.
  const bool hinted = f->HostStatus() && GetCaseMode() == 0;
  std::vector<uint8_t> kinds;
  std::unique_ptr<StrArray> names(hinted ? f->ScanDirectoryKinds(&kinds, e) : f->ScanDirectory(e));
  if (e->Test() || !names) {
    ReportHandlerError(e);
    return;
  }
  names->SortByCase(GetCaseMode() == 0 ? 1 : 0);
  std::unique_ptr<PathSys> child = PathSys::MakeOwned();
  for (int i = 0; i < names->Size(); ++i) {
    child->JoinLocal(path, *names->At(i));
    if (scan->Known(*child)) continue;
    f->SetPath(*child);
    const size_t at = static_cast<size_t>(i);
    const uint8_t kind = at < kinds.size() ? kinds[at] : uint8_t{FileSys::kEntryUnknown};
    if (kind == FileSys::kEntryDir) {
      if (scan->traverse && !scan->ExcludesAllBelow(*child)) {
        const StrBuf next(*child);
        scan->handle->Advance(1);
        ScanDirectoryForAdd(scan, f, next, e);
      }
      continue;
    }
    if (kind == FileSys::kEntryFile) {
      if (!scan->Mapped(*child, false)) continue;
      if (!scan->skipIgnore && services::internal::Ignored(this, *child, false)) continue;
      // Opened in the directory listed, which is where the name was found: a directory another
      // takes the place of meanwhile is the same race as a file changing after it was read.
      int err = 0;
      scan->entryDir = scan->dirs.Get(path.Text(), path.Length(), &err);
      scan->entryName = scan->entryDir >= 0 ? names->At(i) : nullptr;
      const bool added = AddFoundFile(scan, f, *child, false);
      scan->entryName = nullptr;
      if (added) continue;
      // No longer a regular file to read: its status decides, as for a name the listing did not
      // type.
    }
    const int cst = f->Stat();
    const bool clink = (cst & STAT_SYMLINK) != 0;
    const bool cdir = (cst & STAT_DIR) != 0;
    if (cdir && !clink) {
      if (scan->traverse && !scan->ExcludesAllBelow(*child)) {
        const StrBuf next(*child);
        scan->handle->Advance(1);
        ScanDirectoryForAdd(scan, f, next, e);
      }
      continue;
    }
    if (!(cst & (STAT_EXISTS | STAT_SYMLINK))) continue;
    if (!scan->Mapped(*child, cdir && clink)) continue;
    if (!scan->skipIgnore && services::internal::Ignored(this, *child, false)) continue;
    AddFoundFile(scan, f, *child, true);
  }
}

namespace {

// The collapsed form of an entry: the top-level directory it lies under followed by "...", or the
// top directory itself with "skipCurrent". False when the entry's parent is the top directory.
bool SummaryCollapse(ReconcileScan* scan, const StrPtr& entry, StrBuf* out) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  if (scan->skipCurrent) {
    p->JoinLocal(scan->top, StrPtr("..."));
    out->Set(*p);
    return true;
  }
  p->Set(entry);
  if (!p->StepToParent(nullptr)) return false;
  if (*p == scan->top) return false;
  for (; scan->topCursor < scan->topDirs.Size(); ++scan->topCursor) {
    const StrBuf* dir = scan->topDirs.At(scan->topCursor);
    if (p->IsUnder(*dir)) {
      std::unique_ptr<PathSys> q = PathSys::MakeOwned();
      q->JoinLocal(*dir, StrPtr("..."));
      out->Set(*q);
      return true;
    }
  }
  // The cursor only moves forward; a later entry under an earlier directory starts again.
  for (int i = 0; i < scan->topDirs.Size(); ++i) {
    const StrBuf* dir = scan->topDirs.At(i);
    if (p->IsUnder(*dir)) {
      std::unique_ptr<PathSys> q = PathSys::MakeOwned();
      q->JoinLocal(*dir, StrPtr("..."));
      out->Set(*q);
      return true;
    }
  }
  return false;
}

}  // namespace

int Client::ScanForAddSummary(ReconcileScan* scan, const StrPtr& path, bool top, bool inNew,
                              Error* e) {
  scan->handle->Advance(1);
  std::unique_ptr<FileSys> f(services::internal::MakeProbe(this, path));
  const int st = f->Stat();
  const bool link = (st & STAT_SYMLINK) != 0;
  const bool dir = (st & STAT_DIR) != 0;
  if (!dir || link) {
    if (!(st & (STAT_EXISTS | STAT_SYMLINK))) return 0;
    if (!scan->skipIgnore && services::internal::Ignored(this, path, false)) return 0;
    scan->AddFound(path);
    return 1;
  }
  if (!CheckServerPath(path, e)) {
    ReportHandlerError(e);
    return 0;
  }
  std::unique_ptr<StrArray> names(f->ScanDirectory(e));
  if (e->Test() || !names) {
    ReportHandlerError(e);
    return 0;
  }
  // Directory names carry one separator, links to directories two, so sorting keeps them apart.
  StrArray entries;
  std::unique_ptr<PathSys> child = PathSys::MakeOwned();
  for (int i = 0; i < names->Size(); ++i) {
    child->JoinLocal(path, *names->At(i));
    f->SetPath(*child);
    const int cst = f->Stat();
    if (!(cst & (STAT_EXISTS | STAT_SYMLINK))) continue;
    StrBuf marked(*names->At(i));
    if (cst & STAT_DIR) {
      marked.AppendChar(platform::kDirSep);
      if (cst & STAT_SYMLINK) marked.AppendChar(platform::kDirSep);
    }
    entries.Add(marked);
  }
  entries.SortByCase(GetCaseMode() == 0 ? 1 : 0);

  int recorded = 0;
  for (int i = 0; i < entries.Size(); ++i) {
    StrBuf name(*entries.At(i));
    int markers = 0;
    while (name.Length() && name.Text()[name.Length() - 1] == platform::kDirSep) {
      name.SetLength(name.Length() - 1);
      name.Text()[name.Length()] = '\0';
      ++markers;
    }
    child->JoinLocal(path, name);
    const StrBuf entry(*child);
    if (markers == 1) {
      if (!scan->traverse) continue;
      bool isNew = inNew;
      if (top) {
        scan->topDirs.Add(entry);
        isNew = true;
        for (int d = 0; d < scan->depotDirs.Size() && isNew; ++d) {
          std::unique_ptr<PathSys> depot = PathSys::MakeOwned();
          depot->JoinLocal(scan->top, *scan->depotDirs.At(d));
          StrBuf withSep(entry);
          withSep.AppendChar(platform::kDirSep);
          if (depot->Length() == withSep.Length() && depot->CompareByCaseMode(withSep) == 0)
            isNew = false;
          if (*depot == entry) isNew = false;
        }
      }
      if (ScanForAddSummary(scan, entry, false, isNew, e)) {
        recorded = 1;
        if (!top || scan->skipCurrent) return recorded;
      }
      continue;
    }
    if (!scan->Mapped(entry, markers == 2)) continue;
    if (!scan->skipIgnore && services::internal::Ignored(this, entry, false)) continue;
    StrBuf collapsed;
    if (inNew) {
      if (SummaryCollapse(scan, entry, &collapsed))
        scan->AddFound(collapsed);
      else
        scan->AddFound(entry);
      return 1;
    }
    if (scan->Known(entry)) continue;
    if (top && scan->skipCurrent) {
      SummaryCollapse(scan, entry, &collapsed);
      scan->AddFound(collapsed);
      return 1;
    }
    if (SummaryCollapse(scan, entry, &collapsed))
      scan->AddFound(collapsed);
    else
      scan->AddFound(entry);
    recorded = 1;
    if (!top) return recorded;
  }
  return recorded;
}

// --- client-ReconcileAdd

void ClientReconcileAdd(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* dir = client->TranslatedFileNames()->FindRequired("dir", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (e->Test()) return;
  const StrBuf dirText(*dir), confirmText(*confirm);

  ReconcileScan scan;
  scan.traverse = client->Find("traverse") != nullptr;
  scan.skipIgnore = client->Find("skipIgnore") != nullptr;
  scan.skipCurrent = client->Find("skipCurrent") != nullptr;
  scan.sendFileSize = client->Find("sendFileSize") != nullptr;
  scan.sendDigest = client->Find("sendDigest") != nullptr;
  scan.sendType = client->Find("sendType") != nullptr;
  scan.sendTime = client->Find("sendTime") != nullptr;
  scan.caseMode = client->ServerNocase() ? 1 : 0;
  const bool summary = client->Find("summary") != nullptr;

  for (int i = 0;; ++i) {
    const StrPtr* line = client->Find(Indexed("mapTable", i));
    if (!line) break;
    StrBuf text(*line);
    platform::SlashToLocal(text.Text(), text.Length());
    int kind = 0;
    const char* p = text.Text();
    if (text.Length() && (*p == '-' || *p == '+' || *p == '&')) {
      kind = *p == '-' ? 1 : *p == '+' ? 2 : 0;
      text.Set(StrBuf(StrPtr(p + 1, text.Length() - 1)));
    }
    scan.map.Insert(text, text, kind);
  }

  ReconcileHandle* rh = client->GetReconcileHandle(true, e);
  if (!rh) return;
  scan.handle = rh;
  const int exact = GetCaseMode() == 0 ? 1 : 0;
  rh->StartProgress(client, StrPtr("Reconcile Add"), 6);

  if (summary) {
    for (int i = 0;; ++i) {
      const StrPtr* v = client->TranslatedFileNames()->Find(Indexed("depotFiles", i));
      if (!v) break;
      scan.known.Add(*v);
    }
  }
  rh->ForEachKnownFile([&](const StrPtr& known) { scan.known.Add(known); });
  scan.known.SortByCase(exact);

  if (!client->CheckServerPath(dirText, e)) {
    client->ReportHandlerError(e);
  } else if (summary) {
    scan.top.Set(dirText);
    for (int i = 0;; ++i) {
      const StrPtr* v = client->TranslatedFileNames()->Find(Indexed("depotDirs", i));
      if (!v) break;
      StrBuf d(*v);
      d.AppendChar(platform::kDirSep);
      scan.depotDirs.Add(d);
    }
    scan.depotDirs.SortByCase(exact);
    client->ScanForAddSummary(&scan, dirText, true, false, e);
  } else {
    client->ScanForAdd(&scan, dirText, e);
  }
  client->ReportHandlerError(e);

  const bool sizes = scan.sendFileSize || (!scan.sendDigest && rh->missingCount != 0);
  int j = 0;
  const auto view = [](const std::string& text) {
    return StrPtr(text.c_str(), static_cast<uint32_t>(text.size()));
  };
  for (size_t i = 0; i < scan.found.size(); ++i) {
    const ReconcileScan::Found& item = scan.found[i];
    const StrPtr path = view(item.path);
    if (summary || !scan.Known(path)) {
      client->StoreView(Indexed("file", j), path);
      if (!summary) {
        if (sizes) client->StoreView(Indexed("fileSize", j), view(item.size));
        if (scan.sendDigest) client->StoreView(Indexed("digest", j), view(item.digest));
        if (scan.sendType) client->StoreView(Indexed("type", j), view(item.type));
        if (scan.sendTime) client->StoreView(Indexed("time", j), view(item.time));
      }
      ++j;
    }
    if ((i + 1) % kBatch == 0) {
      client->InvokeConfirm(confirmText.Text());
      j = 0;
    }
  }
  rh->Finish();
  client->InvokeConfirm(confirmText.Text());
}

// --- client-ReconcileFlush

void ClientReconcileFlush(Rpc* rpc, Error*) {
  Client* client = AsClient(rpc);
  delete client->GetReconcileHandle(false, nullptr);
}
