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
//
// The second and later plain sends of a command go to the file workers (client/fileworkers.h): a
// worker opens the file, reads it ahead and hashes what it read, and the replies are built later
// on this thread from exactly those bytes, in the order of the requests, with the same messages,
// errors and user calls as a send done here from start to end.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/fileworkers.h"
#include "client/services/clientfile.h"
#include "client/services/dialoguehandles.h"
#include "client/services/servicetable.h"
#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiounicode.h"
#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/messages/msgclienttransfer.h"
#include "support/strbufdict.h"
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

// The close of a file that was sent, and the permissions the server asked for after it. A failure
// of either goes to e only when e holds nothing yet: a read error stays the reason.
void CloseSentFile(FileSys* f, const StrPtr* perms, bool reopen, int level, Error* e) {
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

// What a worker read of a file ahead of its send: the blocks as the reads returned them (one
// FileSys::BufferSize read each, the same reads a send done here makes), already in the digest,
// and whether the reading came to its end there (at the end of the file, or at a read that failed:
// the failure is the block after the last).
struct ReadAhead {
  StrBuf bytes;
  std::vector<uint32_t> ends;
  bool finished = false;
  bool failed = false;
  Error failure;
};

// Where the blocks of a plain send come from: what was read ahead, then the open file.
class PlainSource {
 public:
  PlainSource(FileSys* file, const ReadAhead* ahead) : file_(file), ahead_(ahead) {}

  // As FileSys::Read into space (room for block bytes); *hashed tells whether the block is in the
  // digest already.
  int Read(char* space, int block, bool* hashed, Error* e) {
    *hashed = false;
    if (!ahead_) return file_->Read(space, block, e);
    if (next_ < ahead_->ends.size()) {
      const uint32_t end = ahead_->ends[next_++];
      const uint32_t n = end - at_;
      if (n > 0) std::memcpy(space, ahead_->bytes.Text() + at_, n);
      at_ = end;
      *hashed = true;
      return static_cast<int>(n);
    }
    if (!ahead_->finished) return file_->Read(space, block, e);
    if (ahead_->failed) {
      e->MergeFrom(ahead_->failure);
      return -1;
    }
    return 0;
  }

 private:
  FileSys* file_;
  const ReadAhead* ahead_;
  size_t next_ = 0;
  uint32_t at_ = 0;
};

// The plain send's loop: blocks through "write" with "handle" until the end, a failure or a
// dropped connection.
void SendPlainBlocks(Client* client, PlainSource* source, MD5* md5, int64_t* sent, int64_t size,
                     bool feedMd5, const StrPtr& handle, const StrPtr& write, const StrPtr& path,
                     Error* e) {
  std::unique_ptr<ClientProgressReport> progress(
      MakeProgress(client, size, path, 3, ClampToInt(size / 1024)));
  const StrBuf function(write);
  const int block = FileSys::BufferSize();
  while (!client->Dropped()) {
    StrBuf* body = client->MakeVar("data");
    const uint32_t start = body->Length();
    char* space = body->AddSpace(static_cast<uint32_t>(block));
    bool hashed = false;
    const int n = source->Read(space, block, &hashed, e);
    if (e->Test() || n < 0) {
      client->DropMadeVar();
      // A read that failed without saying why must still end the send in "decline".
      if (!e->Test()) e->Set(MsgClientTransfer::CantReadFile).AddArg(path);
      if (progress) progress->Increment(0, ProgressReport::kFailed);
      return;
    }
    body->SetLength(start + static_cast<uint32_t>(n));
    if (n == 0) {
      client->DropMadeVar();
      if (progress) progress->SetPosition(ClampToInt(size / 1024), ProgressReport::kFinished);
      return;
    }
    body->PutTerminator();
    *sent += n;
    if (progress) progress->SetPosition(ClampToInt(*sent / 1024), ProgressReport::kRunning);
    if (md5 && feedMd5 && !hashed) md5->UpdateBytes(space, static_cast<size_t>(n));
    client->AddSentBytes(n);
    client->StoreView(StrPtr("handle"), handle);
    client->InvokeWithFlowControl(function.Text());
    // A short read that brings the count to the size the file had when opened is its end: the
    // read that would only confirm it is saved. A short read before that size reads on.
    if (n < block && *sent == size) {
      if (progress) progress->SetPosition(ClampToInt(size / 1024), ProgressReport::kFinished);
      return;
    }
  }
}

// The file object is one of this library's own, whose open, reads and close touch only its own
// state, so a worker may run them; a user's own class opens its own way, here.
bool ReadableOnWorker(FileSys* f) {
  const std::type_info& t = typeid(*f);
  return t == typeid(FileIOBinary) || t == typeid(FileIOCompress) || t == typeid(FileIOBuffer) ||
         t == typeid(FileIOUnicode) || t == typeid(FileIOUTF16) || t == typeid(FileIOUTF8);
}

// The most a worker reads ahead of one send; a larger file's rest is read here, from the same open
// file, when its replies go out. Also what each queued send counts against the queue's bytes, so
// no more than FileWorkers::kMaxBytes / kReadAheadLimit files wait open at once.
constexpr uint32_t kReadAheadLimit = 1 << 20;
// The largest read-ahead buffer kept for the next file.
constexpr uint32_t kSpareLimit = 256 << 10;

// A plain send whose file a worker opens, reads ahead and hashes; its replies go out in Finish, in
// the order of the requests. Everything the replies need is copied here when the request comes.
class SendingFile : public FileWorkers::Item {
 public:
  struct Request {
    StrBuf path, handle, open, write, confirm, decline;
    std::unique_ptr<StrBuf> perms;
    bool reopen = false;
    int level = 0;
  };

  SendingFile(Client* client, FileWorkers* workers, std::unique_ptr<FileSys> file, Request request)
      : client_(client),
        workers_(workers),
        file_(std::move(file)),
        request_(std::move(request)),
        path_(file_->Path()->Text()),
        block_(FileSys::BufferSize()) {
    StrPtr name, value;
    for (int i = 0; client->EntryAt(i, &name, &value); ++i) {
      if (name == "func" || name == "data") continue;
      received_.StoreValue(name, value);
    }
    if (!workers_->spare.empty()) {
      ahead_.bytes = std::move(workers_->spare.back());
      workers_->spare.pop_back();
    }
    workers_->paths.insert(path_);
    ++workers_->sends;
  }

  ~SendingFile() override {
    // A buffer grown by a large file is not kept: the spares live as long as the connection.
    if (workers_->spare.size() < FileWorkers::kMaxSpare && ahead_.bytes.Size() <= kSpareLimit) {
      ahead_.bytes.Clear();
      workers_->spare.push_back(std::move(ahead_.bytes));
    }
    file_.reset();
    auto at = workers_->paths.find(path_);
    if (at != workers_->paths.end()) workers_->paths.erase(at);
    --workers_->sends;
  }

  // The open, its status, the reads up to the limit and, when they reach the end, the close.
  void Work() override {
    FileSys* f = file_.get();
    f->Open(FOM_READ, &openError_);
    int64_t openSize = 0;
    const bool fromOpen = !openError_.Test() && f->OpenStatus(&modTime_, &openSize);
    if (!fromOpen) modTime_ = f->StatModeTime();
    if (openError_.Test()) return;
    size_ = fromOpen ? openSize : f->FileSize();
    f->SetTranslator(nullptr);
    const bool hash = request_.level >= 17;
    // One digest object per worker, used again for every file it finishes: making one looks the
    // digest up in the library each time. A file whose reading goes on later takes it along. It
    // is the file's own while the file is read, so a read that ends in an exception takes what it
    // had hashed away with it rather than into the next file's digest.
    thread_local std::unique_ptr<MD5> workerMd5;
    std::unique_ptr<MD5> ownMd5;
    if (hash) ownMd5 = workerMd5 ? std::move(workerMd5) : std::make_unique<MD5>();
    MD5* md5 = ownMd5.get();
    int64_t total = 0;
    while (!ahead_.finished && ahead_.bytes.Length() < kReadAheadLimit) {
      const uint32_t start = ahead_.bytes.Length();
      char* space = ahead_.bytes.AddSpace(static_cast<uint32_t>(block_));
      const int n = f->Read(space, block_, &ahead_.failure);
      if (ahead_.failure.Test() || n < 0) {
        ahead_.bytes.SetLength(start);
        ahead_.finished = ahead_.failed = true;
        break;
      }
      ahead_.bytes.SetLength(start + static_cast<uint32_t>(n));
      ahead_.ends.push_back(ahead_.bytes.Length());
      if (md5) md5->UpdateBytes(space, static_cast<size_t>(n));
      total += n;
      ahead_.finished = n == 0 || (n < block_ && total == size_);
    }
    if (!ahead_.finished) {
      md5_ = std::move(ownMd5);
      return;
    }
    closed_ = true;
    if (ahead_.failed) {
      // The read's failure is the reason; the close can add nothing to it, and no digest goes.
      Error ignored;
      f->Close(&ignored);
      if (md5) {
        StrBuf unused;
        md5->Final(&unused);
      }
    } else {
      CloseSentFile(f, request_.perms.get(), request_.reopen, request_.level, &closeResult_);
      if (md5) md5->Final(&digest_);
    }
    if (ownMd5) workerMd5 = std::move(ownMd5);
  }

  // The replies, as a send done here from start to end makes them.
  void Finish(bool) override {
    Client* client = client_;
    const Request& r = request_;
    Error e;
    e.MergeFrom(openError_);
    // Nothing the worker read is sent: the file is declined for want of memory.
    if (WorkFailed()) e.Set(MsgClient::OutOfMemory);
    if (modTime_ != 0 && r.level < 17) client->SetInt64(StrPtr("time"), modTime_);
    if (!e.Test()) client->SetInt64(StrPtr("fileSize"), size_);
    client->CountSentFile();
    client->InvokeConfirmEchoing(r.open.Text(), &received_);

    int64_t sent = 0;
    if (!e.Test()) {
      PlainSource source(file_.get(), &ahead_);
      SendPlainBlocks(client, &source, md5_.get(), &sent, size_, r.level >= 17, r.handle, r.write,
                      r.path, &e);
      if (closed_) {
        if (!e.Test()) e.MergeFrom(closeResult_);
      } else {
        CloseSentFile(file_.get(), r.perms.get(), r.reopen, r.level, &e);
      }
    }
    file_.reset();

    if (r.level >= 17) {
      if (!e.Test()) {
        if (r.level >= 19) client->SetInt64(StrPtr("fileSize"), sent);
        if (md5_) md5_->Final(&digest_);
        client->StoreView(StrPtr("digest"), digest_);
      }
      if (modTime_ != 0) client->SetInt64(StrPtr("time"), modTime_);
    }
    client->InvokeConfirmEchoing(e.Test() ? r.decline.Text() : r.confirm.Text(), &received_);
    client->ReportHandlerError(&e);
  }

 private:
  Client* client_;
  FileWorkers* workers_;
  std::unique_ptr<FileSys> file_;
  Request request_;
  std::string path_;
  const int block_;
  StrBufDict received_;

  // Set by Work, read by Finish.
  Error openError_;
  int64_t modTime_ = 0;
  int64_t size_ = 0;
  ReadAhead ahead_;
  // The digest of a file read to its end by Work; the digest object of one whose reading goes on
  // here.
  StrBuf digest_;
  std::unique_ptr<MD5> md5_;
  bool closed_ = false;
  // What the close and the permissions after it left, when Work closed the file.
  Error closeResult_;
};

}  // namespace

