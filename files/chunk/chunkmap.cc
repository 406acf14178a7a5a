// Chunk maps: the content-defined chunker, building a map from a file, checking, walking, comparing
// and storing maps.
#include "files/chunk/chunkmap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "files/chunk/chunkmap_parallel.h"
#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/messagelog.h"
#include "support/messages/msgfiles.h"
#include "support/strops.h"
#include "support/tunables.h"

// --- ChunkVArray and ChunkVTree

ChunkVArray::~ChunkVArray() {
  for (int i = 0; i < Count(); ++i) DestroyItem(Get(i));
}

namespace {

// Digest texts as unsigned bytes, a shorter text first when one begins the other.
int CompareDigests(const void* a, const void* b) {
  const StrBuf& x = static_cast<const ChunkRecord*>(a)->digest;
  const StrBuf& y = static_cast<const ChunkRecord*>(b)->digest;
  const size_t n = x.Length() < y.Length() ? x.Length() : y.Length();
  const int c = std::memcmp(x.Text(), y.Text(), n);
  if (c != 0) return c;
  return x.Length() < y.Length() ? -1 : x.Length() > y.Length() ? 1 : 0;
}

}  // namespace

int ChunkVArray::CompareItems(const void* a, const void* b) { return CompareDigests(a, b); }

void ChunkVArray::DestroyItem(void* item) { delete static_cast<ChunkRecord*>(item); }

ChunkVTree::~ChunkVTree() { RemoveAll(); }

int ChunkVTree::CompareElements(const void* a, const void* b) { return CompareDigests(a, b); }

void* ChunkVTree::CopyElement(void* probe) {
  const ChunkRecord* from = static_cast<const ChunkRecord*>(probe);
  ChunkRecord* copy = new ChunkRecord;
  copy->digest.Set(from->digest);
  copy->length = from->length;
  copy->offset = from->offset;
  return copy;
}

void ChunkVTree::DeleteElement(void* element) { delete static_cast<ChunkRecord*>(element); }

void ChunkVTree::FormatElement(const void* element, StrBuf* out) {
  const ChunkRecord* r = static_cast<const ChunkRecord*>(element);
  out->Append(r->digest);
  out->Append(" ");
  out->AppendInt64(r->length);
  out->Append(" @");
  out->AppendInt64(r->offset);
}

// --- The chunker

ChunkerTmpl::ChunkerTmpl(ChunkHandler* handler)
    : handler_(handler), buffer_(new uint8_t[kBufferSize]), hasher_(Blake3::Make()) {}

ChunkerTmpl::~ChunkerTmpl() { Blake3::Free(hasher_); }

