// FileWorkers: the worker threads and the ordered queue of deferred work of the file services.
#include "client/fileworkers.h"

#include <algorithm>
#include <new>

#include "client/workerfaults.h"
#include "support/trythread.h"

// Runs the Work of queued items on up to four threads, while the receiving thread keeps the items
// in arrival order and finishes them from the front. Add puts an item in items_ and, if it has
// work for a worker, a raw pointer to its entry in work_; WorkerLoop takes it from there, runs it
// unlocked and sets done under mu_. TakeFront gives up an entry only once done is set, so Finish
// keeps the order of Add even when later work ends first. Destruction waits for the work, because
// the workers hold raw pointers into the queue.
FileWorkers::~FileWorkers() { Abandon(); }

int FileWorkers::WorkerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1, and 16
  // cores become 4.
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

bool FileWorkers::Start() {
  stop_ = false;
  const int n = WorkerCount();
  workers_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::thread worker;
    // A refused thread ends the loop but keeps those already running: two granted out of four
    // still count as a successful start.
    if (!TryStartThread(&worker, [this] { WorkerLoop(); })) break;
    workers_.push_back(std::move(worker));  // room was reserved: cannot throw
  }
  return !workers_.empty();
}

void FileWorkers::Stop() {
  unsignalled_ = 0;
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void FileWorkers::WorkerLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    workCv_.wait(hold, [this] { return stop_ || !work_.empty(); });
    // The stop request alone does not end a worker: work still queued is run first.
    if (work_.empty()) return;
    Entry* entry = work_.front();
    work_.pop_front();
    const bool fails = WorkerFaults::WorkFails();
    hold.unlock();
    const bool worked = RunWork(entry->item.get(), fails);
    hold.lock();
    // Both fields are set under mu_, which TakeFront holds when it reads done, so Finish sees the
    // outcome of the Work.
    entry->item->workFailed_ = !worked;
    entry->done = true;
    doneCv_.notify_all();
  }
}

bool FileWorkers::RunWork(Item* item, bool fails) {
  // No exception may leave a worker: the item is finished as failed instead, in its turn. A thread
  // being ended (the receiving thread, when it does the work) is let go.
  return RunOnWorker([&] {
    if (fails) throw std::bad_alloc();
    item->Work();
  });
}

void FileWorkers::Add(std::unique_ptr<Item> item, bool hasWork, size_t bytes) {
  auto entry = std::make_unique<Entry>();
  entry->item = std::move(item);
  entry->bytes = bytes;
  Entry* raw = entry.get();
  bytes_ += bytes;
  if (hasWork && workers_.empty() && (noWorkers_ || !Start())) {
    noWorkers_ = true;
    raw->item->workFailed_ = !RunWork(raw->item.get(), WorkerFaults::WorkFails());
    // The work has been done here, so the entry keeps its default done = true and takes the path
    // without work.
    hasWork = false;
  }
  if (hasWork) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      raw->done = false;
      items_.push_back(std::move(entry));
      work_.push_back(raw);
    }
    if (++unsignalled_ >= kWakeBatch) WakeWorkers();
  } else {
    items_.push_back(std::move(entry));
  }
  while (items_.size() > kMaxItems || (bytes_ > kMaxBytes && items_.size() > 1)) {
    std::unique_ptr<Entry> front = TakeFront(true);
    if (!front) break;
    front->item->Finish(true);
  }
}

void FileWorkers::WakeWorkers() {
  if (unsignalled_ == 0) return;
  unsignalled_ = 0;
  workCv_.notify_all();
}

std::unique_ptr<FileWorkers::Entry> FileWorkers::TakeFront(bool wait) {
  if (items_.empty()) return nullptr;
  Entry* front = items_.front().get();
  // Fewer than kWakeBatch items may be queued with the workers still asleep; without this wake the
  // wait below might not end.
  if (wait) WakeWorkers();
  {
    std::unique_lock<std::mutex> hold(mu_);
    if (wait) {
      doneCv_.wait(hold, [front] { return front->done; });
    } else if (!front->done) {
      return nullptr;
    }
  }
  std::unique_ptr<Entry> taken = std::move(items_.front());
  items_.pop_front();
  bytes_ -= taken->bytes;
  return taken;
}

void FileWorkers::FinishReady(bool live) {
  while (std::unique_ptr<Entry> front = TakeFront(false)) front->item->Finish(live);
}

void FileWorkers::Drain(bool live) {
  while (std::unique_ptr<Entry> front = TakeFront(true)) front->item->Finish(live);
}

void FileWorkers::Abandon() {
  while (std::unique_ptr<Entry> front = TakeFront(true)) {
  }
  Stop();
  admitted_ = 0;
  noWorkers_ = false;
}
