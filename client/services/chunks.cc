// Receiving files in chunks: "client-ChunkMap" answers which chunks of the server's new revision
// the workspace file lacks and keeps the server's map in a temporary file; "client-WriteFileChunks"
// builds the new file from the chunks the old one already holds and the chunks that arrive. Also
// the per-command statistics and temporary-file list they keep in the handle table.
//
// Safety rules: a chunk is written only where the server's map puts a chunk of that digest, and
// only when its length is the length the map gives it, so no chunk can shift or overwrite the rest
// of the file. The local file a map is built from is checked against the client path as the files
// written are, through the links on its way. The new file is built in order, the old file's pieces
// copied up to the first chunk still to arrive; when it was opened with a digest to check, every
// byte written is handed in order to a hash on a thread of its own (chunkhasher.h), and when that
// answer cannot be had the finished file is read back and hashed. A file that never got all its
// chunks fails the close. The chunks kept in memory ahead of their turn for that hash are bounded
// by one budget for the command and its extra connections (KeptAheadBudget); past it they are
// read back from the new file, after what the file object still holds of its writes is put there.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/services/chunkhasher.h"
#include "client/services/chunkstate.h"
#include "client/services/clientfile.h"
#include "client/services/servicetable.h"
#include "client/services/strinttree.h"
#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclientfiles.h"
#include "support/messages/msgclienttransfer.h"
#include "support/messages/msghandle.h"
#include "support/strdict.h"
#include "support/threadflags.h"
#include "support/ticktimer.h"
#include "support/trythread.h"
#include "support/tunables.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// Longer than the coarsest tick file times are stamped with (10 ms at 100 Hz).
constexpr int64_t kStampSettledNs = 50'000'000;

// The piece of the old file copied at a time, and handed to the hash.
constexpr int64_t kCopyBlock = int64_t{1} << 20;
// The old file's pages are given back in steps of at least this.
constexpr int64_t kReleaseStep = int64_t{8} << 20;
// The new file's write-out is started behind the in-order copies in steps of at least this.
constexpr int64_t kWriteBackStep = int64_t{16} << 20;

// The replaced file is freed on a thread of its own from this size on: below it the wait is shorter
// than starting the thread is worth.
constexpr int64_t kFreeInBackgroundFrom = int64_t{16} << 20;

// Closes fd on a thread of its own. The last descriptor of a file that was replaced meanwhile
// frees its blocks as it closes, which on some file systems waits a good part of a second for the
// disk (discarding a gigabyte): nothing the command's answer needs to wait for. Without a thread to
// spare it closes here.
void CloseInBackground(int fd) {
  if (!TryDetachThread([fd] { close(fd); })) close(fd);
}

// The chunk offsets of a file being built from chunks, with the length the server's map gives each
// digest still to come and the number of places still empty. The new file is built in order: the
// pieces the old file holds are copied up to the first one still to arrive, so that with a digest
// to check every byte can be hashed in order as it is written.
class ChunkPlacement : public StrIntsTree {
 public:
  StrIntTree lengths;
  int64_t pending = 0;

  // One stretch of the new file: copied from the old file at from, or (from -1) a chunk to arrive.
  struct Piece {
    int64_t from, to, length;
    std::string digest;  // arriving pieces only
  };
  std::vector<Piece> order;
  size_t next = 0;               // the first piece not yet copied or hashed
  std::unique_ptr<FileSys> old;  // open while pieces remain to be copied
  // Hashes the new file in order as it is built, when a digest is to be checked; null otherwise,
  // once its answer was taken or when the bytes written can no longer all be handed to it.
  std::unique_ptr<ChunkOrderHasher> hasher;
  // Arrived chunks the hash has not reached yet, with the number of their places still ahead; the
  // bytes are counted against the command's budget while kept.
  struct Early {
    std::string bytes;
    int uses = 0;
  };
  std::unordered_map<std::string, Early> early;
  size_t earlyBytes = 0;
  std::shared_ptr<KeptAheadBudget> budget;
  void DropEarly() {
    budget->Give(static_cast<int64_t>(earlyBytes));
    earlyBytes = 0;
    early.clear();
  }

