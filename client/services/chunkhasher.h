// The digest of a file being built from chunks, taken in file order on a thread of its own while
// the chunks are put in place, so the close need not read the whole file back. The pieces the old
// file holds are read from it; the others are hashed from the very bytes written for them, which
// the receiving thread hands over as they arrive.
//
// The answer is only worth having when the old file did not change while it was read twice (once
// by the copies, once here): Finish compares its stamp from before the copies with the one after,
// and any doubt (a change, a read failure, too many arrived bytes to keep, a thread that could not
// start) leaves the caller to hash the finished file itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/services/chunkstate.h"
#include "files/digest.h"

class ChunkOrderHasher {
 public:
  // One stretch of the new file, in order: held pieces come from the old file at oldOffset,
  // missing ones (oldOffset -1) from the bytes handed over for their digest.
  struct Piece {
    int64_t oldOffset;
    int64_t length;
    std::string digest;  // missing pieces only
  };

  // Bytes of arrived chunks kept for the hasher at most; past it the caller hashes the file.
  static constexpr size_t kKeptLimit = size_t{64} << 20;

  // oldPath: the file the held pieces are read from, stamped before anything was copied out of it.
  ChunkOrderHasher(std::string oldPath, const LocalFileStamp& stamp, std::vector<Piece> pieces,
                   size_t keptLimit = kKeptLimit);
  ~ChunkOrderHasher();
  ChunkOrderHasher(const ChunkOrderHasher&) = delete;
  ChunkOrderHasher& operator=(const ChunkOrderHasher&) = delete;

  // Starts the thread; false when it could not start (the caller hashes the file).
  bool Start();
  // The bytes written for every missing piece of this digest (copied; digests the plan does not
  // name are ignored).
  void Provide(const std::string& digest, const char* data, size_t length);
  // Waits for the digest of every piece; the accumulator holding it, or null when the caller must
  // hash the finished file itself.
  std::unique_ptr<MD5> Finish();

 private:
  void Run();
  // Gives up: the thread stops at its next step and Finish answers null.
  void Abandon();
  bool HashOld(int fd, int64_t offset, int64_t length, char* buffer, size_t size);

  const std::string oldPath_;
  const LocalFileStamp stamp_;
  const std::vector<Piece> pieces_;
  const size_t keptLimit_;
  std::unique_ptr<MD5> md5_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable arrived_;
  // Arrived bytes by digest, with the number of pieces still to hash from them.
  struct Kept {
    std::string bytes;
    int uses = 0;
  };
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<std::string, int> uses_;  // pieces of each missing digest, from the plan
  std::unordered_set<std::string> given_;      // digests handed over already
  size_t keptBytes_ = 0;
  bool abandoned_ = false;
  bool failed_ = false;
  bool done_ = false;
};
