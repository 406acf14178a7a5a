// "client-SendFile": sends a workspace file to the server, whole in blocks or, when the server
// offers delta transfer, as the file's chunk map followed by only the chunks the server lacks; an
// unchanged file is answered "same" without sending.
//
// What the server trusts here: the bytes are exactly the file in the server's form (text through
// the content-to-UTF-8 converter) and the digest is of exactly those bytes. Every reply after
// "open" is one "confirm" or one "decline" carrying only its own variables and the echo: a read
// that came to nothing leaves no empty "data" behind. With a client path set, a file is read only
// where it could be written, and with filesys.restrictsymlinks on also where a link at the path
// leads.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/services/clientfile.h"
#include "client/services/dialoguehandles.h"
#include "client/services/servicetable.h"
#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclienttransfer.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

// The variables every chunk-map and chunk message echoes.
constexpr const char* kChunkVars[] = {"depotFile", "depotRev",   "depotChange",
                                      "lbrChange", "chunkToken", "index"};
constexpr int kChunkVarCount = 6;

// Copies of the six chunk variables; false with the first missing one reported in e.
bool ReadChunkVars(Client* client, StrBuf (&values)[kChunkVarCount], Error* e) {
  for (int i = 0; i < kChunkVarCount; ++i) {
    const StrPtr* v = client->FindRequired(StrPtr(kChunkVars[i]), e);
    if (!v) return false;
    values[i].Set(*v);
  }
  return true;
}

void StoreChunkVars(Client* client, const StrBuf (&values)[kChunkVarCount], int count) {
  for (int i = 0; i < count; ++i) client->StoreView(StrPtr(kChunkVars[i]), values[i]);
}

ClientProgressReport* MakeProgress(Client* client, int64_t size, const StrPtr& path, int units,
                                   int total) {
  ClientProgress* p = client->CurrentUser()->CreateSizedProgress(1, size);
  if (!p) return nullptr;
  auto* report = new ClientProgressReport(p);
  report->SetDescription(path);
  report->SetUnits(units);
  report->SetTotal(total);
  return report;
}

CharSetCvt* ToUtf8(Client* client) {
  ConverterCache* converters = client->Converters();
  return converters ? converters->Get(client->ContentCharset(), CharSetApi::UTF_8) : nullptr;
}

int PermFor(const StrPtr& perms) {
  return FileSys::PermsIsRw(StrBuf(perms).Text()) ? PERM_RW : PERM_RO;
}

}  // namespace

// --- The sending loops

void Client::SendFilePlain(FileSys* file, MD5* md5, int64_t* sent, int64_t size, bool feedMd5,
                           const StrPtr& handle, const StrPtr& write, const StrPtr& path,
                           Error* e) {
  std::unique_ptr<ClientProgressReport> progress(
      MakeProgress(this, size, path, 3, ClampToInt(size / 1024)));
  const StrBuf function(write);
  const int block = FileSys::BufferSize();
  while (!Dropped()) {
    StrBuf* body = MakeVar("data");
    const uint32_t start = body->Length();
    char* space = body->AddSpace(static_cast<uint32_t>(block));
    const int n = file->Read(space, block, e);
    if (e->Test() || n < 0) {
      DropMadeVar();
      // A read that failed without saying why must still end the send in "decline".
      if (!e->Test()) e->Set(MsgClientTransfer::CantReadFile).AddArg(path);
      if (progress) progress->Increment(0, ProgressReport::kFailed);
      return;
    }
    body->SetLength(start + static_cast<uint32_t>(n));
    if (n == 0) {
      DropMadeVar();
      if (progress) progress->SetPosition(ClampToInt(size / 1024), ProgressReport::kFinished);
      return;
    }
    body->PutTerminator();
    *sent += n;
    if (progress) progress->SetPosition(ClampToInt(*sent / 1024), ProgressReport::kRunning);
    if (md5 && feedMd5) md5->UpdateBytes(space, static_cast<size_t>(n));
    AddSentBytes(n);
    StoreView(StrPtr("handle"), handle);
    InvokeWithFlowControl(function.Text());
    // A short read that brings the count to the size the file had when opened is its end: the
    // read that would only confirm it is saved. A short read before that size reads on.
    if (n < block && *sent == size) {
      if (progress) progress->SetPosition(ClampToInt(size / 1024), ProgressReport::kFinished);
      return;
    }
  }
}

