// Cutting a large file into chunks on several threads. Where a chunk ends depends only on where it
// starts and on the bytes after that, so chains of chunks begun at different places meet at a
// common cut within a few chunks and go on together. Each thread runs a chunker of its own over a
// segment, begun a largest chunk before it, and keeps the chunks that start in the segment with
// their digests; the real chain then walks the segments in order on the calling thread.
#include "files/chunk/chunkmap_parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "files/digest.h"
#include "support/trythread.h"

namespace {

// --- A pool of threads running one batch of tasks at a time

// Runs batches of numbered tasks on its threads and the calling one. A thread that cannot start is
// done without. Run is called from one thread at a time.
class TaskPool {
 public:
  explicit TaskPool(int threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The threads that run tasks, the calling one included.
  int Threads() const { return static_cast<int>(workers_.size()) + 1; }
  // Runs task(k) for every k below count, in any order and on any of the threads; returns when all
  // have returned, their effects visible to the caller.
  void Run(size_t count, const std::function<void(size_t)>& task);

 private:
  struct Batch {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    uint64_t number = 0;
    std::atomic<size_t> next{0};
    int users = 0;  // guarded by mu_
  };

  static void Drain(Batch* batch);
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;  // a new batch, or stop_
  std::condition_variable left_;  // a thread left the batch
  Batch* batch_ = nullptr;        // guarded by mu_
  uint64_t batches_ = 0;          // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  std::vector<std::thread> workers_;
};

TaskPool::TaskPool(int threads) {
  workers_.reserve(static_cast<size_t>(std::max(threads - 1, 0)));
  for (int i = 1; i < threads; ++i) {
    std::thread worker;
    if (!TryStartThread(&worker, [this] { Work(); })) break;
    workers_.push_back(std::move(worker));  // room was reserved: cannot throw
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void TaskPool::Drain(Batch* batch) {
  for (;;) {
    const size_t k = batch->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= batch->count) return;
    (*batch->task)(k);
  }
}

void TaskPool::Work() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    wake_.wait(hold, [&] { return stop_ || (batch_ && batch_->number != seen); });
    if (stop_) return;
    Batch* batch = batch_;
    seen = batch->number;
    ++batch->users;
    hold.unlock();
    Drain(batch);
    hold.lock();
    if (--batch->users == 0) left_.notify_all();
  }
}

void TaskPool::Run(size_t count, const std::function<void(size_t)>& task) {
  Batch batch;
  batch.task = &task;
  batch.count = count;
  {
    std::lock_guard<std::mutex> hold(mu_);
    batch.number = ++batches_;
    batch_ = &batch;
  }
  if (count > 1) wake_.notify_all();
  Drain(&batch);
  // Every task is taken now. A thread that joins from here on would find none, so the batch is
  // withdrawn; those in it finish the tasks they took before they leave.
  std::unique_lock<std::mutex> hold(mu_);
  batch_ = nullptr;
  left_.wait(hold, [&] { return batch.users == 0; });
}

// --- Guessed chains of chunks, and the real one

constexpr int64_t kMax = static_cast<int64_t>(ChunkerTmpl::kMaxSize);

struct ChunkAt {
  int64_t start;
  int64_t length;
  uint8_t digest[Blake3::kSize];
};

// Collects the chunks a chunker cuts from a stream that starts at offset `at` of the file.
class Collector : public ChunkHandler {
 public:
  Collector(int64_t at, std::vector<ChunkAt>* out) : at_(at), out_(out) {}
  void Chunk(size_t length, const uint8_t digest[32]) override {
    ChunkAt c{at_, static_cast<int64_t>(length), {}};
    std::memcpy(c.digest, digest, sizeof c.digest);
    out_->push_back(c);
    at_ += c.length;
  }
  int64_t At() const { return at_; }

 private:
  int64_t at_;
  std::vector<ChunkAt>* out_;
};

class ParallelChunker {
 public:
  ParallelChunker(int fd, int64_t size, const ChunkMapPlan& plan, TaskPool* pool,
                  ChunkHandler* handler)
      : fd_(fd),
        size_(size),
        readAt_(plan.readAt ? plan.readAt : ::pread),
        pool_(pool),
        handler_(handler) {
    if (plan.segmentSize > 0) {
      segment_ = static_cast<int64_t>(plan.segmentSize);
    } else {
      // A few segments per thread even out threads that run slower, and the largest chunk cut
      // twice before each segment stays a small part of it. Whole largest chunks, so that in a file
      // that starts with a long run of one byte value (where every chunk is a largest one) the
      // guesses meet the real chain.
      segment_ =
          std::clamp<int64_t>(size / (4 * pool->Threads()), int64_t{4} << 20, int64_t{16} << 20);
      segment_ = segment_ / kMax * kMax;
    }
  }

