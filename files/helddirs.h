// Open descriptors of the directories a run of file creations writes into, so that each new file
// is created relative to its directory instead of by a walk of its whole path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A few directory descriptors, keyed by the directory's path text. A descriptor stands for the
// directory the text named when it was opened (links on the way followed). A directory removed
// since is noticed by the create in it, which the system refuses (ENOENT), and the caller then
// forgets it; an owner that renames, removes or replaces a directory or a link by any other route
// while descriptors are held calls Clear. One thread at a time; the destructor closes everything.
class HeldDirs {
 public:
  // At most this many directories are held; opening another closes the one used least recently.
  static constexpr size_t kMaxHeld = 16;

  HeldDirs() = default;
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;
  ~HeldDirs();

  // The descriptor (O_PATH, close-on-exec) of the directory dir (len bytes, no NUL among them),
  // opened when not held yet. -1 with the errno in *err when it cannot be opened (ENOTDIR when dir
  // is not a directory). The descriptor stays owned here: valid until Forget, Clear or an open
  // that pushes it out.
  int Get(const char* dir, size_t len, int* err);
  // Closes the descriptor of dir when it is held.
  void Forget(const char* dir, size_t len);
  // Closes every descriptor.
  void Clear();
  size_t Count() const { return held_.size(); }

 private:
  struct Held {
    std::string dir;
    int fd;
  };
  // Least recently used first.
  std::vector<Held> held_;
};
