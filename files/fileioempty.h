// FileIOEmpty, the file object for a file without content: it reads nothing, writes nothing and
// touches nothing on disk.
#pragma once

#include <cstdint>

#include "files/filesys.h"

// Every operation does nothing or answers 0 or null, except Stat (STAT_EMPTY alone) and SizeInto
// (-1); the path, temporary names, directory operations, line reading and digests are FileSys's
// and run over the empty content.
class FileIOEmpty : public FileSys {
 public:
  FileIOEmpty() = default;
  ~FileIOEmpty() override;

  void Open(int mode, Error* e) override;
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  void Close(Error* e) override;
  int Stat() override;
  int64_t StatModeTime() override;
  int64_t StatAccessTime() override;
  void Truncate(int64_t length, Error* e) override;
  void Truncate(Error* e) override;
  void Unlink(Error* e) override;
  void Rename(FileSys* target, Error* e) override;
  void Chmod(int kind, Error* e) override;
  void ChmodTime(Error* e) override;
};