bool ChunkerTmpl::Advance(Search* search, const uint8_t* data, size_t n, size_t* cut) {
  const uint64_t* gear = kGear64;
  uint64_t h = search->hash;
  uint64_t mask = search->mask;
  size_t i = 0;
  // Starting from all ones, the 64 bytes before the minimum shift the start value out entirely:
  // the hash depends only on the 64 bytes before the position, and no position before the minimum
  // is looked at.
  if (search->position < kMinSize) {
    const size_t warm = std::min(n, kMinSize - search->position);
    for (; i < warm; ++i) h = (h << 1) + gear[data[i]];
  }
  for (;;) {
    // Four positions at a time while none of their hashes passes the mask (a mask of 0 passes
    // every one). A hash passes when it is below 2^bits, the mask being all bits above those, so
    // the least of the four tells with one test.
    if (mask != 0) {
      while (i + 4 <= n) {
        const uint8_t* d = data + i;
        const uint64_t h1 = (h << 1) + gear[d[0]];
        const uint64_t h2 = (h1 << 1) + gear[d[1]];
        const uint64_t h3 = (h2 << 1) + gear[d[2]];
        if ((std::min(std::min(h, h1), std::min(h2, h3)) & mask) == 0) break;
        h = (h3 << 1) + gear[d[3]];
        i += 4;
      }
    } else {
      // An empty mask stays empty while hashes keep their top bit set (a run of zeros does): each
      // such position is the candidate in turn, and none is at most the threshold. Four at a
      // time while the least of them still has the top bit.
      const size_t from = i;
      while (i + 4 <= n) {
        const uint8_t* d = data + i;
        const uint64_t h1 = (h << 1) + gear[d[0]];
        const uint64_t h2 = (h1 << 1) + gear[d[1]];
        const uint64_t h3 = (h2 << 1) + gear[d[2]];
        if ((std::min(std::min(h, h1), std::min(h2, h3)) >> 63) == 0) break;
        h = (h3 << 1) + gear[d[3]];
        i += 4;
      }
      if (i > from) search->candidate = search->position + i - 1;
    }
    if (i >= n) break;
    // One position by the rule itself.
    if ((h & mask) == 0) {
      if (h <= kThreshold) {
        *cut = search->position + i;
        return true;
      }
      search->candidate = search->position + i;
      // All bits above the highest set bit of h. With the top bit set there are none: the shift
      // by the full width would be undefined, and what is meant is an empty mask.
      const int bits = 64 - __builtin_clzll(h);
      mask = bits >= 64 ? 0 : ~uint64_t{0} << bits;
    }
    h = (h << 1) + gear[data[i]];
    ++i;
  }
  search->hash = h;
  search->mask = mask;
  search->position += n;
  return false;
}

size_t ChunkerTmpl::Fallback(const Search& search, size_t limit) {
  return (search.hash & search.mask) != 0 ? search.candidate : limit;
}

size_t ChunkerTmpl::CutLength(const uint8_t* data, size_t n) {
  if (n <= kMinSize) return n;
  const size_t limit = n < kMaxSize ? n : kMaxSize;
  Search search;
  size_t cut;
  if (Advance(&search, data + search.position, limit - search.position, &cut)) return cut;
  return Fallback(search, limit);
}

void ChunkerTmpl::Hash(uint64_t from, uint64_t to) {
  while (from < to) {
    const size_t at = static_cast<size_t>(from % kBufferSize);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kBufferSize - at));
    Blake3::Update(hasher_, buffer_.get() + at, n);
    from += n;
  }
}

void ChunkerTmpl::Cut(size_t length) {
  const uint64_t end = start_ + length;
  if (hashed_ > end) {
    // A fallback cut before bytes already hashed: those belong to the next chunk, so this one is
    // hashed afresh from the buffer, which still holds it whole.
    Blake3::Reset(hasher_);
    hashed_ = start_;
  }
  Hash(hashed_, end);
  uint8_t digest[Blake3::kSize];
  Blake3::Finish(hasher_, digest);
  Blake3::Reset(hasher_);
  handler_->Chunk(length, digest);
  start_ = hashed_ = end;
  search_ = Search();
}

void ChunkerTmpl::Process(bool last) {
  for (;;) {
    // Search the bytes at hand, up to the chunk's last possible end.
    const uint64_t limit = std::min(end_, start_ + kMaxSize);
    uint64_t from = start_ + search_.position;
    bool found = false;
    size_t length = 0;
    while (from < limit && !found) {
      const size_t at = static_cast<size_t>(from % kBufferSize);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - from, kBufferSize - at));
      found = Advance(&search_, buffer_.get() + at, n, &length);
      from += n;
    }
    if (!found) {
      const size_t held = static_cast<size_t>(end_ - start_);
      if (held >= kMaxSize) {
        length = Fallback(search_, kMaxSize);
      } else if (last && held > 0) {
        length = held <= kMinSize ? held : Fallback(search_, held);
      } else {
        // The chunk goes on past these bytes: hash them while they are still in cache, in whole
        // steps from the chunk's start. BLAKE3 hashes a run of 1 KB chunks in parallel only from
        // a position aligned to the run's length, so uneven pieces would leave it many short,
        // serial runs; the few bytes past the last step wait for the next piece.
        const uint64_t to = start_ + (end_ - start_) / kHashStep * kHashStep;
        if (to > hashed_) {
          Hash(hashed_, to);
          hashed_ = to;
        }
        return;
      }
    }
    Cut(length);
  }
}