void Client::SendChunkMap(const StrPtr& path, MD5* md5, int64_t size, ChunkMap* map,
                          const StrPtr& chunkMapWrite, Error* e) {
  StrBuf vars[kChunkVarCount];
  if (!ReadChunkVars(this, vars, e)) return;
  const StrBuf function(chunkMapWrite);
  {
    std::unique_ptr<FileSys> raw(MakeClientFile(path, TYPE_BINARY, nullptr, e));
    if (!raw) {
      // The refusal went through the error tail already; the send must still fail.
      if (!e->Test()) e->Set(MsgClientTransfer::CantReadFile).AddArg(path);
      return;
    }
    raw->Open(FOM_READ, e);
    if (e->Test()) return;
    map->Create(raw.get(), e, md5);
    // Only read from: its close cannot lose content.
    Error closing;
    raw->Close(&closing);
    if (e->Test()) return;
  }
  const StrBuf& bytes = map->Bytes();
  MD5 mapDigest;
  mapDigest.Update(bytes);
  StrBuf mapHex;
  mapDigest.Final(&mapHex);
  const uint32_t block = static_cast<uint32_t>(FileSys::BufferSize());
  for (uint32_t at = 0; at < bytes.Length() && !Dropped(); at += block) {
    const uint32_t n = std::min(block, bytes.Length() - at);
    StoreView(StrPtr("data"), StrPtr(bytes.Text() + at, n));
    StoreChunkVars(this, vars, kChunkVarCount);
    if (at + n == bytes.Length()) {
      SetInt64(StrPtr("fileSize"), size);
      StoreView(StrPtr("digest"), mapHex);
    }
    InvokeWithFlowControl(function.Text());
  }
}

void Client::SendFileChunked(FileSys* file, ChunkVArray* chunks, const StrPtr& path,
                             const StrPtr& handle, const StrPtr& chunkWrite, Error* e) {
  if (!chunks) return;
  StrBuf vars[kChunkVarCount];
  if (!ReadChunkVars(this, vars, e)) return;
  const StrBuf function(chunkWrite);
  const int count = chunks->Count();
  std::unique_ptr<ClientProgressReport> progress(MakeProgress(this, count, path, 5, count));
  for (int i = 0; i < count; ++i) {
    if (Dropped()) break;
    const ChunkRecord* chunk = chunks->At(i);
    file->Seek(chunk->offset, e);
    if (e->Test()) return;
    StrBuf* body = MakeVar("data");
    const uint32_t start = body->Length();
    char* space = body->AddSpace(static_cast<uint32_t>(chunk->length));
    int64_t got = 0;
    while (got < chunk->length && !e->Test()) {
      const int n = file->Read(space + got, static_cast<int>(chunk->length - got), e);
      if (n <= 0) break;
      got += n;
    }
    // The file changed under us since its map was made: what was read is not the chunk.
    if (!e->Test() && got != chunk->length) e->Set(MsgClientTransfer::ChunkReadShort).AddArg(path);
    if (e->Test()) {
      DropMadeVar();
      return;
    }
    body->SetLength(start + static_cast<uint32_t>(got));
    body->PutTerminator();
    StoreChunkVars(this, vars, 4);
    SetInt64(StrPtr("offset"), chunk->offset);
    SetInt64(StrPtr("size"), chunk->length);
    StoreView(StrPtr("hash"), chunk->digest);
    StoreView(StrPtr("hashType"), StrPtr("0"));
    StoreView(StrPtr("compression"), StrPtr("0"));
    StoreView(StrPtr("chunkToken"), vars[4]);
    StoreView(StrPtr("handle"), handle);
    StoreView(StrPtr("index"), vars[5]);
    InvokeWithFlowControl(function.Text());
    AddSentBytes(got);
    if (progress)
      progress->SetPosition(i, e->Test() ? ProgressReport::kFailed : ProgressReport::kRunning);
  }
  if (progress) progress->SetPosition(count, ProgressReport::kFinished);
}

