// DiffFileReader, the buffered read-only view of one file that the diff's token readers and output
// writers go through: they seek it to a unit's offset and read or compare from there, so no file is
// ever held in memory whole.
#pragma once

#include <cstdint>

#include "support/error.h"

class FileSys;

class DiffFileReader {
 public:
  DiffFileReader() = default;
  // Reads into the caller's buffer of size bytes, which must outlive the reader.
  DiffFileReader(char* buffer, int size);
  ~DiffFileReader();
  DiffFileReader(const DiffFileReader&) = delete;
  DiffFileReader& operator=(const DiffFileReader&) = delete;

  // Opens file for reading (not owned; it must outlive the reader). An open failure lands in e;
  // later read failures land in the reader's own Error (ReadError) and only end the data early.
  void Open(FileSys* file, Error* e);
  // Closes the file and frees an owned buffer. Safe to call again.
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // Reads the next buffer at the read position: the count, or 0 at the end or after a failed read
  // (which lowers the file size to the read position).
  int Fill();
  // Moves to a file offset: within the buffered bytes only the cursor moves; translated text
  // files, whose offsets count translated bytes, are read forward to it (from the start when it
  // lies behind); other files seek.
  void Seek(int64_t offset);
  // Copies at most n bytes, stopping after byte; the count.
  int ReadUntil(char* dst, char byte, int n);
  // Compares the next n bytes of both readers: 0 when equal, else the first difference (this
  // reader's byte less the other's; -1 or 1 when one side ran out). Both advance over equal bytes.
  int CompareBytes(DiffFileReader* other, int64_t n);
  // Copies source bytes into dst until dstSize bytes are written or n source bytes are consumed.
  // mode 1: CR becomes LF; modes 2 and 3: CR LF becomes LF (both consumed); else copied as they
  // are. Returns the bytes written; *consumed gets the source bytes used.
  int ReadTranslated(char* dst, int dstSize, int64_t n, int mode, int64_t* consumed);

  // The file offset of the next byte.
  int64_t Offset() const { return readPos_ - (end_ - cursor_); }
  int64_t FileSize() const { return fileSize_; }
  Error* ReadError() { return &readError_; }

  // --- Direct access for the token readers: the unread buffered bytes [Cursor, End).
  const char* Cursor() const { return cursor_; }
  const char* End() const { return end_; }
  void SetCursor(const char* p) { cursor_ = const_cast<char*>(p); }
  // The next byte without consuming it, filling as needed; -1 at the end.
  int Peek() {
    if (cursor_ == end_ && Fill() == 0) return -1;
    return static_cast<unsigned char>(*cursor_);
  }

 private:
  FileSys* file_ = nullptr;
  Error readError_;
  char* buffer_ = nullptr;
  int bufferSize_ = 0;
  bool ownsBuffer_ = true;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  int64_t fileSize_ = 0;
  // File offset of the byte after end_.
  int64_t readPos_ = 0;
  bool translated_ = false;
};