uint8_t* ChunkerTmpl::Space(size_t* room) {
  // Process leaves less than a maximum chunk held, so a piece always fits behind it.
  const size_t at = static_cast<size_t>(end_ % kBufferSize);
  *room = std::min(kPieceSize, kBufferSize - at);
  return buffer_.get() + at;
}

void ChunkerTmpl::Commit(size_t length) {
  end_ += length;
  Process(false);
}

void ChunkerTmpl::Add(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    size_t room;
    uint8_t* to = Space(&room);
    const size_t n = length < room ? length : room;
    std::memcpy(to, bytes, n);
    bytes += n;
    length -= n;
    Commit(n);
  }
}

void ChunkerTmpl::Finish() {
  Process(true);
  start_ = hashed_ = end_ = 0;
  search_ = Search();
  Blake3::Reset(hasher_);
}

// --- Building a map

// Turns each chunk into a record and appends records to the map and the trailer hash in batches.
class ChunkMapBuilder : public ChunkHandler {
 public:
  ChunkMapBuilder(ChunkMap* map, Blake3::Hasher* trailer) : map_(map), trailer_(trailer) {}

  void Chunk(size_t length, const uint8_t digest[32]) override {
    uint8_t record[ChunkMap::kRecordSize];
    const uint32_t n = static_cast<uint32_t>(length);
    record[0] = static_cast<uint8_t>(n);
    record[1] = static_cast<uint8_t>(n >> 8);
    record[2] = static_cast<uint8_t>(n >> 16);
    record[3] = static_cast<uint8_t>(n >> 24);
    std::memcpy(record + 4, digest, ChunkMap::kDigestSize);
    batch_.Append(reinterpret_cast<const char*>(record), sizeof record);
    ++chunks_;
    if (++inBatch_ == ChunkMap::kBatchRecords) Flush();
  }

  void Flush() {
    if (batch_.Length() == 0) return;
    Blake3::Update(trailer_, batch_.Text(), batch_.Length());
    map_->bytes_.Append(batch_);
    batch_.Clear();
    inBatch_ = 0;
  }

  int64_t Chunks() const { return chunks_; }

 private:
  ChunkMap* map_;
  Blake3::Hasher* trailer_;
  StrBuf batch_;
  int inBatch_ = 0;
  int64_t chunks_ = 0;
};

ChunkMap::ChunkMap() = default;

ChunkMap::ChunkMap(const StrPtr& bytes, Error* e) {
  bytes_.Set(bytes);
  Validate("CopyBuf", "", e);
}

ChunkMap::~ChunkMap() = default;

bool ChunkMap::Build(const std::function<bool(ChunkHandler*)>& cut) {
  bytes_.Clear();
  const char version = static_cast<char>(version_);
  bytes_.Append(&version, 1);
  Blake3::Hasher* trailer = Blake3::Make();
  Blake3::Update(trailer, &version, 1);

  ChunkMapBuilder builder(this, trailer);
  const bool whole = cut(&builder);
  if (whole) {
    builder.Flush();
    chunks_ = builder.Chunks();
    uint8_t digest[kDigestSize];
    Blake3::Finish(trailer, digest);
    bytes_.Append(reinterpret_cast<const char*>(digest), kDigestSize);
  } else {
    bytes_.Clear();
  }
  Blake3::Free(trailer);
  return whole;
}

