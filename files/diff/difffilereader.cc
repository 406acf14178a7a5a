// The diff's buffered file reader.
#include "files/diff/difffilereader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "files/filesys.h"

// Serves one file's bytes through a single buffer, refilled when the cursor reaches the end of the
// buffered bytes. The state ties together as one rule: end_ stands for file offset readPos_, so
// the buffer starts at readPos_ - (end_ - buffer_), and code that moves one must keep the others
// in step. Open comes before any reading; Close leaves an empty buffer and no file, so Fill then
// returns 0.
DiffFileReader::DiffFileReader(char* buffer, int size)
    : buffer_(buffer), bufferSize_(size), ownsBuffer_(false), cursor_(buffer), end_(buffer) {}

DiffFileReader::~DiffFileReader() { Close(); }

void DiffFileReader::Open(FileSys* file, Error* e) {
  file->Open(FOM_READ, e);
  if (e->Test()) return;
  file_ = file;
  const int64_t size = file->FileSize();
  // A stream whose size the system cannot tell is read to its end.
  fileSize_ = size < 0 ? INT64_MAX : size;
  const uint32_t kind = file->type_ & kTypeKindMask;
  translated_ =
      kind == TYPE_TEXT || kind == TYPE_UNICODE || kind == TYPE_UTF16 || kind == TYPE_UTF8;
  // Close frees an owned buffer, so reopening allocates a new one; a caller's buffer is kept.
  if (ownsBuffer_ && !buffer_) {
    bufferSize_ = FileSys::BufferSize();
    buffer_ = new char[bufferSize_];
  }
  readPos_ = 0;
  cursor_ = end_ = buffer_;
}

void DiffFileReader::Close() {
  if (file_) {
    Error ignored;
    file_->Close(&ignored);
    file_ = nullptr;
  }
  if (ownsBuffer_) {
    delete[] buffer_;
    buffer_ = nullptr;
  }
  cursor_ = end_ = buffer_;
}

// Overwrites the buffer from its start, so unread bytes are lost: call it only when they are used
// up or being skipped.
int DiffFileReader::Fill() {
  if (!file_ || readPos_ >= fileSize_) return 0;
  const int n = file_->Read(buffer_, bufferSize_, &readError_);
  if (n <= 0 || readError_.Test()) {
    // Later calls now stop at the size check without reading again; this also settles the size of
    // a stream that began at INT64_MAX.
    fileSize_ = readPos_;
    return 0;
  }
  cursor_ = buffer_;
  end_ = buffer_ + n;
  readPos_ += n;
  return n;
}

void DiffFileReader::Seek(int64_t offset) {
  const int64_t bufferStart = readPos_ - (end_ - buffer_);
  // With 4096 bytes buffered and readPos_ 8192, offset 5000 puts the cursor at buffer_ + 904.
  // Offset 8192 also counts as inside: the buffer is then simply used up.
  if (offset >= bufferStart && offset <= readPos_) {
    cursor_ = buffer_ + (offset - bufferStart);
    return;
  }
  if (!file_) return;
  if (translated_) {
    if (offset < bufferStart) {
      file_->Seek(0, &readError_);
      readPos_ = 0;
      cursor_ = end_ = buffer_;
    }
    while (readPos_ < offset) {
      if (Fill() == 0) return;
    }
    // The last Fill usually overshoots: at readPos_ 8192, offset 5000 lies 3192 bytes before end_.
    cursor_ = end_ - (readPos_ - offset);
    return;
  }
  file_->Seek(offset, &readError_);
  readPos_ = offset;
  cursor_ = end_ = buffer_;
}

int DiffFileReader::ReadUntil(char* dst, char byte, int n) {
  int copied = 0;
  while (copied < n) {
    if (cursor_ == end_ && Fill() == 0) break;
    const size_t avail = std::min<size_t>(end_ - cursor_, static_cast<size_t>(n - copied));
    const char* hit = static_cast<const char*>(std::memchr(cursor_, byte, avail));
    // The stop byte is copied too: for "ab\ncd" and '\n', take is 3.
    const size_t take = hit ? static_cast<size_t>(hit - cursor_) + 1 : avail;
    std::memcpy(dst + copied, cursor_, take);
    cursor_ += take;
    copied += static_cast<int>(take);
    if (hit) break;
  }
  return copied;
}

int DiffFileReader::CompareBytes(DiffFileReader* other, int64_t n) {
  while (n > 0) {
    // When both readers run out before n bytes the result is 1, not 0.
    if (cursor_ == end_ && Fill() == 0) return other->Peek() < 0 ? 1 : -1;
    if (other->cursor_ == other->end_ && other->Fill() == 0) return 1;
    const size_t chunk = static_cast<size_t>(
        std::min<int64_t>(n, std::min(end_ - cursor_, other->end_ - other->cursor_)));
    if (std::memcmp(cursor_, other->cursor_, chunk) != 0) {
      size_t i = 0;
      while (cursor_[i] == other->cursor_[i]) ++i;
      cursor_ += i;
      other->cursor_ += i;
      return static_cast<unsigned char>(*cursor_) - static_cast<unsigned char>(*other->cursor_);
    }
    cursor_ += chunk;
    other->cursor_ += chunk;
    n -= static_cast<int64_t>(chunk);
  }
  return 0;
}

int DiffFileReader::ReadTranslated(char* dst, int dstSize, int64_t n, int mode, int64_t* consumed) {
  int written = 0;
  int64_t used = 0;
  while (written < dstSize && used < n) {
    if (cursor_ == end_ && Fill() == 0) break;
    // A source byte yields at most one output byte, so bounding by the room in dst is enough.
    const int64_t avail =
        std::min<int64_t>(std::min<int64_t>(end_ - cursor_, n - used), dstSize - written);
    if (mode < 1 || mode > 3) {
      std::memcpy(dst + written, cursor_, static_cast<size_t>(avail));
      cursor_ += avail;
      written += static_cast<int>(avail);
      used += avail;
      continue;
    }
    const char* stop = cursor_ + avail;
    while (cursor_ < stop) {
      char c = *cursor_++;
      ++used;
      if (c == '\r' && mode == 1) c = '\n';
      // A CR that is the last of the n bytes is copied as it is, since its LF would exceed n. In
      // mode 2, "a\r\nb" gives 3 bytes for n = 4, but n = 2 gives "a\r".
      if (c != '\r' || used >= n) {
        dst[written++] = c;
        continue;
      }
      // Peek may refill the buffer, so the pass ends here and the outer loop starts over.
      if (Peek() == '\n') {
        ++cursor_;
        ++used;
        c = '\n';
      }
      dst[written++] = c;
      break;
    }
  }
  *consumed = used;
  return written;
}
