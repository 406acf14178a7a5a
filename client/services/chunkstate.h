// The per-command objects of delta transfer that live in the Client's handle table: the transfer
// statistics ("cdcStats") and the temporary files that keep a server's chunk map of a path between
// "client-ChunkMap" and the first chunk written to that path ("clientTempFiles"). Beside them, on
// the Client itself, the budget of the chunks a command keeps ahead of their turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "client/services/strinttree.h"
#include "files/chunk/chunkmap.h"
#include "support/handletable.h"
#include "support/vararray.h"

class FileSys;

// Counted as files, chunk maps and chunks arrive; printed when the command's handles are dropped
// and dltxfer is 3 or more.
class CDCStats : public LastChance {
 public:
  static constexpr const char kHandle[] = "cdcStats";
  ~CDCStats() override;

  int32_t processingMs = 0;
  int32_t files = 0;
  int64_t fileBytes = 0;
  int32_t chunkMaps = 0;
  int64_t chunkMapBytes = 0;
  int32_t chunks = 0;
  int64_t chunkBytes = 0;
};

// What tells one version of a local file from another: a map built from the file stays true to it
// while all of these are unchanged (the change time moves with every write, and no caller can set
// it back).
struct LocalFileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds
  bool operator==(const LocalFileStamp&) const = default;
  // The stamp of the file at path (links followed); false when it cannot be had.
  static bool Of(const char* path, LocalFileStamp* out);
};

// Owns the temporary files it lists, each marked delete-on-close: deleting the object (or taking a
// file out and deleting it) removes the file from disk.
class ClientTempFiles : public LastChance {
 public:
  static constexpr const char kHandle[] = "clientTempFiles";
  ~ClientTempFiles() override;

  // Lists file (taking it) as the kept map of path; an earlier file of the path stays listed until
  // the object goes, but the path now names the new one.
  void Add(const StrPtr& path, FileSys* file);
  // The kept file of path, taken out of the list (the caller owns it); null when none.
  FileSys* Take(const StrPtr& path);
  int Count() const { return files_.Count(); }

  // Keeps the chunk map of the workspace file of path, built while the file had stamp, for the
  // first chunk written to the path; an earlier kept map of the path is dropped.
  void KeepLocalMap(const StrPtr& path, std::unique_ptr<ChunkMap> map, const LocalFileStamp& stamp);
  // The kept map of path, taken out, when the file at file (the one to be read) still has the stamp
  // the map was built with; null otherwise. Either way nothing stays kept for path.
  std::unique_ptr<ChunkMap> TakeLocalMap(const StrPtr& path, const char* file);

 private:
  struct LocalMap {
    std::unique_ptr<ChunkMap> map;
    LocalFileStamp stamp;
  };
  std::unordered_map<std::string, LocalMap> localMaps_;
  VarArray files_;
  StrIntTree paths_;
};

// The bytes of arrived chunks held in memory ahead of their turn for the in-order hash of the files
// they belong to, counted over every file a command receives in chunks and over the extra
// connections of its parallel transfer, which share their command's budget: a server cannot
// multiply it by opening more files or asking for more connections. A chunk that does not fit is
// not held; the hash reads it back from the new file when its turn comes.
//
// Threads: safe from any thread (the tasks of a parallel transfer take and give on theirs).
class KeptAheadBudget {
 public:
  static constexpr int64_t kDefaultLimit = int64_t{64} << 20;

  // Counts bytes and answers true when they fit under the limit with what is held already;
  // otherwise counts nothing and answers false.
  bool Take(int64_t bytes);
  // Bytes taken earlier and no longer held.
  void Give(int64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // The most held at once since the budget was made.
  int64_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // A limit other than the default, for tests: a small one lets a test reach the read-back route
  // with a few MiB. What is held already stays held.
  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_{kDefaultLimit};
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> peak_{0};
};
