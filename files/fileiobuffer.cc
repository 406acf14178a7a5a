// The text file's buffer: line ends translated a run at a time (each run stops at the next CR or
// LF), and lines read straight out of the buffer.
#include "files/fileiobuffer.h"

#include <algorithm>
#include <cstring>

#include "files/digest.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

constexpr int kMinBuffer = 4;

int ClampSize(int size) { return size < kMinBuffer ? kMinBuffer : size; }

}  // namespace

// The I/O buffer is made at the first open: many text file objects only answer a status or a
// type and are never opened, and a 64 KB allocation and release each was a visible share of a
// scan of thousands of files.
FileIOBuffer::FileIOBuffer(LineEndMode lineEnd)
    : lineEnd_(lineEnd), size_(ClampSize(BufferSize())) {}

void FileIOBuffer::EnsureBuffer() {
  if (!buffer_) buffer_.reset(new char[static_cast<size_t>(size_)]);
}

// Waiting bytes belong in the file: a text file dropped while open for writing still flushes them.
FileIOBuffer::~FileIOBuffer() {
  StopInterruptCleanup();
  if (handle_) {
    Error e;
    Close(&e);
  }
}

void FileIOBuffer::SetBufferSize(int size) {
  if (handle_ || size <= 0) return;
  size_ = ClampSize(size);
  buffer_.reset();
}

void FileIOBuffer::AttachDigest(MD5* digest) {
  if ((type_ & kTypeCompressMask) == TYPE_C_GUNZIP) {
    plainDigest_ = digest;
  } else {
    FileSys::AttachDigest(digest);
  }
}

void FileIOBuffer::Open(int mode, Error* e) {
  SetTranslatedWriter((type_ & kTypeCompressMask) == TYPE_C_GUNZIP ? this : nullptr);
  cursor_ = avail_ = waiting_ = 0;
  EnsureBuffer();
  FileIOCompress::Open(mode, e);
}

void FileIOBuffer::Write(const char* data, int length, Error* e) {
  // Null data is the compressed layer finishing its gzip stream at close.
  if (CompressMode() == 2 || (CompressMode() == 1 && !data)) {
    FileIOCompress::Write(data, length, e);
    return;
  }
  TranslateOut(data, length, e);
}

void FileIOBuffer::WriteTranslated(const char* data, int length, Error* e) {
  if (plainDigest_ && length > 0) plainDigest_->UpdateBytes(data, static_cast<uint32_t>(length));
  TranslateOut(data, length, e);
}

void FileIOBuffer::FlushTranslated(Error* e) { FlushAll(e); }

void FileIOBuffer::TranslateOut(const char* data, int length, Error* e) {
  const bool lfChanges = lineEnd_ == LineEndCR || lineEnd_ == LineEndCRLF;
  bool pendingLf = false;
  while (length > 0 || pendingLf) {
    if (waiting_ == size_) {
      FlushBuffer(e);
      if (e->Test()) return;
      // A flush that frees nothing would spin; only a broken converter can do that.
      if (waiting_ == size_) return;
    }
    // The LF of a CR LF whose CR filled the buffer: it goes first into the emptied buffer, so the
    // pair reaches the file intact.
    if (pendingLf) {
      buffer_[waiting_++] = '\n';
      pendingLf = false;
      continue;
    }
    int take = std::min(length, size_ - waiting_);
    bool lf = false;
    if (lfChanges) {
      if (const void* at = std::memchr(data, '\n', static_cast<size_t>(take))) {
        take = static_cast<int>(static_cast<const char*>(at) - data) + 1;
        lf = true;
      }
    }
    std::memcpy(buffer_.get() + waiting_, data, static_cast<size_t>(take));
    waiting_ += take;
    data += take;
    length -= take;
    if (lf) {
      buffer_[waiting_ - 1] = '\r';
      pendingLf = lineEnd_ == LineEndCRLF;
    }
  }
}

void FileIOBuffer::StoreBytes(const char* data, int length, Error* e) {
  if (length <= 0) return;
  // Stored gzip text must go through the compressor: the read side decompresses it.
  if (CompressMode() == 1) {
    FileIOCompress::Write(data, length, e);
  } else {
    WriteRaw(data, length, e);
  }
}

void FileIOBuffer::FlushBuffer(Error* e) {
  StoreBytes(buffer_.get(), waiting_, e);
  waiting_ = 0;
}

void FileIOBuffer::FlushAll(Error* e) {
  while (waiting_ > 0 && !e->Test()) {
    const int before = waiting_;
    FlushBuffer(e);
    if (waiting_ >= before) break;
  }
}

