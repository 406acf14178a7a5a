// Chunk maps: a file's content described as content-defined chunks (length and BLAKE3 digest of
// each) followed by a BLAKE3 digest of that description, the unit of delta transfer. The chunk
// boundaries must equal the server's for the same bytes, so the chunker, its table and the byte
// format are fixed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "files/digest.h"
#include "support/strbuf.h"
#include "support/vvararray.h"
#include "support/vvartree.h"

class Error;
class FileSys;

// One record of a map as a walk gives it.
struct ChunkRecord {
  StrBuf digest;       // 64 upper-case hexadecimal characters
  int64_t length = 0;  // bytes
  int64_t offset = 0;  // the chunk's offset in the file
};

// Owns the ChunkRecord copies put into it.
class ChunkVArray : public VVarArray {
 public:
  ~ChunkVArray() override;
  ChunkRecord* At(int i) const { return static_cast<ChunkRecord*>(Get(i)); }
  int CompareItems(const void* a, const void* b) override;
  void DestroyItem(void* item) override;
};

// ChunkRecord copies ordered by their digest text, compared as unsigned bytes.
class ChunkVTree : public VVarTree {
 public:
  ~ChunkVTree() override;
  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};

// Receives each chunk the chunker cuts, in file order: its length and BLAKE3 digest.
class ChunkHandler {
 public:
  virtual ~ChunkHandler() = default;
  virtual void Chunk(size_t length, const uint8_t digest[32]) = 0;
};

// The content-defined chunker: a gear hash over the 64 bytes before each candidate position. Bytes
// are given in blocks of any size, copied in (Add) or read straight into the buffer (Space, then
// Commit). Each block is searched for cuts and hashed into the current chunk's digest at once,
// while it is still in the processor's cache, so the search and the hash resume where the last
// block left them and no chunk has to be whole in memory for either. The buffer is a ring that
// keeps the current chunk's bytes only for the rare cut at an earlier candidate, which hashes the
// chunk afresh; Space offers at most kPieceSize bytes, a size that stays in cache.
class ChunkerTmpl {
 public:
  static constexpr size_t kMinSize = 128000;
  static constexpr size_t kAverageSize = 256000;
  static constexpr size_t kMaxSize = 1024000;
  // The integer part of (2^64 - 1) / (average - minimum + 1).
  static constexpr uint64_t kThreshold = 0x83122b7bd129ULL;
  static const uint64_t kGear64[256];
  static constexpr size_t kPieceSize = size_t{128} << 10;
  // A power of two holding a whole chunk and a piece beyond it.
  static constexpr size_t kBufferSize = size_t{2} << 20;
  // The chunk's digest is taken in steps of this many bytes from its start; a power of two.
  static constexpr size_t kHashStep = size_t{64} << 10;

  explicit ChunkerTmpl(ChunkHandler* handler);
  ~ChunkerTmpl();
  ChunkerTmpl(const ChunkerTmpl&) = delete;
  ChunkerTmpl& operator=(const ChunkerTmpl&) = delete;

  // Adds bytes and cuts every chunk they complete.
  void Add(const uint8_t* bytes, size_t length);
  // Where the next bytes go, with room for *room of them (at least one).
  uint8_t* Space(size_t* room);
  // Adds the length bytes written at Space and cuts as Add does.
  void Commit(size_t length);
  // Cuts the rest of the data, after the last Add; the chunker is then ready for a new stream.
  void Finish();

  // The length of the chunk that starts the n bytes at data (n > 0): the cut rule on its own, so it
  // can be checked directly.
  static size_t CutLength(const uint8_t* data, size_t n);

 private:
  // Where the search for the current chunk's end stands: the hash covers the 64 bytes before
  // position (offsets within the chunk); a position qualifies as a fallback cut when its hash has
  // no bit in mask, and candidate is the last one that did.
  struct Search {
    uint64_t hash = ~uint64_t{0};
    uint64_t mask = 0;
    size_t candidate = 0;
    size_t position = kMinSize - 64;
  };

  // Takes the search over the n bytes at the search's position; true with the cut in *cut when a
  // position's hash is at most the threshold (the search is then spent).
  static bool Advance(Search* search, const uint8_t* data, size_t n, size_t* cut);
  // The cut of a chunk whose search reached limit, its last possible end, without one.
  static size_t Fallback(const Search& search, size_t limit);
  // Cuts what the bytes up to end_ allow; at the end of the stream, all of them.
  void Process(bool last);
  // Adds the stream bytes [from, to) to hasher_.
  void Hash(uint64_t from, uint64_t to);
  void Cut(size_t length);

  ChunkHandler* handler_;
  std::unique_ptr<uint8_t[]> buffer_;
  Blake3::Hasher* hasher_;
  Search search_;
  // Stream offsets: the current chunk's start, how far its bytes went into hasher_, one past the
  // last byte added. The buffer holds byte x at x % kBufferSize.
  uint64_t start_ = 0;
  uint64_t hashed_ = 0;
  uint64_t end_ = 0;
};