  // The old file's cached pages are given back as the in-order copies pass them, while this thread
  // mostly waits for the hash: the file is about to be replaced, and the rename would otherwise
  // free them all at once on the way to the answer. A file that stays only loses its cache. The
  // descriptor is held until the placement goes, after the rename: the replaced file is then freed
  // at its close, in the background, instead of within the rename.
  int oldFd = -1;                   // the old file
  int64_t oldSize = 0;              // its size when opened
  std::vector<int64_t> neededFrom;  // per piece: the lowest old offset it or a later one reads
  int64_t released = 0;             // the old file's pages below are given back
  // The new file's write-out is started below this: the rename over the old file would otherwise
  // start it for the whole file and wait for it. On a thread of its own when there is one (a call
  // that waits for a busy disk would stall the hash behind this thread); here otherwise, where the
  // thread mostly waits for the hash anyway.
  std::unique_ptr<WriteBehind> writeBehind;
  int64_t writtenBack = 0;
  void WriteBack(FileSys* file, int64_t below) {
    if (below - writtenBack < kWriteBackStep) return;
    if (writeBehind)
      writeBehind->Upto(below);
    else
      file->StartWriteBack(writtenBack, below - writtenBack);
    writtenBack = below;
  }
  ~ChunkPlacement() override {
    if (budget) budget->Give(static_cast<int64_t>(earlyBytes));
    if (oldFd >= 0 && oldSize >= kFreeInBackgroundFrom)
      CloseInBackground(oldFd);
    else if (oldFd >= 0)
      close(oldFd);
  }
  void ReleaseOld(int64_t below, bool all) {
    if (oldFd < 0) return;
    below &= ~int64_t{4095};
    if (!all && below - released < kReleaseStep) return;
    // Advice only: a refusal changes nothing written or read.
    (void)posix_fadvise(oldFd, released, all ? 0 : below - released, POSIX_FADV_DONTNEED);
    released = below;
  }
};

// Adds the time since construction to the statistics (when kept) at every exit.
class ProcessingTime {
 public:
  explicit ProcessingTime(CDCStats* stats) : stats_(stats) { timer_.Start(); }
  ~ProcessingTime() {
    if (stats_) stats_->processingMs += static_cast<int32_t>(timer_.Elapsed());
  }
  ProcessingTime(const ProcessingTime&) = delete;
  ProcessingTime& operator=(const ProcessingTime&) = delete;

 private:
  CDCStats* stats_;
  TickTimer timer_;
};

int DeltaDebugLevel() { return TunableTable::Value(kDebugDltxfer); }

// The statistics when dltxfer asks for them; null otherwise, and null with e set when they cannot
// be had.
CDCStats* StatsIfKept(Client* client, Error* e) {
  if (DeltaDebugLevel() < 1) return nullptr;
  return client->GetCDCStats(e);
}

// The ClientFile under the handle, or null with the reason in e.
ClientFile* FindClientFile(Client* client, const StrPtr& handle, Error* e) {
  LastChance* object = client->Handles()->Get(handle, e);
  if (!object) return nullptr;
  auto* file = dynamic_cast<ClientFile*>(object);
  if (!file) e->Set(MsgHandle::NoSuch).AddArg(handle);
  return file;
}

// Copies the whole target into the file object, in blocks of filesys.bufsize; the bytes copied.
int64_t CopyWholeTarget(ClientFile* cf, Error* e) {
  std::unique_ptr<FileSys> from(FileSys::MakeForType(TYPE_BINARY));
  from->SetPath(*cf->target->Path());
  from->Open(FOM_READ, e);
  if (e->Test()) return 0;
  const int size = FileSys::BufferSize();
  std::unique_ptr<char[]> buffer(new char[size]);
  int64_t copied = 0;
  for (;;) {
    const int n = from->Read(buffer.get(), size, e);
    if (n <= 0 || e->Test()) break;
    cf->file->Write(buffer.get(), n, e);
    if (e->Test()) break;
    copied += n;
  }
  // Only read from: its close cannot lose content.
  Error closing;
  from->Close(&closing);
  return copied;
}

