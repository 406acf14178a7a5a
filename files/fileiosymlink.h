// FileIOSymlink, the file object for a symbolic link: its content is the link's target text
// followed by one newline, and writing that content makes the link.
#pragma once

#include <cstdint>

#include "files/fileio.h"

// Made by the factory for TYPE_SYMLINK where links can be made. Open for read reads the target
// text; other modes collect what Write gives, and Close after a FOM_WRITE open makes the link from
// the text up to its first newline (the text is stored as given: a relative target stays
// relative, and no separator is rewritten). Chmod, the truncations, Seek, SetModTime and SizeInto
// do nothing; FileSize, SizeForAppend, Tell, OpenFailedBusy and Handle answer 0 or null.
//
// The destructor deletes a link made under a name marked delete-on-close (a temporary link whose
// rename did not happen), without making a link still waiting to be written.
class FileIOSymlink : public FileIO {
 public:
  FileIOSymlink() = default;
  ~FileIOSymlink() override;

  // FOM_READ: "readlink" when the path is not a readable link.
  void Open(int mode, Error* e) override;
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  // "symlink" when the link cannot be made (a name already taken, or no links here).
  void Close(Error* e) override;
  // FileIO's answers, 0 instead of a failure.
  int64_t StatModeTime() override;
  int64_t StatAccessTime() override;
  void Chmod(int kind, Error* e) override;
  void Truncate(int64_t length, Error* e) override;
  void Truncate(Error* e) override;
  void Seek(int64_t offset, Error* e) override;
  void SetModTime(int64_t seconds, Error* e) override;
  void SizeInto(int64_t* out) override;
  int64_t FileSize() override { return 0; }
  int64_t SizeForAppend() override { return 0; }
  int64_t Tell() override { return 0; }
  bool OpenFailedBusy() override { return false; }
  FileHandle* Handle() override { return nullptr; }

 private:
  StrBuf text_;
  uint32_t cursor_ = 0;
};