// How CreateFromPath shares the map of a large file among threads. Every plan gives the same map;
// the plan decides only speed. The threads live for the one call; each holds one chunker's buffer
// (ChunkerTmpl::kBufferSize) and the records of the segment it cuts.
struct ChunkMapPlan {
  // Reads size bytes at offset of the file open as fd, as the system's pread does.
  using ReadAt = ssize_t (*)(int fd, void* buffer, size_t size, off_t offset);

  static constexpr int kMaxThreads = 8;

  // Smaller files are mapped on the calling thread alone.
  int64_t parallelFrom = int64_t{16} << 20;
  // Threads in all, the calling one included: 0 for the hardware's count; never more than
  // kMaxThreads. Below two, or when no other thread starts, the map is made on the calling thread.
  int threads = 0;
  // The file is cut in segments of this many bytes, a few per thread; 0 chooses from the size.
  size_t segmentSize = 0;
  // The system's pread when null.
  ReadAt readAt = nullptr;
  // When given, set to whether the map was made on several threads.
  bool* threaded = nullptr;
};

class ChunkMap {
 public:
  static constexpr int kVersion = 0;
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kRecordSize = 4 + kDigestSize;
  static constexpr size_t kMinMapSize = 1 + kDigestSize;
  static constexpr int kBatchRecords = 9999;

  ChunkMap();
  // Copies the bytes and validates them (source "CopyBuf", no file name); a bad map leaves the
  // chunk count 0 and the format error in e.
  ChunkMap(const StrPtr& bytes, Error* e);
  ~ChunkMap();
  ChunkMap(const ChunkMap&) = delete;
  ChunkMap& operator=(const ChunkMap&) = delete;

  // Builds the map of the content of an open file into this empty map; every chunk's bytes also go
  // to md5 when given. The file's position is kept. A read failure stays in e and the map is
  // completed from what was read.
  void Create(FileSys* file, Error* e, MD5* md5);
  // Create on a binary file object for the path, opened for reading and closed again. A regular
  // file of plan.parallelFrom bytes or more is read and cut on several threads, giving the same
  // map; when its reads fail or fall short, or it grows meanwhile, the file is mapped again as
  // Create maps it, so errors are the ones Create reports.
  void CreateFromPath(const char* path, Error* e, const ChunkMapPlan& plan = ChunkMapPlan());
  // Checks the byte string; on success sets the chunk count and keeps the trailer digest. A failure
  // adds MsgFiles::ChunkMapFormat naming source, file and the reason.
  bool Validate(const char* source, const char* file, Error* e);

  // The next record of a walk; false at the end. ResetIterator before and after a walk.
  bool Next(ChunkRecord* record);
  void ResetIterator();
  int64_t TotalSize();
  // Every record of the map, in a tree the caller owns.
  ChunkVTree* MakeTree(Error* e);
  // The chunks of this map whose digest the other map lacks, each digest once (its first
  // occurrence), in this map's order; the caller owns the array.
  ChunkVArray* MissingChunks(ChunkMap* other, Error* e);
  // Whether sending missing chunks of this map is worth it against the tunable threshold
  // percentage (net.delta.transfer.threshold with transfer set, else net.delta.rpl.threshold).
  bool DeltaWorthwhile(int64_t missing, StrBuf* note, bool transfer);
  // Appends the trailer digest as 64 upper-case hexadecimal characters.
  void DigestHex(StrBuf* out);

  // Writes the byte string to path through a temporary file beside it renamed over the target,
  // which is then made read-only. A failed rename is logged and left in e; the temporary file is
  // removed.
  void Write(const char* path, Error* e);
  // Reads and validates (source "disk", the path as file) the map stored at path into this map.
  void Read(const char* path, Error* e);

  const StrBuf& Bytes() const { return bytes_; }
  int64_t ChunkCount() const { return chunks_; }

 private:
  friend class ChunkMapBuilder;

  // Makes bytes_ the map of the chunks cut gives to its handler; cut's answer is returned, and on
  // false bytes_ is left empty.
  bool Build(const std::function<bool(ChunkHandler*)>& cut);
  // The map of an open file on several threads; false, with nothing set, when the file or the
  // plan is not one for it or the threads could not read it whole.
  bool CreateInParallel(FileSys* file, const ChunkMapPlan& plan);

  int version_ = kVersion;
  int64_t chunks_ = 0;
  StrBuf bytes_;
  uint8_t trailer_[kDigestSize] = {};
  // Position of the next record in bytes_, or -1 when the walk is reset; the file offset of that
  // record.
  int64_t cursor_ = -1;
  int64_t offset_ = 0;
};