// The first chunk of a file: the kept server map is taken and the new file planned, in order, from
// the pieces the target holds and the offsets of the chunks to arrive. Null, without a message,
// when no map was kept for the path; null with e set on a failure.
ChunkPlacement* PlaceKnownChunks(Client* client, ClientFile* cf, const StrPtr& path,
                                 CDCStats* stats, Error* e) {
  HandleEntry* slot = client->Handles()->FindEntry(StrPtr(ClientTempFiles::kHandle), nullptr);
  auto* temps = slot ? dynamic_cast<ClientTempFiles*>(slot->object) : nullptr;
  if (!temps) return nullptr;
  std::unique_ptr<FileSys> kept(temps->Take(path));
  if (!kept) return nullptr;
  ChunkMap server;
  server.Read(kept->Path()->Text(), e);
  kept.reset();
  if (e->Test()) return nullptr;
  if (stats) {
    ++stats->files;
    stats->fileBytes += server.TotalSize();
  }

  auto placement = std::make_unique<ChunkPlacement>();
  placement->budget = client->KeptAhead();
  // The map built while answering "client-ChunkMap" serves while the file is the one it was built
  // from; otherwise (or when none was kept) the file is mapped afresh.
  std::unique_ptr<ChunkMap> have(temps->TakeLocalMap(path, cf->target->Path()->Text()));
  if (!have) {
    have = std::make_unique<ChunkMap>();
    have->CreateFromPath(cf->target->Path()->Text(), e);
    if (e->Test()) return nullptr;
  }
  std::unique_ptr<ChunkVTree> haveTree(have->MakeTree(e));
  if (!haveTree || e->Test()) return nullptr;
  placement->old.reset(FileSys::MakeForType(TYPE_BINARY));
  placement->old->SetPath(*cf->target->Path());
  placement->old->Open(FOM_READ, e);
  if (e->Test()) return nullptr;

  std::vector<ChunkPlacement::Piece>& order = placement->order;
  ChunkRecord record;
  server.ResetIterator();
  while (!e->Test() && server.Next(&record)) {
    auto* held = static_cast<ChunkRecord*>(haveTree->FindElement(&record));
    if (held && held->length == record.length) {
      // Neighbours in both files are copied as one stretch.
      ChunkPlacement::Piece* last = order.empty() ? nullptr : &order.back();
      if (last && last->from >= 0 && last->from + last->length == held->offset &&
          last->to + last->length == record.offset) {
        last->length += held->length;
      } else {
        order.push_back({held->offset, record.offset, held->length, std::string()});
      }
    } else {
      if (!placement->Append(record.digest, record.offset) ||
          !placement->lengths.Put(record.digest, static_cast<int>(record.length))) {
        e->Set(MsgClientFiles::CantReceiveFile).AddArg(path);
      }
      ++placement->pending;
      order.push_back({-1, record.offset, record.length, record.digest.ToString()});
    }
  }
  server.ResetIterator();
  if (e->Test()) return nullptr;
  if (!cf->expectedDigest.Empty() && cf->digest) {
    placement->hasher = std::make_unique<ChunkOrderHasher>(cf->file->Path()->Text());
    if (!placement->hasher->Start()) placement->hasher.reset();
  }
  placement->oldFd = open(cf->target->Path()->Text(), O_RDONLY | O_CLOEXEC);
  struct stat oldStat {};
  if (placement->oldFd >= 0 && fstat(placement->oldFd, &oldStat) == 0)
    placement->oldSize = static_cast<int64_t>(oldStat.st_size);
  if (placement->hasher) {
    placement->writeBehind = std::make_unique<WriteBehind>(cf->file->Path()->Text());
    if (!placement->writeBehind->Start()) placement->writeBehind.reset();
    placement->neededFrom.assign(order.size() + 1, INT64_MAX);
    for (size_t i = order.size(); i-- > 0;) {
      placement->neededFrom[i] = placement->neededFrom[i + 1];
      if (order[i].from >= 0)
        placement->neededFrom[i] = std::min(placement->neededFrom[i], order[i].from);
    }
  }
  return placement.release();
}

