// The deferred route of the file services: the second and later plain files of a command whose
// content is written into one of this library's own file objects go to the file workers. The open
// runs on the receiving thread (every check, files.cc), the pieces are kept, and the close hands
// the file to a worker that hashes, writes, closes, checks the digest and renames. When its
// directory is held and nothing needs a look at the path first, the worker also makes the
// exclusive create below that directory: the create was most of what the receiving thread spent
// on a small file. A create that does not take leaves the file to the route that looks first, on
// the receiving thread, in its turn. What the user and the server are told about the file (its
// errors, the sync time, the answer to client-Ack) waits in the Client's FileWorkers queue and
// goes out in the order of the messages. Anything out of the plain sequence (another message,
// another handle, the same path again or one below a queued file, a file held when the next
// opens) settles the queue first, and a file is kept no further than kHeldLimit bytes (files.cc)
// before it is written as it arrives.
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/fileworkers.h"
#include "client/services/clientfile.h"
#include "client/services/files_internal.h"
#include "files/filesys.h"
#include "files/helddirs.h"
#include "net/rpc/rpctransport.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/strbuf.h"
#include "support/strbufdict.h"

namespace services::internal {
namespace {

// The close of a file a worker finishes. Owns the ClientFile, which it took out of its handle
// slot at the close (the slot still learns of its failure when it is deleted).
class ClosingFile : public FileWorkers::Item {
 public:
  ClosingFile(Client* client, FileWorkers* workers, ClientFile* cf, bool commit)
      : client_(client),
        workers_(workers),
        cf_(cf),
        commit_(commit),
        path_((cf->target ? cf->target : cf->file)->Path()->Text()) {
    workers_->paths.insert(path_);
  }
  ~ClosingFile() override {
    if (workers_->spare.size() < FileWorkers::kMaxSpare) {
      cf_->keptData.Clear();
      workers_->spare.push_back(std::move(cf_->keptData));
    }
    delete cf_;
    auto at = workers_->paths.find(path_);
    if (at != workers_->paths.end()) workers_->paths.erase(at);
  }

  void Work() override {
    if (cf_->createIn) {
      // Never null: MayHold said so before the create was put off.
      FileIOBinary* binary = CreatesThroughBinaryOpen(cf_->file.get());
      const Created created = CreateInDir(binary, *cf_->createIn, &writeError_);
      cf_->createIn.reset();
      if (created == Created::kNotTaken || created == Created::kDirGone) {
        lookFirst_ = true;
        dirGone_ = created == Created::kDirGone;
        return;
      }
      if (created == Created::kFailed) {
        cf_->MarkFailed();
        return;
      }
      StartDigest(cf_);
    }
    WriteAndClose();
  }

  void Finish(bool) override {
    if (WorkFailed()) {
      // Whatever the worker got done, the file is not installed as sent: it goes, and is declined.
      cf_->MarkFailed();
      writeError_.Set(MsgClient::OutOfMemory);
    } else if (lookFirst_ && OpenPutOff(client_, cf_, dirGone_, &writeError_)) {
      WriteAndClose();
      if (cf_->changesLinks) client_->HeldDirectories()->Clear();
    }
    client_->ReportHandlerError(&writeError_);
    client_->SetSyncTime(syncTime_);
    if (closeError_.Test()) cf_->MarkFailed();
    client_->ReportHandlerError(&closeError_);
  }

 private:
  // Writes the kept pieces, closes, checks the digest and installs: on a worker, or on the
  // receiving thread for a file that went the route that looks first.
  void WriteAndClose() {
    const char* p = cf_->keptData.Text();
    uint32_t at = 0;
    for (uint32_t end : cf_->keptEnds) {
      WritePiece(cf_, StrPtr(p + at, end - at), &writeError_);
      at = end;
      if (writeError_.Test()) {
        cf_->MarkFailed();
        break;
      }
    }
    syncTime_ = CloseFileObject(cf_, true, &closeError_);
    VerifyDigest(cf_, commit_, &closeError_);
    if (!closeError_.Test() && !cf_->Failed() && commit_) InstallFile(cf_, &closeError_);
  }

  Client* client_;
  FileWorkers* workers_;
  ClientFile* cf_;
  bool commit_;
  std::string path_;
  Error writeError_;
  Error closeError_;
  int64_t syncTime_ = 0;
  // The put-off create did not take: Finish opens the file the way that looks first; dirGone_
  // because its directory was no longer the one at its path.
  bool lookFirst_ = false;
  bool dirGone_ = false;
};

// What an open does to the sync time, behind the files queued before it.
class ZeroSyncTime : public FileWorkers::Item {
 public:
  explicit ZeroSyncTime(Client* client) : client_(client) {}
  void Finish(bool) override { client_->SetSyncTime(0); }

