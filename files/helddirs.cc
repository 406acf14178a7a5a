// HeldDirs over open(O_PATH | O_DIRECTORY).
#include "files/helddirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<void (*)(const char*)> beforeCheck{nullptr};

// The place the system names the descriptor by: the directory's path with every link resolved, as
// it is now (a directory removed since reads with " (deleted)" after it). False when the system
// cannot say or the place is longer than a path may be.
bool PlaceOf(int fd, char (&out)[PATH_MAX + 1], size_t* length) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, out, sizeof out);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof out) return false;
  *length = static_cast<size_t>(n);
  return true;
}

}  // namespace

HeldDir::~HeldDir() { ::close(fd_); }

void HeldDir::SetBeforeCheckForTest(void (*hook)(const char* dir)) { beforeCheck.store(hook); }

bool HeldDir::AtItsPath() const {
  if (auto* hook = beforeCheck.load(std::memory_order_relaxed)) hook(dir_.c_str());
  if (where_.empty()) return false;
  // A path with no link on it leads to the directory exactly while the directory is still at the
  // place the path spells, so the place alone answers; through a link the path may lead elsewhere
  // while the directory stays put, so the path is looked at too.
  if (!plain_) {
    struct stat st;
    int rc;
    do {
      rc = ::stat(dir_.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
  }
  // Moved with a link put at its old place (or above it), the directory is still what the path
  // finds, but no longer where the path was judged to lead.
  char place[PATH_MAX + 1];
  size_t length = 0;
  return PlaceOf(fd_, place, &length) && length == where_.size() &&
         std::memcmp(place, where_.data(), length) == 0;
}

size_t HeldDirs::DirLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash || slash[1] == '\0') return 0;
  return slash == path ? 1 : static_cast<size_t>(slash - path);
}

HeldDirs::Held* HeldDirs::Find(const char* dir, size_t len) {
  // Files arrive directory by directory: the last one used is the likely one.
  for (size_t i = held_.size(); i-- > 0;) {
    Held& h = held_[i];
    const std::string& text = h.held->Dir();
    if (text.size() != len || std::memcmp(text.data(), dir, len) != 0) continue;
    if (i + 1 != held_.size()) {
      Held moved = std::move(h);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      held_.push_back(std::move(moved));
    }
    return &held_.back();
  }
  return nullptr;
}

int HeldDirs::Get(const char* dir, size_t len, int* err) {
  if (const Held* h = Find(dir, len)) {
    *err = 0;
    return h->held->Descriptor();
  }
  const std::shared_ptr<const HeldDir> held = Share(dir, len, err);
  return held ? held->Descriptor() : -1;
}

std::shared_ptr<const HeldDir> HeldDirs::GetFor(const char* path, const char** name) {
  const size_t dirLength = DirLength(path);
  if (!dirLength) return nullptr;
  int err = 0;
  std::shared_ptr<const HeldDir> held = Share(path, dirLength, &err);
  // The name follows the last separator ("/" itself is a directory part of length 1).
  if (held) *name = std::strrchr(path, '/') + 1;
  return held;
}

std::shared_ptr<const HeldDir> HeldDirs::Share(const char* dir, size_t len, int* err) {
  if (const Held* h = Find(dir, len)) {
    *err = 0;
    return h->held;
  }
  std::string text(dir, len);
  if (text.find('\0') != std::string::npos) {
    *err = EINVAL;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  // Its identity, for AtItsPath: a descriptor of O_PATH answers a status.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<const HeldDir> held;
  try {
    // Where the path leads now, for AtItsPath.
    char place[PATH_MAX + 1];
    size_t length = 0;
    std::string where;
    if (PlaceOf(fd, place, &length)) where.assign(place, length);
    held = std::make_shared<const HeldDir>(fd, std::move(text), st.st_dev, st.st_ino,
                                           std::move(where));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (held_.size() >= kMaxHeld) held_.erase(held_.begin());
  held_.push_back({std::move(held)});
  *err = 0;
  return held_.back().held;
}

void HeldDirs::Forget(const char* dir, size_t len) {
  for (size_t i = 0; i < held_.size(); ++i) {
    const std::string& text = held_[i].held->Dir();
    if (text.size() == len && std::memcmp(text.data(), dir, len) == 0) {
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void HeldDirs::Clear() { held_.clear(); }
