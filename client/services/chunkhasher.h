// The digest of a file being built from chunks, taken in file order on a thread of its own while
// the receiving thread puts the chunks in place, so the close need not read the whole file back.
// The receiving thread hands over, in file order, the very bytes it wrote: those it copied out of
// the old file and those that arrived. A piece whose bytes it could not keep (too many arrived
// ahead of their turn than the command's budget holds) is read back from the new file, where it
// was written already.
//
// What is hashed is what was written, whatever happens to the old file meanwhile. Any doubt (a
// read-back failure, a thread that could not start) leaves the caller to hash the finished file.
//
// Beside it, WriteBehind starts the new file's write-out as the receiving thread finishes it.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/digest.h"

class ChunkOrderHasher {
 public:
  // Bytes handed over and not yet hashed at most; the hand-over waits while they are more.
  static constexpr size_t kQueueLimit = size_t{8} << 20;

  // newPath: the file being built, which read-backs read.
  explicit ChunkOrderHasher(std::string newPath, size_t queueLimit = kQueueLimit);
  ~ChunkOrderHasher();
  ChunkOrderHasher(const ChunkOrderHasher&) = delete;
  ChunkOrderHasher& operator=(const ChunkOrderHasher&) = delete;

  // Starts the thread; false when it could not start (the caller hashes the file).
  bool Start();
  // A buffer to fill and hand back through Add (one of those the thread is done with, when any).
  std::vector<char> Spare();
  // The next bytes of the file, in order. Waits while the thread is more than the limit behind.
  void Add(std::vector<char> bytes);
  void Add(const char* data, size_t length);
  // The next length bytes of the file are in it at offset already: the thread reads them back, by
  // the file's path, so they must have reached the file (not only a file object's buffer).
  void AddWritten(int64_t offset, int64_t length);
  // Waits for everything handed over to be hashed; the accumulator holding it, or null when the
  // caller must hash the finished file itself. Only once.
  std::unique_ptr<MD5> Finish();

 private:
  struct Item {
    std::vector<char> bytes;
    int64_t offset = -1;  // a read-back when 0 or more
    int64_t length = 0;
  };
  void Run();
  void Push(Item item);
  bool ReadBack(int fd, int64_t offset, int64_t length, std::vector<char>* buffer);

  const std::string newPath_;
  const size_t queueLimit_;
  std::unique_ptr<MD5> md5_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::vector<char>> spares_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;    // nothing more is handed over
  bool abandoned_ = false;  // the answer is not wanted
  bool failed_ = false;
};

// Starts the write-out of a file being built, on a thread of its own, up to where the caller has
// finished it: the rename of the new file over the old one would otherwise start it for the whole
// file and wait for it, and starting it on the receiving thread can wait for the disk as long as
// the disk is busy, which stalls the in-order hash behind it. Advice only: nothing is reported, and
// a thread that could not start or a descriptor that could not open only leaves the write-out to
// the rename.
class WriteBehind {
 public:
  // path: the file being built, opened again here (read only) for the advice.
  explicit WriteBehind(std::string path);
  // Stops after the call under way, if any; what was asked and not started is left to the rename.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  bool Start();
  // The file is finished below end (the whole file when end is kNoEnd); never waits.
  void Upto(int64_t end);
  static constexpr int64_t kNoEnd = INT64_MAX;

 private:
  void Run();

  const std::string path_;
  std::thread thread_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  int64_t asked_ = 0;
  bool stopping_ = false;
};