void ChunkMap::Create(FileSys* file, Error* e, MD5* md5) {
  const int64_t position = file->Tell();
  file->Seek(0, e);
  if (e->Test()) return;

  Build([&](ChunkHandler* builder) {
    ChunkerTmpl chunker(builder);
    // The file is read straight into the chunker's buffer, a piece at a time; the chunks tile the
    // file, so the MD5 of the pieces in order is that of every chunk's bytes.
    for (;;) {
      size_t room;
      uint8_t* to = chunker.Space(&room);
      const int n = file->Read(reinterpret_cast<char*>(to), static_cast<int>(room), e);
      if (n <= 0) break;
      if (md5) md5->UpdateBytes(to, static_cast<size_t>(n));
      chunker.Commit(static_cast<size_t>(n));
    }
    chunker.Finish();
    return true;
  });

  // A read failure is already in e; the seek back and the check must not hide it.
  Error local;
  file->Seek(position, e->Test() ? &local : e);
  Validate("Create", "", e->Test() ? &local : e);
}

bool ChunkMap::CreateInParallel(FileSys* file, const ChunkMapPlan& plan) {
  // Only where the threads' own reads see what Read would give.
  FileHandle* handle = file->Handle();
  if (!file->ReadsStoredBytes() || !handle || handle->isText() || handle->isStdStream())
    return false;
  struct stat st;
  if (fstat(handle->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < plan.parallelFrom)
    return false;
  const int fd = handle->fd();
  const int64_t size = st.st_size;
  return Build([&](ChunkHandler* builder) { return ChunkFileInParallel(fd, size, plan, builder); });
}

void ChunkMap::CreateFromPath(const char* path, Error* e, const ChunkMapPlan& plan) {
  std::unique_ptr<FileSys> file(FileSys::MakeForType(TYPE_BINARY));
  file->SetPath(StrPtr(path));
  file->Open(FOM_READ, e);
  if (e->Test()) return;
  const bool threaded = CreateInParallel(file.get(), plan);
  if (plan.threaded) *plan.threaded = threaded;
  if (threaded)
    Validate("Create", "", e);
  else
    Create(file.get(), e, nullptr);
  Error closeError;
  file->Close(e->Test() ? &closeError : e);
}

bool ChunkMap::Validate(const char* source, const char* file, Error* e) {
  const size_t n = bytes_.Length();
  const char* reason = nullptr;
  uint8_t digest[kDigestSize];
  if (n < kMinMapSize) {
    reason = "minimum size";
  } else if ((n - kMinMapSize) % kRecordSize != 0) {
    reason = "bad chunk space";
  } else if (static_cast<uint8_t>(bytes_.Text()[0]) != version_) {
    reason = "unsupported version!";
  } else {
    std::memcpy(trailer_, bytes_.Text() + n - kDigestSize, kDigestSize);
    Blake3::Digest(bytes_.Text(), n - kDigestSize, digest);
    if (std::memcmp(digest, trailer_, kDigestSize) != 0) reason = "digest mismatch!";
  }
  if (reason) {
    e->Set(MsgFiles::ChunkMapFormat).AddTextArg(source).AddTextArg(file).AddTextArg(reason);
    return false;
  }
  chunks_ = static_cast<int64_t>((n - kMinMapSize) / kRecordSize);
  return true;
}

// --- Walking and comparing

void ChunkMap::ResetIterator() {
  cursor_ = -1;
  offset_ = 0;
}

bool ChunkMap::Next(ChunkRecord* record) {
  const int64_t n = bytes_.Length();
  if (n == 0) return false;
  if (cursor_ < 0) {
    cursor_ = 1;
    offset_ = 0;
  }
  if (cursor_ + static_cast<int64_t>(kRecordSize) > n - static_cast<int64_t>(kDigestSize))
    return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes_.Text()) + cursor_;
  const uint32_t length =
      uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  record->length = length;
  record->offset = offset_;
  record->digest.Clear();
  AppendHexUpper(p + 4, kDigestSize, &record->digest);
  offset_ += length;
  cursor_ += kRecordSize;
  return true;
}

int64_t ChunkMap::TotalSize() {
  ResetIterator();
  ChunkRecord r;
  int64_t total = 0;
  while (Next(&r)) total += r.length;
  ResetIterator();
  return total;
}