  bool Run();

 private:
  // Feeds the bytes from `from` on to a chunker whose chunks go to collector until more() turns
  // false or the file ends (the chunker then cuts the rest); false when a read fails or ends
  // early.
  bool Feed(int64_t from, Collector* collector, const std::function<bool()>& more) const;
  // The guessed chunks starting in segment k: a chain started a largest chunk before the segment
  // and followed to the first chunk that reaches past it.
  bool Guess(size_t k);
  // The guessed chunk of the real chain that starts at `at`, or null.
  const ChunkAt* Guessed(int64_t at) const;

  const int fd_;
  const int64_t size_;
  const ChunkMapPlan::ReadAt readAt_;
  TaskPool* const pool_;
  ChunkHandler* const handler_;
  int64_t segment_ = 0;
  std::vector<std::vector<ChunkAt>> guesses_;
};

bool ParallelChunker::Feed(int64_t from, Collector* collector,
                           const std::function<bool()>& more) const {
  ChunkerTmpl chunker(collector);
  int64_t at = from;
  while (at < size_) {
    if (!more()) return true;
    size_t room;
    uint8_t* into = chunker.Space(&room);
    const size_t want = static_cast<size_t>(std::min<int64_t>(size_ - at, room));
    ssize_t n;
    do {
      n = readAt_(fd_, into, want, at);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    chunker.Commit(static_cast<size_t>(n));
    at += n;
  }
  chunker.Finish();
  return true;
}

bool ParallelChunker::Guess(size_t k) {
  std::vector<ChunkAt>& guess = guesses_[k];
  const int64_t from = static_cast<int64_t>(k) * segment_;
  const int64_t to = std::min(size_, from + segment_);
  std::vector<ChunkAt> all;
  Collector collector(std::max<int64_t>(0, from - kMax), &all);
  const bool read = Feed(collector.At(), &collector, [&] { return collector.At() < to; });
  for (const ChunkAt& c : all) {
    if (c.start >= from && c.start < to) guess.push_back(c);
  }
  return read;
}

const ChunkAt* ParallelChunker::Guessed(int64_t at) const {
  if (at >= size_) return nullptr;
  const std::vector<ChunkAt>& guess = guesses_[static_cast<size_t>(at / segment_)];
  auto it = std::lower_bound(guess.begin(), guess.end(), at,
                             [](const ChunkAt& c, int64_t offset) { return c.start < offset; });
  return it != guess.end() && it->start == at ? &*it : nullptr;
}

bool ParallelChunker::Run() {
  const size_t count = static_cast<size_t>((size_ + segment_ - 1) / segment_);
  guesses_.resize(count);
  std::atomic<bool> failed{false};
  pool_->Run(count, [&](size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;
    // Nothing a thread meets (memory it cannot have, as a rule) may leave it: the calling thread
    // starts over. A thread being ended (the calling one, on its way out) is let go.
    bool guessed = false;
    if (!RunOnWorker([&] { guessed = Guess(k); }) || !guessed)
      failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return false;

  int64_t at = 0;
  std::vector<ChunkAt> own;
  while (at < size_) {
    if (const ChunkAt* c = Guessed(at)) {
      // From a guessed start on, the segment's guesses are the real chain's chunks.
      const std::vector<ChunkAt>& guess = guesses_[static_cast<size_t>(at / segment_)];
      for (; c != guess.data() + guess.size(); ++c)
        handler_->Chunk(static_cast<size_t>(c->length), c->digest);
      at = guess.back().start + guess.back().length;
      continue;
    }
    // Elsewhere the real chain cuts its chunks itself until it meets a guessed start.
    own.clear();
    Collector collector(at, &own);
    // A walk that cuts nothing would never end: such a file is better mapped on one thread.
    if (!Feed(at, &collector, [&] { return own.empty() || !Guessed(collector.At()); }) ||
        own.empty())
      return false;
    for (const ChunkAt& o : own) handler_->Chunk(static_cast<size_t>(o.length), o.digest);
    at = collector.At();
  }
  // The file must end where its size said; a longer one is mapped again whole.
  uint8_t more;
  ssize_t n;
  do {
    n = readAt_(fd_, &more, 1, size_);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

bool ChunkFileInParallel(int fd, int64_t size, const ChunkMapPlan& plan, ChunkHandler* handler) {
  int threads = plan.threads;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads = std::min(threads, ChunkMapPlan::kMaxThreads);
  if (threads < 2) return false;
  TaskPool pool(threads);
  if (pool.Threads() < 2) return false;
  ParallelChunker chunker(fd, size, plan, &pool, handler);
  return chunker.Run();
}
