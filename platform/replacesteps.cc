// Whole-file reads and the write, flush and rename that replace a file, shared by the settings
// store and the support library's file writers.
#include "platform/replacesteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int OpenNoIntr(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A rename is durable only once the directory entry is on disk too.
void SyncDirectoryOf(const std::string& path) {
  int fd = OpenNoIntr(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int ReadWholeFile(const char* path, std::string* text, size_t limit) {
  text->clear();
  int fd = OpenNoIntr(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (static_cast<unsigned long long>(st.st_size) > limit)
    err = EFBIG;
  if (!err) {
    text->reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (text->size() + static_cast<size_t>(n) > limit) {
        err = EFBIG;
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (err) text->clear();
  return err;
}

int WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<size_t>(w);
  }
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int FinishReplacement(int fd, const std::string& temp, const std::string& target,
                      std::string_view text, mode_t mode, ReplaceStep* failed) {
  *failed = ReplaceStep::kNone;
  int err = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  if (!err) err = WriteAll(fd, text);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    *failed = ReplaceStep::kWrite;
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    // rename replaces the file in one step: readers, who take no lock, never find it missing.
    err = errno;
    *failed = ReplaceStep::kRename;
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncDirectoryOf(target);
  return 0;
}

}  // namespace platform