ChunkVTree* ChunkMap::MakeTree(Error* e) {
  ChunkVTree* tree = new ChunkVTree;
  ResetIterator();
  ChunkRecord r;
  while (Next(&r)) {
    tree->Insert(&r, e);
    if (e->Test()) break;
  }
  ResetIterator();
  return tree;
}

ChunkVArray* ChunkMap::MissingChunks(ChunkMap* other, Error* e) {
  std::unique_ptr<ChunkVTree> tree(other->MakeTree(e));
  ChunkVArray* missing = new ChunkVArray;
  if (e->Test()) return missing;
  ResetIterator();
  ChunkRecord r;
  while (Next(&r)) {
    if (tree->FindElement(&r)) continue;
    tree->Insert(&r, e);
    if (e->Test()) break;
    missing->Put(tree->CopyElement(&r));
  }
  ResetIterator();
  other->ResetIterator();
  return missing;
}

bool ChunkMap::DeltaWorthwhile(int64_t missing, StrBuf* note, bool transfer) {
  const int64_t t =
      TunableTable::Value(transfer ? kTuneNetDeltaTransferThreshold : kTuneNetDeltaRplThreshold);
  if (t == 0) {
    if (note) note->Set("net.delta.transfer.threshold=0");
    return false;
  }
  if (100 * missing <= t * chunks_) return true;
  if (note) {
    note->Append("net.delta.transfer.threshold set/actual ");
    note->AppendInt64(t);
    note->Append("/");
    // A map without chunks has nothing that could be missing; never divide by its zero count.
    note->AppendInt64(chunks_ > 0 ? 100 * missing / chunks_ : 100);
  }
  return false;
}

void ChunkMap::DigestHex(StrBuf* out) { AppendHexUpper(trailer_, kDigestSize, out); }

// --- Storing

void ChunkMap::Write(const char* path, Error* e) {
  std::unique_ptr<FileSys> target(FileSys::MakeForType(TYPE_BINARY));
  target->SetPath(StrPtr(path));
  std::unique_ptr<FileSys> temp(FileSys::MakeForType(TYPE_BINARY));
  temp->SetTempNameBeside(path);
  temp->SetDeleteOnClose();

  temp->Open(FOM_WRITE, e);
  if (e->Test()) return;
  temp->Write(bytes_.Text(), static_cast<int>(bytes_.Length()), e);
  temp->perms_ = PERM_RW;
  Error closeError;
  temp->Close(e->Test() ? &closeError : e);
  if (e->Test()) {
    temp->Cleanup();
    return;
  }

  temp->Rename(target.get(), e);
  if (e->Test()) {
    // Logged for whoever reads the log, and kept in e: a map that was never stored must not look
    // stored to the caller, who would later read an old or missing file.
    MessageLog::Report(e, MessageLog::kHeader);
    temp->Cleanup();
    return;
  }
  temp->ClearDeleteOnClose();
  target->Chmod(PERM_RO, e);
}

void ChunkMap::Read(const char* path, Error* e) {
  std::unique_ptr<FileSys> file(FileSys::MakeForType(TYPE_BINARY));
  file->SetPath(StrPtr(path));
  file->Open(FOM_READ, e);
  if (e->Test()) return;
  const int64_t size = file->FileSize();
  bytes_.Clear();
  chunks_ = 0;
  int64_t got = 0;
  if (size > 0) {
    char* into = bytes_.AddSpace(static_cast<uint32_t>(size));
    while (got < size) {
      const int64_t want = size - got < (1 << 30) ? size - got : (1 << 30);
      const int n = file->Read(into + got, static_cast<int>(want), e);
      if (n <= 0) break;
      got += n;
    }
    bytes_.SetLength(static_cast<uint32_t>(got));
    bytes_.PutTerminator();
  }
  Error closeError;
  file->Close(e->Test() ? &closeError : e);
  if (e->Test()) return;
  if (got < size) {
    // The file shrank between its size and its read; no system error stands behind that, so the
    // text names an input/output failure.
    e->SetOsError("ChunkMap::Read", "short", EIO);
    return;
  }
  Validate("disk", path, e);
}
