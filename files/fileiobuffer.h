// FileIOBuffer: the text file. Callers read and write newline-terminated text; the file holds the
// line ends of its line-end mode, through one I/O buffer of filesys.bufsize bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "files/fileiocompress.h"

class StrBuf;

// Line-end translation by mode (LineEndMode):
//   LF      reading and writing unchanged;
//   CR      reading each CR becomes LF; writing each LF becomes CR;
//   CRLF    reading CR LF becomes LF (a lone CR stays); writing each LF becomes CR LF;
//   LFAny   reading CR LF and a lone CR become LF; writing unchanged.
// The compression bits work as in FileIOCompress: with TYPE_C_GZIP the translated text is stored
// gzip-compressed; with TYPE_C_GUNZIP callers write gzip data whose plain bytes are translated
// before they reach the disk.
class FileIOBuffer : public FileIOCompress, public TranslatedWriter {
 public:
  explicit FileIOBuffer(LineEndMode lineEnd);
  ~FileIOBuffer() override;

  // While the file is closed the I/O buffer becomes size bytes (4 at least: room for any one
  // UTF-8 or UTF-16 character); while it is open nothing changes.
  void SetBufferSize(int size) override;
  // With TYPE_C_GUNZIP the digest receives the plain bytes the caller's gzip data decompresses to
  // (before line-end translation); otherwise it is attached as usual.
  void AttachDigest(MD5* digest) override;
  void Open(int mode, Error* e) override;
  void Write(const char* data, int length, Error* e) override;
  // Translated bytes; fewer than length only at the end of the file, -1 when a refill failed. A
  // CR that ends the caller's length is settled by the byte after it.
  int Read(char* buffer, int length, Error* e) override;
  void Close(Error* e) override;
  void Seek(int64_t offset, Error* e) override;
  int64_t Tell() override;
  // One line without its line end: 1 when a line end was found, -1 at the end of the file or at
  // the buffer size (the rest comes with the next call), 0 when nothing at all was read. In the
  // CR mode a line ends at CR or LF; in the CRLF and LFAny modes at LF, dropping a CR right before
  // it (a lone CR stays in the line).
  int ReadLine(StrBuf* line, Error* e) override;

  // Writes the waiting bytes and empties the buffer (what cannot be written yet stays waiting).
  virtual void FlushBuffer(Error* e);
  // Refills the I/O buffer through the compressed layer; the count, 0 at the end, -1 on failure.
  virtual int FillBuffer(Error* e);

  // The translating write: also where TYPE_C_GUNZIP data arrives once decompressed.
  void WriteTranslated(const char* data, int length, Error* e) override;
  void FlushTranslated(Error* e) override;

  LineEndMode LineEnd() const { return lineEnd_; }
  int IoBufferSize() const { return size_; }

 protected:
  // Stores bytes that are ready for the disk: compressed with TYPE_C_GZIP, else as they are.
  void StoreBytes(const char* data, int length, Error* e);
  // Flushes until nothing waits or e is set; the buffer may keep a cut character for a while.
  void FlushAll(Error* e);
  bool OpenForWrite() const { return handle_ && mode_ != FOM_READ; }
  // Every open calls this before the buffer is used.
  void EnsureBuffer();

  LineEndMode lineEnd_;
  std::unique_ptr<char[]> buffer_;
  int size_;
  int cursor_ = 0;   // reading: the next unread byte
  int avail_ = 0;    // reading: unread bytes from cursor_
  int waiting_ = 0;  // writing: bytes waiting at the front of the buffer
  MD5* plainDigest_ = nullptr;

 private:
  void TranslateOut(const char* data, int length, Error* e);
};
