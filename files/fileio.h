// FileIO, the FileSys of the host's file system: every operation that works on a path without an
// open file (status, times, permissions, truncation, deletes, renames, attributes) for the variants
// below it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "files/filesys.h"

// Abstract: Open, Write, Read and Close come from the variants. Everything here works on path_ and
// needs no open file. Names go to the system as they are; PATH_LONG and PATH_UNC change nothing
// here.
class FileIO : public FileSys {
 public:
  FileIO();
  ~FileIO() override;

  int Stat() override;
  int64_t StatModeTime() override;
  // One status call (two for a link) for the classes of this host whose Stat, StatModeTime and
  // FileSize are the ones below FileIO: the binary and text variants, the directory and the link.
  // Any other class, a host's own subclass of one of those included, may answer one of the three
  // in its own way, so it is asked call by call.
  void StatAll(StatResult* out) override;
  void StatAllAt(int dirFd, const char* name, StatResult* out) override;
  bool StatAllFrom(const PathStatus& status, StatResult* out) override;
  // The status StatAllFrom takes, of path (NUL-terminated), looked up as name in the directory
  // open as dirFd when that is not AT_FDCWD (falling back to path where nothing is at the name in a
  // removed directory, as StatAllAt does). Touches no object: safe on any thread.
  static PathStatus LookAt(int dirFd, const char* name, const char* path);
  int64_t StatAccessTime() override;
  // Milliseconds precision; {-1, 0} on failure, {0, 0} when the path flags are set.
  PreciseTime StatModeTimeHP() override;
  void Truncate(int64_t length, Error* e) override;
  void Truncate(Error* e) override;
  // Deletes the path (a link, never what it points at; never a real directory). A "permission
  // denied" failure is retried sys.rename.max times, sys.rename.wait ms apart. e may be null; a
  // report goes only into an Error that holds none yet.
  void Unlink(Error* e) override;
  void UnlinkOnce(Error* e) override;
  // Moves this path onto the target's, replacing it in one step (never where the two paths are
  // the same under the case mode); see fileio.cc for the nested-path route and the retries.
  // Success clears delete-on-close here and gives the target this file's perms_. A failed rename
  // leaves the target's mode as it was, and a failed rename of a file leaves the target in place (a
  // directory being moved deletes a file in its way first) and this file at its own path; should a
  // nested move aside not be undone, path_ names where the file is, so delete-on-close still finds
  // it.
  void Rename(FileSys* target, Error* e) override;
  // The mode of the permission kind (FileSys::PermMode) less the file-creation mask. A directory
  // keeps its search bits for whoever may read it. Nothing for a TYPE_SYMLINK object. e may be
  // null.
  void Chmod(int kind, Error* e) override;
  void ChmodTime(Error* e) override;
  void ChmodTimeHP(const PreciseTime& time, Error* e) override;
  // Bit 0 (hidden) has no counterpart here; either way the owner may write afterwards.
  void SetFileAttribute(int flags, Error* e) override;
  // Extended attributes in the "user." namespace; the prefix is added and stripped here. An empty
  // value removes the attribute.
  void SetExtendedAttribute(const StrPtr& name, const StrPtr* value, Error* e) override;
  void SetExtendedAttributes(StrDict* attrs, Error* e) override;
  void GetExtendedAttribute(const StrPtr& name, StrBuf* value, Error* e) override;
  void GetExtendedAttributes(StrDict* attrs, Error* e) override;
  // The owner of the path (of a link's target); 0 when the status fails.
  int OwnerUid() override;

  // --- Added below FileSys, in this order
  virtual void SetModTime(int64_t seconds, Error* e);
  // The two halves of a rename between nested paths (a file becoming a directory of its own name,
  // or a directory giving way to a file inside it). tempPath starts as this file's path and ends as
  // where the file now is.
  virtual void RenameAwayToTemp(StrBuf* tempPath, FileSys* target, Error* e);
  virtual void RenameFromTemp(StrBuf* tempPath, FileSys* target, Error* e);
  // One rename attempt that never replaces an existing file: 0, or the error code.
  virtual int RenameRaw(const StrPtr& from, const StrPtr& to, FileSys* target);

  // The system rename used by RenameRaw: never replaces an existing file. With replace, an
  // existing target (not a directory) is replaced in one step, so a failing rename never leaves
  // the target gone. Across file systems the file is copied to a temporary name beside the target,
  // renamed into place the same way and the source is deleted; a failed copy leaves nothing
  // behind. 0, or the error code of the failure (EEXIST for a target that is kept).
  static int RenamePath(const char* from, const char* to, bool replace = false);
  // The system call RenamePath makes: renameat2 with flags 0 or RENAME_NOREPLACE, 0 or -1 with
  // errno set. Tests replace it (and put back what this returns) to fail the way a rename across
  // file systems fails. Not for concurrent use.
  using RenameCall = int (*)(const char* from, const char* to, unsigned int flags);
  static RenameCall SetRenameCall(RenameCall call);

  // Deletes path: a file, or a link (never what it points at); a real directory is refused
  // (EISDIR). 0, or the error code.
  static int UnlinkPath(const char* path);

  // Whether directory d (whose listing is names) holds more than a chain of single directories
  // ending in one file.
  bool DirHasOtherContent(const StrPtr& d, StrArray* names, Error* e);

  // --- Links, as the system keeps them: the target text is stored and read back unchanged.
  // 1 when path is a symbolic link, 0 when it is not, -1 when it cannot be examined. isDir (when
  // given) says whether the path, following a link, is a directory.
  static int IsLinkPath(const char* path, bool* isDir);
  // Appends the target text of the link at path to out: 0, or the error code.
  static int ReadLinkPath(const char* path, StrBuf* out);
  // Makes a link at link whose target text is target: 0, or the error code (ENOTSUP where links
  // cannot be made, FileSys::SymlinksSupported).
  static int MakeLinkPath(const char* target, const char* link);

  // The long-path form a system with a short path limit is given for path with path flags
  // pathFlags: with PATH_LONG the prefix "\\?\" (or "\\?\UNC" for PATH_UNC, which then drops the
  // path's first character), a relative path joined to cwd by the Windows path rules, and every
  // '/' turned into '\'; without PATH_LONG the path unchanged. Pure text; this host's calls take
  // the path as it is.
  static void LongPathForm(const StrPtr& path, int pathFlags, const StrPtr& cwd, StrBuf* out);

 protected:
  // What Rename already knows about the file when it calls a Chmod, so that FileIO::Chmod neither
  // looks the path up again nor changes a mode twice. Set only around those calls.
  struct ChmodShortcut {
    // The file's status, from the look Rename took (a regular file of this process's user).
    mode_t fileMode = 0;
    // Only work out the mode (into mode) and change nothing: the source's writable mode, which a
    // rename on this host does not need.
    bool defer = false;
    // FileIO::Chmod ran and worked out mode.
    bool reached = false;
    mode_t mode = 0;
  };

  // While not -1, SetModTime and Chmod act on this descriptor of the file rather than on its path:
  // Close applies the time and the mode before it closes the file.
  int attrFd_ = -1;
  ChmodShortcut* chmodShortcut_ = nullptr;

  // After a nested rename gave up with the file at tempPath: moves it back to its own path
  // (remaking the directories the rename removed), or, when that fails, points this object at
  // where it is, so its delete-on-close still finds it. Nothing when the file never left its path
  // (the move aside failed).
  void PutBackFromTemp(const StrBuf& tempPath);
};
