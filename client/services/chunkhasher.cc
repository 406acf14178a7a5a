// The in-order digest of a file built from chunks: a thread hashing the bytes the receiving thread
// hands over in file order, and reading back from the new file only the pieces handed over as
// "written already"; and the thread starting the new file's write-out behind the receiving one.
#include "client/services/chunkhasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "support/trythread.h"

namespace {
// Buffers kept for reuse at most: enough for the queue's limit in the receiver's blocks.
constexpr size_t kSparesKept = 16;
constexpr size_t kReadBackBlock = size_t{1} << 20;
}  // namespace

ChunkOrderHasher::ChunkOrderHasher(std::string newPath, size_t queueLimit)
    : newPath_(std::move(newPath)), queueLimit_(queueLimit), md5_(std::make_unique<MD5>()) {}

ChunkOrderHasher::~ChunkOrderHasher() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    abandoned_ = true;
    queue_.clear();
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool ChunkOrderHasher::Start() {
  return TryStartThread(&thread_, [this] { Run(); });
}

std::vector<char> ChunkOrderHasher::Spare() {
  std::lock_guard<std::mutex> hold(mu_);
  if (spares_.empty()) return {};
  std::vector<char> b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

void ChunkOrderHasher::Push(Item item) {
  std::unique_lock<std::mutex> hold(mu_);
  // Past a failure nothing handed over matters any more, and nothing would take it.
  changed_.wait(hold, [&] {
    return abandoned_ || failed_ || queuedBytes_ == 0 ||
           queuedBytes_ + item.bytes.size() <= queueLimit_;
  });
  if (abandoned_ || failed_ || closing_) return;
  queuedBytes_ += item.bytes.size();
  queue_.push_back(std::move(item));
  changed_.notify_all();
}

void ChunkOrderHasher::Add(std::vector<char> bytes) {
  if (bytes.empty()) return;
  Item item;
  item.bytes = std::move(bytes);
  Push(std::move(item));
}

void ChunkOrderHasher::Add(const char* data, size_t length) {
  if (length == 0) return;
  std::vector<char> b = Spare();
  b.assign(data, data + length);
  Add(std::move(b));
}

void ChunkOrderHasher::AddWritten(int64_t offset, int64_t length) {
  if (length <= 0) return;
  Item item;
  item.offset = offset;
  item.length = length;
  Push(std::move(item));
}

bool ChunkOrderHasher::ReadBack(int fd, int64_t offset, int64_t length, std::vector<char>* buffer) {
  if (fd < 0) return false;
  buffer->resize(kReadBackBlock);
  while (length > 0) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buffer->size())));
    const ssize_t n = pread(fd, buffer->data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // Short of the bytes written there: the file is not what was handed over.
    if (n <= 0) return false;
    md5_->UpdateBytes(buffer->data(), static_cast<size_t>(n));
    offset += n;
    length -= n;
  }
  return true;
}

void ChunkOrderHasher::Run() {
  int fd = -1;  // the new file, opened at the first read-back
  std::vector<char> readBuffer;
  bool ok = true;
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait(hold, [&] { return abandoned_ || closing_ || !queue_.empty(); });
      if (abandoned_ || queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.offset >= 0) {
      if (fd < 0) fd = open(newPath_.c_str(), O_RDONLY | O_CLOEXEC);
      // No exception may leave the thread: without memory the caller hashes the file.
      try {
        ok = ReadBack(fd, item.offset, item.length, &readBuffer);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    } else {
      md5_->UpdateBytes(item.bytes.data(), item.bytes.size());
    }
    std::lock_guard<std::mutex> hold(mu_);
    queuedBytes_ -= item.bytes.size();
    if (!ok) {
      failed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    } else if (!item.bytes.empty() && spares_.size() < kSparesKept) {
      try {
        spares_.push_back(std::move(item.bytes));
      } catch (const std::bad_alloc&) {
        // Only a buffer less for reuse.
      }
    }
    changed_.notify_all();
    if (!ok) break;
  }
  if (fd >= 0) close(fd);
}

std::unique_ptr<MD5> ChunkOrderHasher::Finish() {
  if (!thread_.joinable()) return nullptr;
  {
    std::lock_guard<std::mutex> hold(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  thread_.join();
  std::lock_guard<std::mutex> hold(mu_);
  if (failed_ || abandoned_) return nullptr;
  return std::move(md5_);
}

// --- WriteBehind

WriteBehind::WriteBehind(std::string path) : path_(std::move(path)) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool WriteBehind::Start() {
  return TryStartThread(&thread_, [this] { Run(); });
}

void WriteBehind::Upto(int64_t end) {
  std::lock_guard<std::mutex> hold(mu_);
  if (end <= asked_) return;
  asked_ = end;
  changed_.notify_all();
}

void WriteBehind::Run() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t started = 0;
  for (;;) {
    int64_t upto = 0;
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait(hold, [&] { return stopping_ || asked_ > started; });
      if (stopping_) break;
      upto = asked_;
    }
    // Advice only: without the descriptor, or refused, the rename starts the write-out itself.
    if (fd >= 0)
      (void)sync_file_range(fd, started, upto == kNoEnd ? 0 : upto - started,
                            SYNC_FILE_RANGE_WRITE);
    started = upto;
  }
  if (fd >= 0) close(fd);
}