int FileIOBuffer::FillBuffer(Error* e) {
  const int n = FileIOCompress::Read(buffer_.get(), size_, e);
  cursor_ = 0;
  avail_ = n > 0 ? n : 0;
  return n;
}

int FileIOBuffer::Read(char* out, int length, Error* e) {
  int count = 0;
  bool pendingCr = false;
  while (count < length || pendingCr) {
    if (avail_ == 0) {
      const int n = FillBuffer(e);
      if (n < 0 || e->Test()) return -1;
      if (n == 0) break;
    }
    if (pendingCr) {
      pendingCr = false;
      if (buffer_[cursor_] == '\n') {
        ++cursor_;
        --avail_;
        out[count - 1] = '\n';
      }
      continue;
    }
    int take = std::min(length - count, avail_);
    const char* from = buffer_.get() + cursor_;
    bool cr = false;
    if (lineEnd_ != LineEndLF) {
      if (const void* at = std::memchr(from, '\r', static_cast<size_t>(take))) {
        take = static_cast<int>(static_cast<const char*>(at) - from) + 1;
        cr = true;
      }
    }
    std::memcpy(out + count, from, static_cast<size_t>(take));
    cursor_ += take;
    avail_ -= take;
    count += take;
    if (cr) {
      if (lineEnd_ != LineEndCRLF) out[count - 1] = '\n';
      pendingCr = lineEnd_ != LineEndCR;
    }
  }
  return count;
}

int FileIOBuffer::ReadLine(StrBuf* line, Error* e) {
  line->Clear();
  const uint32_t limit = static_cast<uint32_t>(size_);
  bool found = false;
  while (!found && line->Length() < limit) {
    if (avail_ == 0) {
      const int n = FillBuffer(e);
      if (n <= 0 || e->Test()) break;
    }
    const char* from = buffer_.get() + cursor_;
    const int take = std::min(avail_, static_cast<int>(limit - line->Length()));
    const char* at = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(take)));
    if (lineEnd_ == LineEndCR) {
      const int upTo = at ? static_cast<int>(at - from) : take;
      if (const void* cr = std::memchr(from, '\r', static_cast<size_t>(upTo)))
        at = static_cast<const char*>(cr);
    }
    const int run = at ? static_cast<int>(at - from) : take;
    line->AppendBytes(from, static_cast<uint32_t>(run));
    const int used = at ? run + 1 : run;
    cursor_ += used;
    avail_ -= used;
    if (at) {
      found = true;
      if ((lineEnd_ == LineEndCRLF || lineEnd_ == LineEndLFAny) && line->Length() > 0 &&
          line->Text()[line->Length() - 1] == '\r')
        line->SetLength(line->Length() - 1);
    }
  }
  // A CR that filled the line may be the first half of its line end: settle it by the next byte.
  if (!found && (lineEnd_ == LineEndCRLF || lineEnd_ == LineEndLFAny) && line->Length() > 0 &&
      line->Text()[line->Length() - 1] == '\r' && (avail_ > 0 || FillBuffer(e) > 0) && !e->Test() &&
      buffer_[cursor_] == '\n') {
    ++cursor_;
    --avail_;
    line->SetLength(line->Length() - 1);
    found = true;
  }
  line->PutTerminator();
  if (found) return 1;
  return line->Length() > 0 ? -1 : 0;
}

void FileIOBuffer::Close(Error* e) {
  if (OpenForWrite() && CompressMode() != 2) FlushAll(e);
  FileIOCompress::Close(e);
  cursor_ = avail_ = waiting_ = 0;
}

void FileIOBuffer::Seek(int64_t offset, Error* e) {
  if (OpenForWrite()) FlushAll(e);
  if (e->Test()) return;
  cursor_ = avail_ = waiting_ = 0;
  if (CompressMode() == 0 || mode_ != FOM_READ) {
    FileIOCompress::Seek(offset, e);
    return;
  }
  // The compressed layer's own seek steps forward through Read, which here would also translate
  // and keep whole buffers: step through the layer's read instead, from the start when going back.
  if (offset < FileIOCompress::Tell()) FileIOCompress::Seek(0, e);
  while (!e->Test() && FileIOCompress::Tell() < offset) {
    const int64_t left = offset - FileIOCompress::Tell();
    const int want = left < size_ ? static_cast<int>(left) : size_;
    if (FileIOCompress::Read(buffer_.get(), want, e) <= 0) break;
  }
}

int64_t FileIOBuffer::Tell() {
  const int64_t at = FileIOCompress::Tell();
  return OpenForWrite() ? at + waiting_ : at - avail_;
}
