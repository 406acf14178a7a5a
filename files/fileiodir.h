// FileIODir, the file object for a directory: it has no content, and when marked delete-on-close
// its clean-up removes the whole tree.
#pragma once

#include <cstdint>

#include "files/fileiobinary.h"

// Open, Write, Close and Seek do nothing, Read gives 0, Handle is null, FileSize and Tell are 0;
// the path-level operations of FileIO (status, times, permissions, renames) apply to the directory.
// Cleanup, the destructor and the interrupt clean-up remove the tree at the path (RemoveTree) when
// the object is marked delete-on-close; errors of that removal are dropped.
class FileIODir : public FileIOBinary {
 public:
  FileIODir() = default;
  ~FileIODir() override;

  void Open(int mode, Error* e) override;
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  void Close(Error* e) override;
  void Seek(int64_t offset, Error* e) override;
  int64_t Tell() override { return 0; }
  FileHandle* Handle() override { return nullptr; }
  int64_t FileSize() override { return 0; }
  void Cleanup() override;
};