// --- The sending loops

void Client::SendFilePlain(FileSys* file, MD5* md5, int64_t* sent, int64_t size, bool feedMd5,
                           const StrPtr& handle, const StrPtr& write, const StrPtr& path,
                           Error* e) {
  PlainSource source(file, nullptr);
  SendPlainBlocks(this, &source, md5, sent, size, feedMd5, handle, write, path, e);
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
    client->SettleFiles(true);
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

  // Only a plain send (no digest to compare first, no chunks, no translation) may go to a worker,
  // and only behind other sends; anything else waits for what is queued before it.
  FileWorkers* workers = client->Workers();
  const bool mayDefer = workers && !client->HeldFile() && workers->Count() == workers->sends &&
                        !skipDigestCheck && !digestType && !serverDigest && !pendingDigest &&
                        !chunkMapWrite && !ToUtf8(client);
  if (!mayDefer) client->SettleFiles(true);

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
    client->SettleFiles(true);
    client->ReportHandlerError(e);
    f.reset();
  }
  if (f && mayDefer && (type & kTypeKindMask) != TYPE_SYMLINK && ReadableOnWorker(f.get()) &&
      workers->Admit()) {
    SendingFile::Request request;
    request.path.Set(pathV);
    request.handle.Set(handleV);
    request.open.Set(openV);
    request.write.Set(writeV);
    request.confirm.Set(confirmV);
    request.decline.Set(declineV);
    if (perms) request.perms = std::make_unique<StrBuf>(*perms);
    request.reopen = reopen;
    request.level = level;
    workers->Add(std::make_unique<SendingFile>(client, workers, std::move(f), std::move(request)),
                 true, kReadAheadLimit);
    return;
  }
  client->SettleFiles(true);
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
    CloseSentFile(f.get(), perms.get(), reopen, level, e);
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