 private:
  Client* client_;
};

// client-Ack behind the files queued before it. The handle's slot is the one the name found when
// the message came: later opens under the name may take an earlier free slot.
class DeferredAck : public FileWorkers::Item {
 public:
  DeferredAck(Client* client, const StrPtr& confirm, const StrPtr* decline, HandleEntry* entry)
      : client_(client), confirm_(confirm), hasDecline_(decline != nullptr), entry_(entry) {
    if (decline) decline_.Set(*decline);
    StrPtr name, value;
    for (int i = 0; client->EntryAt(i, &name, &value); ++i) {
      if (name == "func" || name == "data") continue;
      received_.StoreValue(name, value);
    }
  }

  void Finish(bool live) override {
    int errors = 0;
    if (entry_) {
      errors = entry_->anyError;
      entry_->anyError = 0;
    }
    const int64_t syncTime = client_->SyncTime();
    client_->SetSyncTime(0);
    if (!live) return;
    if (!errors) {
      if (syncTime != 0) client_->SetInt64("syncTime", syncTime);
      client_->InvokeConfirmEchoing(confirm_.Text(), &received_);
    } else if (hasDecline_) {
      client_->InvokeConfirmEchoing(decline_.Text(), &received_);
    }
  }

 private:
  Client* client_;
  StrBuf confirm_;
  StrBuf decline_;
  bool hasDecline_;
  HandleEntry* entry_;
  StrBufDict received_;
};

}  // namespace

std::unique_ptr<FileWorkers::Item> MakeClosingFile(Client* client, FileWorkers* workers,
                                                   ClientFile* cf, bool commit) {
  return std::make_unique<ClosingFile>(client, workers, cf, commit);
}

std::unique_ptr<FileWorkers::Item> MakeZeroSyncTime(Client* client) {
  return std::make_unique<ZeroSyncTime>(client);
}

}  // namespace services::internal

// --- The queue of deferred file work

FileWorkers* Client::Workers() {
  if (!deferFiles_) return nullptr;
  if (!workers_) workers_.reset(new FileWorkers);
  return workers_.get();
}

void Client::SettleFiles(bool live) {
  if (workers_) workers_->Drain(live);
  ClientFile* cf = heldFile_;
  if (!cf) return;
  heldFile_ = nullptr;
  if (cf->createIn && !cf->Failed()) {
    Error e;
    services::internal::OpenPutOff(this, cf, false, &e);
    ReportHandlerError(&e);
  }
  const char* p = cf->keptData.Text();
  uint32_t at = 0;
  for (uint32_t end : cf->keptEnds) {
    if (cf->Failed()) break;
    Error e;
    services::internal::WritePiece(cf, StrPtr(p + at, end - at), &e);
    at = end;
    if (e.Test()) cf->MarkFailed();
    ReportHandlerError(&e);
  }
  cf->keptData.Clear();
  cf->keptEnds.clear();
}

bool Client::DeferAck(const StrPtr& confirm, const StrPtr* decline, const StrPtr* handle) {
  if (!workers_ || !workers_->Pending()) return false;
  if (heldFile_) {
    SettleFiles(true);
    return false;
  }
  HandleEntry* entry = handle ? handles_->FindEntry(*handle, nullptr) : nullptr;
  workers_->Add(std::make_unique<services::internal::DeferredAck>(this, confirm, decline, entry),
                false, 0);
  return true;
}

void Client::InvokeConfirmEchoing(const char* function, StrDict* received) {
  if (serverLevel_ < 6) StorePerCommandVars();
  StrPtr name, value;
  for (int i = 0; received->EntryAt(i, &name, &value); ++i) StoreValue(name, value);
  InvokeWithFlowControl(function);
}

void Client::BeforeReceive() {
  if (!workers_ || !workers_->Pending()) return;
  // The server may be waiting for the answers queued before it sends more: unless more is here
  // already, they go out before the read.
  RpcTransport* t = Transport();
  bool more = InputWaiting(false);
  if (t && !more) {
    struct pollfd p = {t->SocketDescriptor(), POLLIN, 0};
    more = p.fd >= 0 && ::poll(&p, 1, 0) > 0;
  }
  // The answers finished here are ready together: they go out in pieces as large as the stream's
  // buffer, not one small send each.
  const bool held = HoldOutput(true);
  if (more)
    workers_->FinishReady(true);
  else
    workers_->Drain(true);
  HoldOutput(held);
}

void Client::BeforeHandler(const StrPtr& function) {
  if (!workers_ || (!workers_->Pending() && !heldFile_)) return;
  // These decide for themselves whether to join the queue.
  if (function == "client-OpenFile" || function == "client-WriteFile" ||
      function == "client-CloseFile" || function == "client-Ack" || function == "client-SendFile")
    return;
  SettleFiles(true);
}
