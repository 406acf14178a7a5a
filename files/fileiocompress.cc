// FileIOCompress: gzip on one side of the file, plain bytes on the other, through a GzipStream and
// one block of raw file data.
#include "files/fileiocompress.h"

#include "support/error.h"
#include "support/messages/msgfiles.h"

FileIOCompress::~FileIOCompress() { FreeStream(); }

void FileIOCompress::FreeStream() {
  stream_.reset();
  block_.reset();
}

namespace {

int ModeForType(uint32_t type) {
  const uint32_t bits = type & kTypeCompressMask;
  return bits == TYPE_C_GZIP ? 1 : bits == TYPE_C_GUNZIP ? 2 : 0;
}

}  // namespace

void FileIOCompress::Open(int mode, Error* e) {
  compressMode_ = ModeForType(type_);
  count_ = 0;
  contentSize_ = -1;
  inputEnded_ = false;
  anyWritten_ = false;
  FreeStream();
  if (compressMode_ != 0) {
    stream_ = std::make_unique<GzipStream>();
    blockSize_ = BufferSize() > 0 ? BufferSize() : 4096;
    block_.reset(new char[blockSize_]);
    stream_->inNext = stream_->inEnd = block_.get();
    stream_->outNext = block_.get();
    stream_->outEnd = block_.get() + blockSize_;
  }
  FileIOBinary::Open(mode, e);
  if (e->Test()) FreeStream();
}

int FileIOCompress::Read(char* buffer, int length, Error* e) {
  if (compressMode_ == 0 || !stream_) return FileIOBinary::Read(buffer, length, e);
  GzipStream& s = *stream_;
  s.outNext = buffer;
  s.outEnd = buffer + length;
  while (s.outNext < s.outEnd) {
    if (compressMode_ == 1) {
      if (s.Finished()) {
        // A member ended with its trailer checked. Whatever follows must be another member: the
        // next header is checked like the first, so stray bytes are an error, not ignored.
        if (s.inNext == s.inEnd) {
          const int n = FileIOBinary::Read(block_.get(), blockSize_, e);
          if (n <= 0) break;
          s.inNext = block_.get();
          s.inEnd = block_.get() + n;
        }
        s.RestartDecompress();
      }
      if (s.inNext == s.inEnd) {
        const int n = FileIOBinary::Read(block_.get(), blockSize_, e);
        if (n < 0 || e->Test()) break;
        if (n == 0) {
          e->Set(MsgFiles::UnexpectedEof);
          break;
        }
        s.inNext = block_.get();
        s.inEnd = block_.get() + n;
      }
      s.Decompress(e);
      if (e->Test()) break;
    } else {
      if (!inputEnded_ && s.inNext == s.inEnd) {
        const int n = FileIOBinary::Read(block_.get(), blockSize_, e);
        if (n < 0 || e->Test()) break;
        if (n == 0) {
          // The end of the plain file: the stream finishes and writes its trailer.
          inputEnded_ = true;
          s.inNext = s.inEnd = nullptr;
        } else {
          s.inNext = block_.get();
          s.inEnd = block_.get() + n;
        }
      }
      const int r = s.Compress(e);
      if (e->Test() || r == 0) break;
    }
  }
  if (e->Test()) return -1;
  const int delivered = static_cast<int>(s.outNext - buffer);
  count_ += delivered;
  return delivered;
}

void FileIOCompress::EmitPlain(const char* data, int length, Error* e) {
  if (length <= 0) return;
  if (translatedWriter_) {
    translatedWriter_->WriteTranslated(data, length, e);
  } else {
    FileIOBinary::Write(data, length, e);
  }
}

