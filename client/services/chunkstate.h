// The per-command objects of delta transfer that live in the Client's handle table: the transfer
// statistics ("cdcStats") and the temporary files that keep a server's chunk map of a path between
// "client-ChunkMap" and the first chunk written to that path ("clientTempFiles").
#pragma once

#include <cstdint>

#include "client/strinttree.h"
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

 private:
  VarArray files_;
  StrIntTree paths_;
};
