// FileWorkers: a few worker threads that finish received files (digest, write, close, rename) and
// read files ahead of their sends (open, read, digest, close) while the receiving thread goes on
// parsing the next messages, and the queue that keeps what the receiving thread still owes the
// server and the user in the order the messages came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/strbuf.h"

// Threads: every member is called on the receiving thread (the thread that dispatches the
// Client's replies). An item's Work runs on a worker and may touch only what the item owns; its
// Finish runs on the receiving thread after Work has returned, in the order the items were added.
// The workers are started when the first item with work is added and stopped by Stop. When the
// system grants no worker, the receiving thread runs each Work itself as the item is added.
class FileWorkers {
 public:
  class Item {
   public:
    virtual ~Item() = default;
    // The part that may run beside the receiving thread. An exception (running out of memory, as a
    // rule) never leaves the worker: it ends Work, and Finish learns of it from WorkFailed.
    virtual void Work() {}
    // The rest, in order. live is false once the connection can no longer carry replies (it was
    // cut): nothing is sent then; the user still hears what went wrong.
    virtual void Finish(bool live) = 0;

   protected:
    // Work ended with an exception: whatever it was doing is unfinished, and Finish is to report
    // the item failed, out of memory (MsgClient::OutOfMemory), never done.
    bool WorkFailed() const { return workFailed_; }

   private:
    friend class FileWorkers;
    bool workFailed_ = false;
  };

  // The most items and bytes of content queued before the receiving thread waits for the oldest.
  static constexpr size_t kMaxItems = 256;
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  // Work is handed to the workers in batches of this many items: waking a worker for every small
  // file costs the receiving thread a system call and the worker a sleep per file. Anything that
  // waits for a worker hands over what is queued first.
  static constexpr size_t kWakeBatch = 16;

  FileWorkers() = default;
  // Abandon.
  ~FileWorkers();
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;

  // The number of workers: the cores, at most 4, at least 1.
  static int WorkerCount();

  // Items not finished yet.
  bool Pending() const { return !items_.empty(); }
  size_t Count() const { return items_.size(); }
  // Queues the item; with work, a worker runs its Work (or, when none starts, this thread does
  // before Add returns). bytes counts towards kMaxBytes: over either limit, the oldest items are
  // waited for and finished (live) first.
  void Add(std::unique_ptr<Item> item, bool hasWork, size_t bytes);
  // Finishes the items at the front whose work is done, without waiting.
  void FinishReady(bool live);
  // Waits for and finishes every item, in order. An item's Finish may call Drain again: the nested
  // call goes on with the items behind it.
  void Drain(bool live);
  // Waits for the work of every item, deletes them unfinished and stops the workers.
  void Abandon();
  // Stops the workers; nothing may be pending.
  void Stop();
  // Counts a file a worker could finish: false for the first since the last Abandon, so a command
  // that receives a single file starts no thread.
  bool Admit() { return ++admitted_ > 1; }

  // What the file services keep about the files queued: the handle name they were written under
  // (a file under another name is not deferred while any is queued) and their paths.
  StrBuf handle;
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  std::unordered_multiset<std::string, PathHash, std::equal_to<>> paths;
  // The items of "client-SendFile" among those queued (their paths are in paths too): a send joins
  // the queue only behind other sends.
  size_t sends = 0;
  // Buffers of content that workers are done with, reused for the next files: fresh memory for
  // every file costs a page fault per page.
  std::vector<StrBuf> spare;
  static constexpr size_t kMaxSpare = kMaxItems;

 private:
  struct Entry {
    std::unique_ptr<Item> item;
    size_t bytes = 0;
    // Guarded by mu_.
    bool done = true;
  };

  // Takes the front entry once its work is done (waiting when wait is set); null when there is
  // none or (without wait) it is not done.
  std::unique_ptr<Entry> TakeFront(bool wait);
  // Starts the workers the system grants; false when it grants none.
  bool Start();
  void WorkerLoop();
  // Runs the item's Work, on whichever thread; false when it threw (fails: a test's fault in place
  // of the Work).
  static bool RunWork(Item* item, bool fails);

  // The receiving thread's queue, oldest first.
  std::deque<std::unique_ptr<Entry>> items_;
  size_t bytes_ = 0;
  int admitted_ = 0;
  // No worker could be started for this command: the receiving thread does the work, and tries
  // no other start until Abandon.
  bool noWorkers_ = false;

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  // Guarded by mu_: entries whose work no worker has taken yet, and the stop request.
  std::deque<Entry*> work_;
  // Work queued since the workers were last woken (receiving thread only).
  size_t unsignalled_ = 0;
  void WakeWorkers();
  bool stop_ = false;
  std::vector<std::thread> workers_;
};
