// GzipStream: the gzip framing (RFC 1952) written and parsed here around zlib's raw deflate, one
// step at a time over caller-owned input and output windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Error;
struct z_stream_s;

// Windows are set by the caller between steps: the input window is the bytes to consume, the
// output window the room to fill; a step moves both forward. For compression a null input window
// marks the end of the input. One thread at a time.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // One step: 1 to be called again (the output window is full, more input is wanted, or more
  // output will come), 0 when the stream is finished or failed (e says which).
  int Compress(Error* e);
  // One decompression step. The member's trailer is read and checked: a CRC-32 or length that
  // does not match the data is an error, never a silent success. After the trailer the stream
  // is finished; input bytes after it stay unconsumed (a further member, or bytes that are not
  // gzip: the caller decides).
  int Decompress(Error* e);
  // Whether the last Decompress finished a whole member, trailer included.
  bool Finished() const { return state_ == kDone; }
  // Starts reading a further member of a multi-member file after a finished one.
  void RestartDecompress();

  const char* inNext = nullptr;
  const char* inEnd = nullptr;
  char* outNext = nullptr;
  char* outEnd = nullptr;

 private:
  enum State {
    kStart = 0,
    kCompressing = 1,
    kFinishing = 2,
    kTrailerOut = 3,
    kDone = 4,
    kHeaderIn = 5,
    kOptionalFields = 6,
    kInflating = 10,
    kTrailerIn = 11,
  };

  // Copies pending output bytes; true when the output window is then full.
  bool DrainPending();
  // Collects up to `want` input bytes into work_; true once all are there.
  bool Collect(size_t want);

  std::unique_ptr<z_stream_s> zs_;
  bool inflating_ = false;
  bool deflating_ = false;
  int state_ = kStart;
  uint32_t crc_ = 0;
  uint32_t total_ = 0;  // uncompressed length modulo 2^32
  uint8_t work_[12] = {};
  size_t workHave_ = 0;
  const uint8_t* pending_ = nullptr;
  size_t pendingLeft_ = 0;
  int flags_ = 0;
  int stage_ = 0;  // which optional field is being read
  uint32_t skip_ = 0;
};
