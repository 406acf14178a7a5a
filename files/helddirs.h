// Open descriptors of the directories a run of file creations writes into, or a run of looks at
// files (statuses, reads of the files a listing named) looks into, so that each file is created or
// looked up relative to its directory instead of by a walk of its whole path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One directory descriptor (O_PATH, close-on-exec), closed when the last of its holders lets go:
// a create handed to another thread keeps the directory it was given while HeldDirs forgets it.
// Holders may sit on any thread; the descriptor and what is kept of the directory are only read.
class HeldDir {
 public:
  // fd is the directory dir named when it was opened; dev and ino are its identity, and where is
  // the place the system gave for the descriptor then (empty when it could not say).
  HeldDir(int fd, std::string dir, dev_t dev, ino_t ino, std::string where)
      : fd_(fd),
        dir_(std::move(dir)),
        dev_(dev),
        ino_(ino),
        where_(std::move(where)),
        plain_(!where_.empty() && where_ == dir_) {}
  ~HeldDir();
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

  int Descriptor() const { return fd_; }
  // The path text the directory was opened by.
  const std::string& Dir() const { return dir_; }
  // Whether the directory is still where it was when it was opened and a look at the path (links on
  // the way followed, as when it was opened) still finds it there: false once it, or a directory
  // above it, was moved (also when a link put at the old place leads to it now), removed, or put in
  // another's place, or when the path names nothing. The descriptor keeps naming the directory
  // wherever it goes, so a create or a status by name in it answers for the path only while this
  // holds: a path checked when the directory was opened is then as permitted as it was, while one
  // that reaches it now through a link (which may lead out of where the path was permitted) must
  // be judged again by its caller. One call of the system for a path
  // without links (absolute, as the system names the directory), two for any other; false where
  // the system cannot name a descriptor's place (no /proc). Any thread.
  bool AtItsPath() const;

  // Test only: hook runs with the path text at the start of every AtItsPath, on the thread that
  // asks, so a test can change what the path leads to at the moment a held directory is used
  // again. Null removes it.
  static void SetBeforeCheckForTest(void (*hook)(const char* dir));

 private:
  int fd_;
  std::string dir_;
  dev_t dev_;
  ino_t ino_;
  std::string where_;
  // The path text is the directory's own place: nothing on it is a link.
  bool plain_;
};

// A few directory descriptors, keyed by the directory's path text. A descriptor stands for the
// directory the text named when it was opened (links on the way followed); nothing here looks
// again. Someone else may move or replace the directory meanwhile: a caller that creates or looks
// by name below a descriptor first asks HeldDir::AtItsPath (or checks after a run of looks, before
// their answers are used) and forgets the directory when it is not, judging the path again. A
// directory removed since is also noticed by the create in it, which the system refuses (ENOENT).
// An owner that renames, removes or replaces a directory or a link by any other route while
// descriptors are held calls Clear. One thread at a time; the destructor lets go of everything (a
// descriptor shared out stays open for its other holders).
class HeldDirs {
 public:
  // At most this many directories are held; opening another lets go of the one used least
  // recently.
  static constexpr size_t kMaxHeld = 16;

  HeldDirs() = default;
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;
  ~HeldDirs() = default;

  // The length of path's directory part, the text before its last '/' ("/" itself for a file at
  // the root): what Get takes for the file's directory. 0 where path has no '/' or ends in one.
  static size_t DirLength(const char* path);

  // The descriptor of the directory dir (len bytes, no NUL among them), opened when not held yet.
  // -1 with the errno in *err when it cannot be opened (ENOTDIR when dir is not a directory). The
  // descriptor is valid until Forget, Clear or an open that pushes it out, unless shared.
  int Get(const char* dir, size_t len, int* err);
  // As Get, sharing the descriptor: it stays open for as long as the caller holds it. Null with
  // the errno in *err when the directory cannot be opened.
  std::shared_ptr<const HeldDir> Share(const char* dir, size_t len, int* err);
  // The directory path's file is in (its directory part as DirLength gives it), with *name set to
  // the file's name there; null (name untouched) when path names no file below a directory or the
  // directory cannot be opened: the caller then goes by the whole path.
  std::shared_ptr<const HeldDir> GetFor(const char* path, const char** name);
  // Lets go of the descriptor of dir when it is held.
  void Forget(const char* dir, size_t len);
  // Lets go of every descriptor.
  void Clear();
  size_t Count() const { return held_.size(); }

 private:
  struct Held {
    std::shared_ptr<const HeldDir> held;
  };
  // The held entry of dir, moved to the end as the most recently used; null when none.
  Held* Find(const char* dir, size_t len);

  // Least recently used first.
  std::vector<Held> held_;
};