// Copies the held piece into the new file, handing every byte to the hash when there is one. A
// short read (the old file shrank meanwhile) leaves the rest to the plain copy, which stops at the
// old file's end too, and the file to be hashed once finished.
void CopyHeldPiece(ClientFile* cf, ChunkPlacement* placement, const ChunkPlacement::Piece& p,
                   Error* e) {
  int64_t done = 0;
  if (placement->hasher) {
    placement->old->Seek(p.from, e);
    if (!e->Test()) cf->file->Seek(p.to, e);
    while (!e->Test() && done < p.length) {
      const int want = static_cast<int>(std::min(kCopyBlock, p.length - done));
      std::vector<char> block = placement->hasher->Spare();
      block.resize(static_cast<size_t>(want));
      const int n = placement->old->Read(block.data(), want, e);
      if (e->Test() || n <= 0) break;
      cf->file->Write(block.data(), n, e);
      if (e->Test()) return;
      block.resize(static_cast<size_t>(n));
      placement->hasher->Add(std::move(block));
      done += n;
      placement->ReleaseOld(std::min(p.from + done, placement->neededFrom[placement->next + 1]),
                            false);
      placement->WriteBack(cf->file.get(), p.to + done);
      if (n < want) break;
    }
    if (e->Test()) return;
    if (done < p.length) {
      placement->hasher.reset();
      placement->DropEarly();
    }
  }
  if (done < p.length)
    placement->old->CopyRange(p.from + done, p.length - done, cf->file.get(), p.to + done, e);
}

// Puts into the new file what its object still holds of the writes, for a reader that goes by the
// file on disk: a text file keeps its last write in its buffer until the next seek or the close.
// The seek goes where the object stands, so the next write lands where it would have.
void FlushWrites(ClientFile* cf, Error* e) { cf->file->Seek(cf->file->Tell(), e); }

// The chunk the message brought, written to all its places already: handed to the hash straight
// from the message at each place the hash reaches now, and kept only for places still behind a
// chunk to come. handed counts the places it was handed at.
struct Arrived {
  const StrPtr& hash;
  const StrPtr& data;
  int handed = 0;
  bool Is(const std::string& digest) const {
    return digest.size() == hash.Length() &&
           std::memcmp(digest.data(), hash.Text(), digest.size()) == 0;
  }
};

// Builds the new file on from the first piece not yet done: copies held pieces and hands arrived
// ones to the hash, up to the first piece still to arrive (without a hash, every held piece at
// once). arrived, when given, is the chunk just placed.
void BuildInOrder(ClientFile* cf, ChunkPlacement* placement, Arrived* arrived, Error* e) {
  std::vector<ChunkPlacement::Piece>& order = placement->order;
  while (placement->next < order.size() && !e->Test()) {
    const ChunkPlacement::Piece& p = order[placement->next];
    if (p.from >= 0) {
      CopyHeldPiece(cf, placement, p, e);
      if (e->Test()) return;
    } else if (placement->hasher) {
      if (placement->lengths.Get(StrPtr(p.digest.data(), static_cast<uint32_t>(p.digest.size()))))
        return;  // still to arrive
      auto kept = placement->early.end();
      if (arrived && arrived->Is(p.digest)) {
        placement->hasher->Add(arrived->data.Text(), static_cast<size_t>(arrived->data.Length()));
        ++arrived->handed;
      } else if ((kept = placement->early.find(p.digest)) == placement->early.end()) {
        // Neither here nor kept: the hash reads it back from the file, so what the file object
        // still holds of its writes goes there first.
        FlushWrites(cf, e);
        if (e->Test()) return;
        placement->hasher->AddWritten(p.to, p.length);
      } else {
        placement->hasher->Add(kept->second.bytes.data(), kept->second.bytes.size());
        if (--kept->second.uses == 0) {
          placement->earlyBytes -= kept->second.bytes.size();
          placement->budget->Give(static_cast<int64_t>(kept->second.bytes.size()));
          placement->early.erase(kept);
        }
      }
      placement->WriteBack(cf->file.get(), p.to + p.length);
    }
    ++placement->next;
  }
  if (placement->next == order.size() && placement->old) {
    placement->ReleaseOld(0, true);
    Error closing;  // read only: its close cannot lose anything written
    placement->old->Close(&closing);
    placement->old.reset();
    placement->DropEarly();
  }
}

