// The in-order digest of a file built from chunks: a thread reading the old file's pieces and
// waiting, where the new file has a piece of its own, for the bytes written for it.
#include "client/services/chunkhasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

ChunkOrderHasher::ChunkOrderHasher(std::string oldPath, const LocalFileStamp& stamp,
                                   std::vector<Piece> pieces, size_t keptLimit)
    : oldPath_(std::move(oldPath)),
      stamp_(stamp),
      pieces_(std::move(pieces)),
      keptLimit_(keptLimit),
      md5_(std::make_unique<MD5>()) {
  for (const Piece& p : pieces_)
    if (p.oldOffset < 0) ++uses_[p.digest];
}

ChunkOrderHasher::~ChunkOrderHasher() {
  Abandon();
  if (thread_.joinable()) thread_.join();
}

bool ChunkOrderHasher::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ChunkOrderHasher::Abandon() {
  std::lock_guard<std::mutex> hold(mu_);
  abandoned_ = true;
  kept_.clear();
  keptBytes_ = 0;
  arrived_.notify_all();
}

void ChunkOrderHasher::Provide(const std::string& digest, const char* data, size_t length) {
  auto uses = uses_.find(digest);
  if (uses == uses_.end()) return;
  std::lock_guard<std::mutex> hold(mu_);
  if (abandoned_ || !given_.insert(digest).second) return;
  if (keptBytes_ + length > keptLimit_) {
    // The thread may be waiting for a piece that comes after all of these: rather than keep an
    // unbounded amount, the file is hashed once it is finished.
    abandoned_ = true;
    kept_.clear();
    keptBytes_ = 0;
    arrived_.notify_all();
    return;
  }
  Kept& k = kept_[digest];
  k.bytes.assign(data, length);
  k.uses = uses->second;
  keptBytes_ += length;
  arrived_.notify_all();
}

bool ChunkOrderHasher::HashOld(int fd, int64_t offset, int64_t length, char* buffer, size_t size) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(size)));
    const ssize_t n = pread(fd, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    md5_->UpdateBytes(buffer, static_cast<size_t>(n));
    offset += n;
    length -= n;
  }
  return true;
}

void ChunkOrderHasher::Run() {
  const int fd = open(oldPath_.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  constexpr size_t kBlock = size_t{1} << 20;
  // No exception may leave the thread: without memory for the block the caller hashes the file.
  std::unique_ptr<char[]> buffer(ok ? new (std::nothrow) char[kBlock] : nullptr);
  if (!buffer) ok = false;
  for (size_t i = 0; ok && i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (p.oldOffset >= 0) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (abandoned_) break;
      }
      ok = HashOld(fd, p.oldOffset, p.length, buffer.get(), kBlock);
      continue;
    }
    std::unique_lock<std::mutex> hold(mu_);
    arrived_.wait(hold, [&] { return abandoned_ || kept_.count(p.digest) != 0; });
    if (abandoned_) break;
    Kept& k = kept_[p.digest];
    // The map's length for the piece was checked against the bytes before they were written.
    if (static_cast<int64_t>(k.bytes.size()) != p.length) {
      ok = false;
      break;
    }
    md5_->UpdateBytes(k.bytes.data(), k.bytes.size());
    if (--k.uses == 0) {
      keptBytes_ -= k.bytes.size();
      kept_.erase(p.digest);
    }
  }
  if (fd >= 0) close(fd);
  std::lock_guard<std::mutex> hold(mu_);
  if (!ok) failed_ = true;
  done_ = !abandoned_ && !failed_;
}

std::unique_ptr<MD5> ChunkOrderHasher::Finish() {
  if (!thread_.joinable()) return nullptr;
  thread_.join();
  bool good;
  {
    std::lock_guard<std::mutex> hold(mu_);
    good = done_;
  }
  LocalFileStamp now;
  if (!good || !LocalFileStamp::Of(oldPath_.c_str(), &now) || !(now == stamp_)) return nullptr;
  return std::move(md5_);
}
