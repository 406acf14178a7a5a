// FileIOCompress: a binary file kept gzip-compressed on disk while callers deal in plain bytes
// (TYPE_C_GZIP), or kept plain while callers deal in gzip data (TYPE_C_GUNZIP); the base of the
// buffered text variants.
#pragma once

#include <cstdint>
#include <memory>

#include "files/fileiobinary.h"
#include "files/gzipstream.h"

// Receives the plain bytes that a TYPE_C_GUNZIP write decompresses, so a text variant can
// translate them before they reach the disk.
class TranslatedWriter {
 public:
  virtual ~TranslatedWriter() = default;
  virtual void WriteTranslated(const char* data, int length, Error* e) = 0;
  // Writes whatever the translation still holds.
  virtual void FlushTranslated(Error* e) = 0;
};

class FileIOCompress : public FileIOBinary {
 public:
  FileIOCompress() = default;
  ~FileIOCompress() override;

  // Takes the compression mode from the type word, then opens as a binary file.
  void Open(int mode, Error* e) override;
  // Mode 1 reads the gzip file and delivers plain bytes; mode 2 delivers the plain file as gzip.
  // A gzip file is read through its trailer: a cut file is "Unexpected end of file", a trailer
  // that does not match the data an error, and bytes after a member must be a further member.
  int Read(char* buffer, int length, Error* e) override;
  // Mode 1 compresses into the file (null data marks the end of the input); mode 2 takes gzip
  // data and stores it plain, through the translated writer when one is set.
  void Write(const char* data, int length, Error* e) override;
  // Finishes what a write left: the gzip trailer (mode 1), the last plain bytes (mode 2, where a
  // gzip stream that never ended is "Unexpected end of file"); then closes.
  void Close(Error* e) override;
  // In modes 1 and 2 the position is the count of bytes callers have read: a seek forward reads
  // and drops up to the offset; a seek back starts the file again from its first byte.
  void Seek(int64_t offset, Error* e) override;
  int64_t Tell() override;
  int64_t ContentSize() override;
  void WriteRaw(const char* data, int length, Error* e) override;

  int CompressMode() const { return compressMode_; }
  // Set by a text variant that opens with TYPE_C_GUNZIP; not owned.
  void SetTranslatedWriter(TranslatedWriter* writer) { translatedWriter_ = writer; }

 private:
  void FreeStream();
  // Hands the decompressed block on, or writes it raw.
  void EmitPlain(const char* data, int length, Error* e);
  // Runs the whole file at the path through a fresh stream and counts what comes out.
  int64_t CountContent();

  int compressMode_ = 0;
  std::unique_ptr<GzipStream> stream_;
  std::unique_ptr<char[]> block_;
  int blockSize_ = 0;
  int64_t count_ = 0;
  int64_t contentSize_ = -1;
  bool inputEnded_ = false;
  bool anyWritten_ = false;
  TranslatedWriter* translatedWriter_ = nullptr;
};
