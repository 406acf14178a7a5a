// FileWriters: the worker threads and the ordered queue of deferred work of the file services.
#include "client/filewriters.h"

#include <algorithm>

// Hands the Work of queued items to worker threads and lets the calling thread finish the items in
// the order they were added. Add files each entry in items_ and, when it has work, also in work_,
// starting the threads on first use. WorkerLoop marks an entry done under mu_, and TakeFront
// releases only a done entry from the front, which is what FinishReady, Drain and Abandon are
// built on.
FileWriters::~FileWriters() { Abandon(); }

int FileWriters::WorkerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

void FileWriters::Start() {
  stop_ = false;
  const int n = WorkerCount();
  workers_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void FileWriters::Stop() {
  unsignalled_ = 0;
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  // Each thread is joined before clear, since destroying a std::thread that is still joinable
  // terminates the program.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void FileWriters::WorkerLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    workCv_.wait(hold, [this] { return stop_ || !work_.empty(); });
    if (work_.empty()) return;
    Entry* entry = work_.front();
    work_.pop_front();
    // The lock is dropped so that Add and the other workers can go on during the Work; the entry
    // stays alive because TakeFront does not release it before done is set.
    hold.unlock();
    entry->item->Work();
    hold.lock();
    entry->done = true;
    doneCv_.notify_all();
  }
}

void FileWriters::Add(std::unique_ptr<Item> item, bool hasWork, size_t bytes) {
  auto entry = std::make_unique<Entry>();
  entry->item = std::move(item);
  entry->bytes = bytes;
  Entry* raw = entry.get();
  bytes_ += bytes;
  if (hasWork) {
    if (workers_.empty()) Start();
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
  // The size test lets a single item larger than kMaxBytes stay queued; the next item added then
  // forces it out.
  while (items_.size() > kMaxItems || (bytes_ > kMaxBytes && items_.size() > 1)) {
    std::unique_ptr<Entry> front = TakeFront(true);
    if (!front) break;
    front->item->Finish(true);
  }
}

void FileWriters::WakeWorkers() {
  if (unsignalled_ == 0) return;
  unsignalled_ = 0;
  workCv_.notify_all();
}

std::unique_ptr<FileWriters::Entry> FileWriters::TakeFront(bool wait) {
  if (items_.empty()) return nullptr;
  Entry* front = items_.front().get();
  if (wait) WakeWorkers();
  {
    std::unique_lock<std::mutex> hold(mu_);
    if (wait) {
      doneCv_.wait(hold, [front] { return front->done; });
    } else if (!front->done) {
      return nullptr;
    }
  }
  // The entry leaves the queue before its Finish runs, so a nested Drain starts with the item
  // behind it.
  std::unique_ptr<Entry> taken = std::move(items_.front());
  items_.pop_front();
  bytes_ -= taken->bytes;
  return taken;
}

void FileWriters::FinishReady(bool live) {
  while (std::unique_ptr<Entry> front = TakeFront(false)) front->item->Finish(live);
}

void FileWriters::Drain(bool live) {
  while (std::unique_ptr<Entry> front = TakeFront(true)) front->item->Finish(live);
}

void FileWriters::Abandon() {
  while (std::unique_ptr<Entry> front = TakeFront(true)) {
  }
  Stop();
  admitted_ = 0;
}