ChunkMap* Client::LoadServerChunkMap(Error* e) {
  const StrPtr* handle = Find(StrPtr("chunkMapHandle"));
  const StrPtr* inline_ = Find(StrPtr("chunkMap"));
  if (!handle && !inline_) {
    ReportMissing(StrPtr("chunkMap"), e);
    return nullptr;
  }
  StrBuf handleName;
  const StrPtr* bytes = inline_;
  if (handle) {
    handleName.Set(*handle);
    LastChance* object = Handles()->Get(handleName, e);
    if (!object) return nullptr;
    auto* var = dynamic_cast<ClientVarHandle*>(object);
    if (!inline_) {
      // Missing pieces would read as zeros: such a map is not the server's.
      if (var && !var->Failed() && var->Received() < var->Count()) {
        StrBuf received, count;
        received.AppendInt64(var->Received());
        count.AppendInt64(var->Count());
        e->Set(MsgClientTransfer::ChunkMapIncomplete)
            .AddArg(handleName)
            .AddArg(received)
            .AddArg(count);
        delete object;
        return nullptr;
      }
      bytes = FindAssembledVar(Handles(), handleName);
      if (!bytes) {
        ReportMissing(StrPtr("chunkMap"), e);
        delete object;
        return nullptr;
      }
    }
  }
  auto map = std::make_unique<ChunkMap>(*bytes, e);
  if (handle) {
    if (HandleEntry* slot = Handles()->FindEntry(handleName, nullptr)) delete slot->object;
  }
  if (e->Test()) return nullptr;
  return map.release();
}

// --- client-SendFile