// Hashes the finished file in order into the file's accumulator, which the close compares.
void HashFinishedFile(ClientFile* cf, Error* e) {
  FlushWrites(cf, e);
  if (e->Test()) return;
  cf->digest.reset(new MD5);
  std::unique_ptr<FileSys> back(FileSys::MakeForType(TYPE_BINARY));
  back->SetPath(*cf->file->Path());
  back->AttachDigest(cf->digest.get());
  back->Open(FOM_READ, e);
  if (e->Test()) return;
  const int size = FileSys::BufferSize();
  std::unique_ptr<char[]> buffer(new char[size]);
  while (back->Read(buffer.get(), size, e) > 0 && !e->Test()) {
  }
  // Only read from: its close cannot lose content.
  Error closing;
  back->Close(&closing);
}

// Once every chunk is in place: the rest of the old file's pieces are copied and, with a digest to
// check, the in-order hash is taken (or, when it cannot be had, the finished file hashed).
void HashWhenFinished(ClientFile* cf, ChunkPlacement* placement, Arrived* arrived, Error* e) {
  if (placement->pending != 0) return;
  BuildInOrder(cf, placement, arrived, e);
  if (e->Test() || cf->expectedDigest.Empty() || !cf->digest) return;
  std::unique_ptr<MD5> inOrder;
  if (placement->hasher) {
    // Every byte is in place and this thread only waits for the hash: the write-out that the
    // rename over the old file would otherwise start (and wait for) starts now, beside it.
    if (placement->writeBehind)
      placement->writeBehind->Upto(WriteBehind::kNoEnd);
    else
      cf->file->StartWriteBack(placement->writtenBack, 0);
    inOrder = placement->hasher->Finish();
  }
  placement->hasher.reset();
  if (inOrder)
    cf->digest = std::move(inOrder);
  else
    HashFinishedFile(cf, e);
}

void BuildOn(ClientFile* cf, ChunkPlacement* placement, Arrived* arrived, Error* e) {
  if (placement->pending != 0)
    BuildInOrder(cf, placement, arrived, e);
  else
    HashWhenFinished(cf, placement, arrived, e);
}

// Keeps the chunk for uses places the hash has not reached, when the command's budget has room;
// otherwise (or without the memory) the hash reads those places back from the new file.
void KeepEarly(ChunkPlacement* placement, const StrPtr& hash, const StrPtr& data, int uses) {
  const auto size = static_cast<size_t>(data.Length());
  if (!placement->budget->Take(static_cast<int64_t>(size))) return;
  try {
    ChunkPlacement::Early kept;
    kept.bytes.assign(data.Text(), size);
    kept.uses = uses;
    placement->early.emplace(hash.ToString(), std::move(kept));
  } catch (const std::bad_alloc&) {
    placement->budget->Give(static_cast<int64_t>(size));
    return;
  }
  placement->earlyBytes += size;
}