void FileIOCompress::Write(const char* data, int length, Error* e) {
  if (compressMode_ == 0 || !stream_) {
    FileIOBinary::Write(data, length, e);
    return;
  }
  if (data && length == 0) return;
  GzipStream& s = *stream_;
  if (compressMode_ == 1) {
    anyWritten_ = true;
    s.inNext = data;
    s.inEnd = data ? data + length : nullptr;
    for (;;) {
      if (s.outNext == s.outEnd) {
        FileIOBinary::Write(block_.get(), blockSize_, e);
        if (e->Test()) return;
        s.outNext = block_.get();
      }
      const int r = s.Compress(e);
      if (e->Test()) return;
      if (data ? s.inNext == s.inEnd : r == 0) return;
    }
  }
  if (!data) return;
  anyWritten_ = true;
  s.inNext = data;
  s.inEnd = data + length;
  for (;;) {
    if (s.outNext == s.outEnd) {
      EmitPlain(block_.get(), blockSize_, e);
      if (e->Test()) return;
      s.outNext = block_.get();
    }
    if (s.Finished()) {
      if (s.inNext == s.inEnd) return;
      s.RestartDecompress();
    }
    s.Decompress(e);
    if (e->Test()) return;
    // Stop once the input is used up and inflate stopped for want of it, not for want of room.
    if (s.inNext == s.inEnd && s.outNext < s.outEnd) return;
  }
}

void FileIOCompress::Close(Error* e) {
  if (stream_ && mode_ == FOM_WRITE && handle_) {
    GzipStream& s = *stream_;
    if (compressMode_ == 1) {
      Write(nullptr, 0, e);
      if (!e->Test())
        FileIOBinary::Write(block_.get(), static_cast<int>(s.outNext - block_.get()), e);
    } else if (compressMode_ == 2) {
      EmitPlain(block_.get(), static_cast<int>(s.outNext - block_.get()), e);
      s.outNext = block_.get();
      if (!e->Test() && translatedWriter_) translatedWriter_->FlushTranslated(e);
      // A gzip stream cut short would otherwise leave a short file that looks complete.
      if (!e->Test() && anyWritten_ && !s.Finished()) e->Set(MsgFiles::UnexpectedEof);
    }
  }
  FreeStream();
  FileIOBinary::Close(e);
}

void FileIOCompress::Seek(int64_t offset, Error* e) {
  if (compressMode_ == 0 || !stream_) {
    FileIOBinary::Seek(offset, e);
    return;
  }
  if (mode_ != FOM_READ) return;
  if (offset < count_) {
    // Compressed data cannot be stepped back through: start again from the first byte.
    FileIOBinary::Seek(0, e);
    if (e->Test()) return;
    stream_ = std::make_unique<GzipStream>();
    stream_->inNext = stream_->inEnd = block_.get();
    count_ = 0;
    inputEnded_ = false;
  }
  std::unique_ptr<char[]> scratch(new char[blockSize_]);
  while (count_ < offset) {
    const int64_t left = offset - count_;
    const int want = left < blockSize_ ? static_cast<int>(left) : blockSize_;
    if (Read(scratch.get(), want, e) <= 0) break;
  }
}

int64_t FileIOCompress::Tell() {
  return compressMode_ == 0 || !stream_ ? FileIOBinary::Tell() : count_;
}

int64_t FileIOCompress::ContentSize() {
  if (contentSize_ >= 0) return contentSize_;
  // Asked before any open, the type word says what a read would deliver.
  if (ModeForType(type_) == 0) {
    contentSize_ = FileSize();
    return contentSize_;
  }
  if (FileSize() < 0) return -1;
  const int64_t n = CountContent();
  if (n >= 0) contentSize_ = n;
  return n;
}

int64_t FileIOCompress::CountContent() {
  FileIOCompress other;
  other.type_ = type_;
  other.SetPath(path_);
  Error e;
  other.Open(FOM_READ, &e);
  if (e.Test()) return -1;
  const int size = other.blockSize_;
  std::unique_ptr<char[]> scratch(new char[size]);
  int64_t total = 0;
  for (;;) {
    const int n = other.Read(scratch.get(), size, &e);
    if (n <= 0) break;
    total += n;
  }
  Error closeError;
  other.Close(&closeError);
  return e.Test() ? -1 : total;
}

void FileIOCompress::WriteRaw(const char* data, int length, Error* e) {
  FileIOBinary::Write(data, length, e);
}
