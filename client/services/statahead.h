// StatAhead: the statuses of the files the next requests of a run of reconcile-edit requests will
// ask about, taken on a thread of their own while the receiving thread answers the requests before
// them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/filesys.h"

// The receiving thread starts a batch: the local paths of the requests that lie whole in its
// receive buffer, in order. The worker looks at each by name in its directory held open, and
// answers a run of such looks only once a look at the directory's path, taken after them, still
// finds it there (else it takes them again by their paths): a directory someone moved away or
// replaced before that check does not answer for the path. The receiving thread then takes the
// batch's entries one request at a time: an entry the worker has claimed answers that request
// (once the worker's answer is out); one the worker has not reached is claimed, so the worker
// passes it, and the receiving thread looks for itself, by the path. Either way each file is
// looked at once. A request whose path is not the next entry's ends the batch.
//
// Each look is taken after its request was received, no deferred file work is pending while a run
// is answered, and the requests of a run change no file: a look taken while the requests before it
// are still being answered answers as one taken in order would. Threads: one receiving thread; the
// worker touches only the batch.
class StatAhead {
 public:
  StatAhead() = default;
  ~StatAhead();
  StatAhead(const StatAhead&) = delete;
  StatAhead& operator=(const StatAhead&) = delete;

  // The paths of a batch, each NUL-terminated, back to back in one text.
  class Paths {
   public:
    void Add(const char* path, size_t length) {
      starts_.push_back(text_.size());
      text_.append(path, length);
      text_.push_back('\0');
    }
    size_t Size() const { return starts_.size(); }
    const char* At(size_t i) const { return text_.c_str() + starts_[i]; }
    size_t LengthAt(size_t i) const {
      return (i + 1 < starts_.size() ? starts_[i + 1] : text_.size()) - starts_[i] - 1;
    }

   private:
    std::string text_;
    std::vector<size_t> starts_;
  };

  // Whether a batch has entries not yet taken.
  bool Active() const { return batch_ && taken_ < batch_->paths.Size(); }
  // Starts a batch (the previous one ends). False when the worker cannot start: then there is no
  // batch.
  bool Start(Paths paths);
  // For the next request, about the file at path: true with its status when the worker looks at it
  // (waiting for that look to end). Either way the entry is used up.
  bool Take(const StrPtr& path, FileSys::PathStatus* out);
  // Ends the batch; the worker leaves the rest of it.
  void End();
  // For tests: called on the worker before each look it takes, with the entry's path (null: none).
  static void SetBeforeLookForTest(void (*hook)(const char* path));

  // How many entries of the batch the worker or Take have claimed so far (0 without a batch).
  size_t Claimed() const {
    return batch_ ? std::min(batch_->claim.load(std::memory_order_relaxed), batch_->paths.Size())
                  : 0;
  }

 private:
  struct Slot {
    // 1 once the worker's look is in status. An int: the size the system's wait takes directly, so
    // a notify with nobody waiting is only a load.
    std::atomic<int> ready{0};
    FileSys::PathStatus status;
  };
  struct Batch {
    Paths paths;
    std::unique_ptr<Slot[]> slots;
    // The next entry nobody has claimed: the worker and the receiving thread each claim an entry
    // before they look at it. On a cache line of its own: the worker moves it at every entry, and
    // the receiving thread reads the fields above at every request.
    alignas(64) std::atomic<size_t> claim{0};
  };

  void WorkerLoop();
  void Look(Batch* batch);

  std::shared_ptr<Batch> batch_;
  size_t taken_ = 0;

  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Batch> next_;
  bool stop_ = false;
};