// Writes one received chunk at every place the map gives its digest.
void PlaceChunk(ClientFile* cf, ChunkPlacement* placement, const StrPtr& hash, const StrPtr& data,
                const StrPtr& path, Error* e) {
  const int* length = placement->lengths.Get(hash);
  // A digest the map does not name, or one already in place, has nowhere (more) to go.
  if (!length) return;
  if (static_cast<int64_t>(*length) != static_cast<int64_t>(data.Length())) {
    StrBuf got, want;
    got.AppendInt64(data.Length());
    want.AppendInt64(*length);
    e->Set(MsgClientTransfer::ChunkLengthMismatch)
        .AddArg(hash)
        .AddArg(path)
        .AddArg(got)
        .AddArg(want);
    return;
  }
  const StrIntsElement* places = placement->Get(hash);
  FileSys* f = cf->file.get();
  for (int i = 0; places && i < places->Count() && !e->Test(); ++i) {
    f->Seek(places->At(i), e);
    if (!e->Test()) f->Write(data.Text(), static_cast<int>(data.Length()), e);
  }
  if (e->Test()) return;
  const int count = places ? places->Count() : 0;
  placement->pending -= count;
  StrIntElement done;
  done.key.Set(hash);
  placement->lengths.RemoveElement(&done);
  Arrived arrived{hash, data};
  BuildOn(cf, placement, &arrived, e);
  if (!e->Test() && placement->hasher && count > arrived.handed)
    KeepEarly(placement, hash, data, count - arrived.handed);
}

}  // namespace

// --- KeptAheadBudget

std::shared_ptr<KeptAheadBudget> Client::MakeKeptAheadBudget() {
  return std::make_shared<KeptAheadBudget>();
}

