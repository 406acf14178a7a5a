// StatAhead: the worker's loop over a batch and the receiving thread's claims.
#include "client/services/statahead.h"

#include <fcntl.h>

#include <cstring>
#include <new>
#include <utility>

#include "files/fileio.h"
#include "files/helddirs.h"
#include "support/trythread.h"

namespace {

std::atomic<void (*)(const char*)> beforeLook{nullptr};

}  // namespace

void StatAhead::SetBeforeLookForTest(void (*hook)(const char* path)) { beforeLook.store(hook); }

StatAhead::~StatAhead() {
  End();
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
}

bool StatAhead::Start(Paths paths) {
  End();
  if (!worker_.joinable() && !TryStartThread(&worker_, [this] { WorkerLoop(); })) return false;
  auto batch = std::make_shared<Batch>();
  batch->slots.reset(new Slot[paths.Size()]);
  batch->paths = std::move(paths);
  batch_ = batch;
  taken_ = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    next_ = std::move(batch);
  }
  cv_.notify_one();
  return true;
}

bool StatAhead::Take(const StrPtr& path, FileSys::PathStatus* out) {
  if (!Active()) return false;
  Batch* batch = batch_.get();
  const size_t i = taken_++;
  if (batch->paths.LengthAt(i) != path.Length() ||
      std::memcmp(batch->paths.At(i), path.Text(), path.Length()) != 0) {
    End();
    return false;
  }
  Slot& slot = batch->slots[i];
  if (!slot.ready.load(std::memory_order_acquire)) {
    // Claim the entry unless the worker has: then it is looking, and waiting for its answer costs
    // less than a look of our own (and the file is looked at once).
    size_t c = batch->claim.load(std::memory_order_relaxed);
    while (c <= i) {
      if (batch->claim.compare_exchange_weak(c, i + 1, std::memory_order_relaxed)) return false;
    }
    // A look is short: the wait spins a little first, then sleeps until the worker wakes it (a
    // slow status call, on a network file system or a cold cache, costs no processor time here).
    slot.ready.wait(0, std::memory_order_seq_cst);
  }
  *out = slot.status;
  return true;
}

void StatAhead::End() {
  if (!batch_) return;
  // Everything left is claimed, so the worker stops at its next claim.
  batch_->claim.store(batch_->paths.Size(), std::memory_order_relaxed);
  batch_.reset();
  taken_ = 0;
}

void StatAhead::WorkerLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    cv_.wait(hold, [this] { return stop_ || next_; });
    if (stop_) return;
    std::shared_ptr<Batch> batch = std::move(next_);
    hold.unlock();
    Look(batch.get());
    batch.reset();
    hold.lock();
  }
}

void StatAhead::Look(Batch* batch) {
  // Held for this batch only: between two runs of requests other services may have moved
  // directories.
  HeldDirs dirs;
  const size_t n = batch->paths.Size();
  for (;;) {
    const size_t i = batch->claim.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    const char* path = batch->paths.At(i);
    if (auto* hook = beforeLook.load(std::memory_order_relaxed)) hook(path);
    const char* name = nullptr;
    int dirFd = -1;
    // Holding a directory allocates; without memory for it the look goes by the whole path (an
    // exception must not leave this thread, and the entry claimed must still be answered).
    try {
      dirFd = dirs.GetFor(path, &name);
    } catch (const std::bad_alloc&) {
      dirFd = -1;
    }
    Slot& slot = batch->slots[i];
    slot.status = FileIO::LookAt(dirFd >= 0 ? dirFd : AT_FDCWD, name, path);
    // Sequentially consistent: the notify reads whether anybody waits after this store, and a
    // waiter reads the slot after it says it waits, so one of the two sees the other. Only a
    // receiving thread asleep on the slot costs a system call here.
    slot.ready.store(1, std::memory_order_seq_cst);
    slot.ready.notify_one();
  }
}