void ClientSendFile(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  StrDict* names = client->TranslatedFileNames();
  const StrPtr* path = names->FindRequired("path", e);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* open = client->FindRequired("open", e);
  const StrPtr* write = client->FindRequired("write", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  const StrPtr* decline = client->FindRequired("decline", e);
  if (e->Test()) {
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  // Copies: the views and the received message serve other values as the replies go out.
  auto copy = [&](const char* name) -> std::unique_ptr<StrBuf> {
    const StrPtr* v = client->Find(StrPtr(name));
    return v ? std::make_unique<StrBuf>(*v) : nullptr;
  };
  const StrBuf handleV(*handle), openV(*open), writeV(*write), confirmV(*confirm),
      declineV(*decline);
  const auto chunkWrite = copy("chunkWrite");
  const auto chunkMapWrite = copy("chunkMapWrite");
  const auto chunkMapHandle = copy("chunkMapHandle");
  const bool hasChunkMap = client->Find(StrPtr("chunkMap")) != nullptr;
  const auto serverDigest = copy("serverDigest");
  const auto pendingDigest = copy("pendingDigest");
  const auto digestType = copy("digestType");
  const auto skipDigestCheck = copy("skipDigestCheck");
  const auto perms = copy("perms");
  const bool reopen = client->Find(StrPtr("reopen")) != nullptr;
  const bool revertUnchanged = client->Find(StrPtr("revertUnchanged")) != nullptr;
  const auto depotTime = copy("depotTime");
  const auto index = copy("index");
  const int level = client->ServerLevel();

  path = names->FindRequired("path", e);
  const StrBuf pathV(*path);
  // Ignored below level 54; from 54 on no file object is made and the send declines.
  Error typeError;
  const uint32_t type = ParseFileType(client->Find(StrPtr("type")), &typeError);
  std::unique_ptr<FileSys> f;
  if (!typeError.Test() || level < 54) {
    const auto utf8bom = copy("utf8bom");
    f.reset(client->MakeClientFile(pathV, type, utf8bom.get(), e));
  }
  if (e->Test()) return;
  // Read through a link at the path only when where it leads is as permitted as the path.
  if (f && (type & kTypeKindMask) != TYPE_SYMLINK &&
      TunableTable::Value(kTuneFilesysRestrictsymlinks) != 0 &&
      !client->CheckFilePermitted(f.get(), e, 0, true)) {
    client->ReportHandlerError(e);
    f.reset();
  }
  if (!f) {
    client->InvokeConfirm(openV.Text());
    client->InvokeConfirm(declineV.Text());
    return;
  }

  if (skipDigestCheck) {
    client->StoreView(StrPtr("status"), StrPtr("same"));
    client->StoreView(StrPtr("digest"), *skipDigestCheck);
    client->InvokeConfirm(confirmV.Text());
    // Permissions after a "same" answer are applied quietly: the answer stands either way.
    if (level < 42) {
      Error ignored;
      if (perms) f->ChmodOrCopy(PermFor(*perms), &ignored);
    } else if (reopen) {
      f->ChmodOrCopy(PERM_RW, e);
    } else if (perms) {
      Error ignored;
      f->ChmodOrCopy(PermFor(*perms), &ignored);
    }
    return;
  }

  MD5 md5;

  // The unchanged-file test.
  StrBuf have;
  const char* replyVar = nullptr;
  if (digestType) {
    f->Digest(DigestKindFromName(*digestType), &have, e);
    if (!e->Test() && serverDigest && have == *serverDigest) replyVar = "sha";
  } else if (serverDigest || pendingDigest) {
    f->SetTranslator(ToUtf8(client));
    f->DigestMD5(&have, e);
    if (!e->Test() &&
        ((serverDigest && have == *serverDigest) || (pendingDigest && have == *pendingDigest)))
      replyVar = "digest";
  }
  if (replyVar) {
    client->StoreView(StrPtr("status"), StrPtr("same"));
    client->StoreView(StrPtr(replyVar), have);
    client->InvokeConfirm(confirmV.Text());
    if (!e->Test() && perms && revertUnchanged) {
      if (depotTime && (f->Stat() & STAT_WRITABLE)) {
        f->modTime_ = depotTime->ToInt64();
        f->ChmodTime(e);
      }
      if (!e->Test()) f->ChmodOrCopy(PermFor(*perms), e);
    }
    return;
  }

  int64_t size = 0;
  if (!e->Test()) f->Open(FOM_READ, e);
  // Once open, one status of the descriptor gives the time and the size of what is read.
  int64_t modTime = 0;
  int64_t openSize = 0;
  const bool fromOpen = !e->Test() && f->OpenStatus(&modTime, &openSize);
  if (!fromOpen) modTime = f->StatModeTime();
  if (modTime != 0 && level < 17) client->SetInt64(StrPtr("time"), modTime);
  if (!e->Test()) {
    size = fromOpen ? openSize : f->FileSize();
    client->SetInt64(StrPtr("fileSize"), size);
  }
  client->CountSentFile();
  client->InvokeConfirm(openV.Text());

  // The mode.
  const int64_t minSize = TunableTable::Value(kTuneNetDeltaTransferMinsize);
  const int64_t threshold = TunableTable::Value(kTuneNetDeltaTransferThreshold);
  bool chunked = chunkWrite && chunkMapWrite && minSize != 0 && threshold != 0 && size >= minSize;
  bool handleFailed = false;
  if (chunked && !e->Test()) {
    if (chunkMapHandle) {
      LastChance* held = client->Handles()->Get(*chunkMapHandle, e);
      if (!held) {
        handleFailed = true;
      } else if (held->ErrorFlag()) {
        chunked = false;
      }
    } else if (!hasChunkMap) {
      chunked = false;
    }
  }
  const bool sendMap = chunkMapWrite && size >= minSize && threshold != 0;
  if (!sendMap) chunked = false;

  int64_t sent = 0;
  bool sentChunked = false;
  if (!e->Test()) {
    f->SetTranslator(ToUtf8(client));
    ChunkMap mine;
    if (sendMap) client->SendChunkMap(pathV, &md5, size, &mine, *chunkMapWrite, e);
    if (!e->Test() && chunked) {
      std::unique_ptr<ChunkMap> theirs(client->LoadServerChunkMap(e));
      std::unique_ptr<ChunkVArray> missing(theirs ? mine.MissingChunks(theirs.get(), e) : nullptr);
      StrBuf note;
      const int64_t toSend = missing ? missing->Count() : mine.ChunkCount();
      if (e->Test() || !mine.DeltaWorthwhile(toSend, &note, true)) {
        chunked = false;
      } else {
        client->SendFileChunked(f.get(), missing.get(), pathV, handleV, *chunkWrite, e);
        sent = size;
        sentChunked = true;
      }
    }
    if (!sentChunked && !e->Test())
      client->SendFilePlain(f.get(), &md5, &sent, size, level >= 17 && !sendMap, handleV, writeV,
                            pathV, e);
    Error closing;
    f->Close(&closing);
    if (!e->Test()) e->MergeFrom(closing);
    if (!e->Test()) {
      if (perms && !reopen)
        f->ChmodOrCopy(PermFor(*perms), e);
      else if (reopen && level >= 42)
        f->ChmodOrCopy(PERM_RW, e);
    }
  }
  f.reset();

  // A failed send carries no digest or size: they would describe only the part that was read.
  if (level >= 17) {
    if (!e->Test()) {
      if (level >= 19) client->SetInt64(StrPtr("fileSize"), sent);
      StrBuf digest;
      md5.Final(&digest);
      client->StoreView(StrPtr("digest"), digest);
    }
    if (modTime != 0) client->SetInt64(StrPtr("time"), modTime);
  }
  if (sentChunked || handleFailed) {
    client->StoreEmpty(StrPtr("chunking"));
    if (index) client->StoreView(StrPtr("index"), *index);
  }
  client->InvokeConfirm(e->Test() ? declineV.Text() : confirmV.Text());
  client->ReportHandlerError(e);
}
