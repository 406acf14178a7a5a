// StatAhead: the worker's loop over a batch and the receiving thread's claims.
#include "client/services/statahead.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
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
  // Someone else may move a held directory away (or put another in its place) at any time, and a
  // look by name in it would then answer for a path that no longer leads there. The looks in one
  // directory are published in runs, once a look at the directory's path taken after them still
  // finds it; otherwise they are taken again by their paths. A run grows from one look to
  // kMaxRun, so the first answers of a batch wait little, a handler that catches up with the
  // worker waits for one run at most, and the check is a small share of the looks.
  constexpr size_t kMaxRun = 32;
  size_t run[kMaxRun];
  size_t inRun = 0, runLimit = 1;
  std::shared_ptr<const HeldDir> runDir;
  // Sequentially consistent: the notify reads whether anybody waits after this store, and a waiter
  // reads the slot after it says it waits, so one of the two sees the other. Only a receiving
  // thread asleep on the slot costs a system call here.
  const auto answer = [](Slot& slot) {
    slot.ready.store(1, std::memory_order_seq_cst);
    slot.ready.notify_one();
  };
  const auto publish = [&] {
    if (inRun && !runDir->AtItsPath()) {
      dirs.Forget(runDir->Dir().data(), runDir->Dir().size());
      for (size_t j = 0; j < inRun; ++j)
        batch->slots[run[j]].status = FileIO::LookAt(AT_FDCWD, nullptr, batch->paths.At(run[j]));
    }
    for (size_t j = 0; j < inRun; ++j) answer(batch->slots[run[j]]);
    if (inRun) runLimit = std::min(runLimit * 2, kMaxRun);
    inRun = 0;
    runDir.reset();
  };
  const size_t n = batch->paths.Size();
  for (;;) {
    const size_t i = batch->claim.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) break;
    const char* path = batch->paths.At(i);
    if (auto* hook = beforeLook.load(std::memory_order_relaxed)) hook(path);
    const char* name = nullptr;
    std::shared_ptr<const HeldDir> dir;
    // Holding a directory allocates; without memory for it the look goes by the whole path (an
    // exception must not leave this thread, and the entry claimed must still be answered).
    try {
      dir = dirs.GetFor(path, &name);
    } catch (const std::bad_alloc&) {
      dir.reset();
    }
    if (inRun && (dir != runDir || inRun == runLimit)) publish();
    Slot& slot = batch->slots[i];
    if (!dir) {
      slot.status = FileIO::LookAt(AT_FDCWD, nullptr, path);
      answer(slot);
      continue;
    }
    slot.status = FileIO::LookAt(dir->Descriptor(), name, path);
    runDir = std::move(dir);
    run[inRun++] = i;
  }
  publish();
}