bool KeptAheadBudget::Take(int64_t bytes) {
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held + bytes > limit_.load(std::memory_order_relaxed)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  const int64_t now = held + bytes;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

// --- CDCStats and ClientTempFiles

CDCStats::~CDCStats() {
  if (DeltaDebugLevel() < 3) return;
  const int64_t d = fileBytes - chunkBytes - chunkMapBytes;
  StrBuf seconds;
  MillisecondsText(processingMs, &seconds);
  DebugOut::Printf("Delta Transfer stats:\n");
  DebugOut::Printf("files/chunkmaps/chunks count+bytes:\n");
  DebugOut::Printf("%d+%d %d+%d %d+%d\n", files, static_cast<int32_t>(fileBytes), chunkMaps,
                   static_cast<int32_t>(chunkMapBytes), chunks, static_cast<int32_t>(chunkBytes));
  DebugOut::Printf("%d %s bytes transferred\n", static_cast<int32_t>(d < 0 ? -d : d),
                   d > 0 ? "fewer" : "more");
  DebugOut::Printf("Processing time: %ss\n", seconds.Text());
}

bool LocalFileStamp::Of(const char* path, LocalFileStamp* out) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<int64_t>(st.st_size);
  out->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

void ClientTempFiles::KeepLocalMap(const StrPtr& path, std::unique_ptr<ChunkMap> map,
                                   const LocalFileStamp& stamp) {
  localMaps_[std::string(path.Text(), static_cast<size_t>(path.Length()))] = {std::move(map),
                                                                              stamp};
}

std::unique_ptr<ChunkMap> ClientTempFiles::TakeLocalMap(const StrPtr& path, const char* file) {
  auto it = localMaps_.find(std::string(path.Text(), static_cast<size_t>(path.Length())));
  if (it == localMaps_.end()) return nullptr;
  LocalMap kept = std::move(it->second);
  localMaps_.erase(it);
  LocalFileStamp now;
  if (!LocalFileStamp::Of(file, &now) || !(now == kept.stamp)) return nullptr;
  return std::move(kept.map);
}

ClientTempFiles::~ClientTempFiles() {
  for (int i = 0; i < files_.Count(); ++i) delete static_cast<FileSys*>(files_.Get(i));
  files_.Clear();
  paths_.RemoveAll();
}

void ClientTempFiles::Add(const StrPtr& path, FileSys* file) {
  paths_.Put(path, files_.Count());
  files_.Put(file);
}

FileSys* ClientTempFiles::Take(const StrPtr& path) {
  const int* index = paths_.Get(path);
  if (!index) return nullptr;
  return static_cast<FileSys*>(files_.ReplaceAt(*index, nullptr));
}

CDCStats* Client::GetCDCStats(Error* e) {
  const StrPtr name(CDCStats::kHandle);
  if (HandleEntry* slot = Handles()->FindEntry(name, nullptr)) {
    if (auto* stats = dynamic_cast<CDCStats*>(slot->object)) return stats;
  }
  auto* stats = new CDCStats;
  if (!Handles()->Install(name, stats, e)) {
    delete stats;
    return nullptr;
  }
  return stats;
}

ClientTempFiles* Client::GetClientTempFiles(bool make, Error* e) {
  const StrPtr name(ClientTempFiles::kHandle);
  if (HandleEntry* slot = Handles()->FindEntry(name, nullptr)) {
    if (auto* temps = dynamic_cast<ClientTempFiles*>(slot->object)) return temps;
  }
  if (!make) return nullptr;
  auto* temps = new ClientTempFiles;
  if (!Handles()->Install(name, temps, e)) {
    delete temps;
    return nullptr;
  }
  return temps;
}

// --- client-ChunkMap

bool Client::AnswerChunkMap(const StrPtr& path, const StrPtr& index, const StrPtr& confirm,
                            ChunkMap* server, StrBuf* status, Error* e) {
  if (TunableTable::Value(kTuneNetDeltaTransferMinsize) == 0 ||
      TunableTable::Value(kTuneNetDeltaTransferThreshold) == 0) {
    status->Set("Delta Transfer disabled");
    return false;
  }
  // The file is read only where a file may be written: inside the client path, through links too.
  std::unique_ptr<FileSys> local(FileSys::MakeForType(TYPE_BINARY));
  local->SetPathChecked(path, e);
  if (e->Test()) return false;
  if (!CheckFilePermitted(local.get(), e, 0,
                          TunableTable::Value(kTuneFilesysRestrictsymlinks) != 0))
    return false;
  if (!FileSys::PathExists(local->Path()->Text())) {
    status->Set("missing");
    return false;
  }
  ClientTempFiles* temps = GetClientTempFiles(true, e);
  if (!temps) return false;
  StrBuf trailer;
  server->DigestHex(&trailer);
  if (trailer.Empty()) {
    status->Set("Empty chunk map veryfy hash");
    return false;
  }

  std::unique_ptr<FileSys> temp(FileSys::MakeForType(TYPE_BINARY));
  temp->SetDeleteOnClose();
  temp->SetGlobalTempName();
  const StrBuf tempPath(*temp->Path());
  temps->Add(path, temp.release());
  server->Write(tempPath.Text(), e);
  if (e->Test()) return false;

  // Stamped before it is read, so a change while it is mapped shows as a different stamp later.
  // File times move in coarse ticks: a file changed within the last few of them could change again
  // without its stamp moving, so its map is not kept.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  LocalFileStamp stamp;
  const bool stamped =
      LocalFileStamp::Of(local->Path()->Text(), &stamp) &&
      stamp.changed + kStampSettledNs < static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  auto have = std::make_unique<ChunkMap>();
  have->CreateFromPath(local->Path()->Text(), e);
  if (e->Test()) return false;
  std::unique_ptr<ChunkVArray> missing(server->MissingChunks(have.get(), e));
  if (!missing || e->Test()) return false;

  if (missing->Count() == 0) {
    StoreView(StrPtr("status"), StrPtr("same"));
    StoreView(StrPtr("index"), index);
    InvokeWithFlowControl(StrBuf(confirm).Text());
    return true;
  }
  if (!server->DeltaWorthwhile(missing->Count(), status, true)) return false;
  if (stamped) temps->KeepLocalMap(path, std::move(have), stamp);

  const int digestLength = static_cast<int>(missing->At(0)->digest.Length());
  int perMessage = FileSys::BufferSize() / (digestLength > 0 ? digestLength : 1);
  if (perMessage < 1) perMessage = 1;
  const StrBuf function(confirm);
  MD5 md5;
  for (int at = 0; at < missing->Count() && !Dropped();) {
    const int count = std::min(perMessage, missing->Count() - at);
    StrBuf* data = MakeVar("data");
    for (int i = at; i < at + count; ++i) {
      const StrBuf& digest = missing->At(i)->digest;
      data->Append(digest);
      md5.Update(digest);
    }
    at += count;
    if (at == missing->Count()) {
      StrBuf all;
      md5.Final(&all);
      StoreView(StrPtr("digest"), all);
    }
    SetInt64(StrPtr("total"), missing->Count());
    SetInt(StrPtr("count"), count);
    StoreView(StrPtr("status"), StrPtr("exists"));
    StoreView(StrPtr("index"), index);
    InvokeWithFlowControl(function.Text());
  }
  return true;
}

void ClientChunkMap(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* index = client->FindRequired("index", e);
  // Without it no answer can be given, and the server would wait for one.
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (e->Test()) return;
  const StrBuf pathCopy(*path), indexCopy(*index), confirmCopy(*confirm);

  if (DeltaDebugLevel() == 5) DebugOut::Printf("clientChunkMap: %s\n", pathCopy.Text());
  CDCStats* stats = StatsIfKept(client, e);
  if (e->Test()) return;
  ProcessingTime time(stats);

  std::unique_ptr<ChunkMap> server(client->LoadServerChunkMap(e));
  if (!server) return;
  if (stats) {
    ++stats->chunkMaps;
    stats->chunkMapBytes += server->Bytes().Length();
  }
  StrBuf status;
  if (client->AnswerChunkMap(pathCopy, indexCopy, confirmCopy, server.get(), &status, e)) return;
  if (status.Empty()) {
    if (e->Test())
      e->Fmt(&status, Error::kFmtNewline);
    else
      status.Set("Client error");
  }
  client->StoreView(StrPtr("index"), indexCopy);
  client->StoreView(StrPtr("status"), status);
  client->InvokeWithFlowControl(confirmCopy.Text());
}

// --- client-WriteFileChunks

void ClientWriteFileChunks(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* path = client->TranslatedFileNames()->FindRequired("path", e);
  const StrPtr* hash = client->Find("hash");
  const StrPtr* data = client->Find("data");
  if (GetThreadNullSync()) {
    if (hash && data) client->AddReceivedBytes(data->Length());
    return;
  }
  ClientFile* cf = e->Test() ? nullptr : FindClientFile(client, *handle, e);
  if (!cf || cf->Failed()) {
    if (e->Test()) {
      if (cf) cf->MarkFailed();
      client->ReportHandlerError(e);
    }
    return;
  }
  CDCStats* stats = StatsIfKept(client, e);
  if (e->Test()) {
    cf->MarkFailed();
    client->ReportHandlerError(e);
    return;
  }
  ProcessingTime time(stats);
  const StrBuf pathCopy(*path);

  if (!hash || !data) {
    if (cf->target) {
      const int64_t copied = CopyWholeTarget(cf, e);
      if (stats) {
        ++stats->files;
        stats->fileBytes += copied;
      }
    }
  } else {
    if (stats) {
      ++stats->chunks;
      stats->chunkBytes += data->Length();
    }
    client->AddReceivedBytes(data->Length());
    if (cf->target) {
      if (!cf->chunkOffsets) {
        // The chunks are written through seeks: the in-order hash (or the finished file) gives the
        // digest instead.
        if (cf->digest) cf->file->AttachDigest(nullptr);
        cf->chunkOffsets.reset(PlaceKnownChunks(client, cf, pathCopy, stats, e));
        if (cf->chunkOffsets && !e->Test())
          BuildOn(cf, static_cast<ChunkPlacement*>(cf->chunkOffsets.get()), nullptr, e);
      }
      if (cf->chunkOffsets && !e->Test())
        PlaceChunk(cf, static_cast<ChunkPlacement*>(cf->chunkOffsets.get()), *hash, *data, pathCopy,
                   e);
    }
  }
  if (e->Test()) cf->MarkFailed();
  client->ReportHandlerError(e);
}
