// GzipStream: gzip header and trailer around zlib's raw deflate, as small state machines so a
// caller can feed and drain it through windows of any size.
#include "files/gzipstream.h"

#include <zlib.h>

#include <cstring>

#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgnet.h"
#include "support/tunables.h"

namespace {

// Method deflate, no flags, time 0, no extra flags, operating system 3.
const uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Bits of the header's fourth byte; each one set announces an optional field between the fixed ten
// bytes and the deflate data.
constexpr int kFlagHeaderCrc = 2;
constexpr int kFlagExtra = 4;
constexpr int kFlagName = 8;
constexpr int kFlagComment = 16;

// Least significant byte first whatever the host's order: 0x11223344 is stored as 44 33 22 11.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int.
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bytes left in a window as zlib's narrower count, 0 for a null or used-up window. A window above
// 1 GiB is offered in parts, the rest on later steps.
uInt Room(const char* next, const char* end) {
  const size_t n = next && end > next ? static_cast<size_t>(end - next) : 0;
  return n > 0x40000000 ? 0x40000000 : static_cast<uInt>(n);
}

}  // namespace

// The zeroed struct makes zlib use its default allocators and gives the init calls defined input
// fields.
GzipStream::GzipStream() : zs_(new z_stream_s) { std::memset(zs_.get(), 0, sizeof(z_stream_s)); }

// The flags tell which zlib state exists, so an unused stream ends nothing.
GzipStream::~GzipStream() {
  if (inflating_) inflateEnd(zs_.get());
  if (deflating_) deflateEnd(zs_.get());
}

// A true result can also mean that everything fitted exactly, so callers test pendingLeft_ as
// well. With 10 bytes pending and room for 4, 4 are copied and 6 wait for the next window.
bool GzipStream::DrainPending() {
  while (pendingLeft_ > 0 && outNext < outEnd) {
    const size_t n = pendingLeft_ < static_cast<size_t>(outEnd - outNext)
                         ? pendingLeft_
                         : static_cast<size_t>(outEnd - outNext);
    std::memcpy(outNext, pending_, n);
    outNext += n;
    pending_ += n;
    pendingLeft_ -= n;
  }
  return pendingLeft_ > 0 || outNext == outEnd;
}

// Progress is kept in workHave_ across calls: 10 bytes wanted from windows of 4 arrive as 4, 8,
// 10, leaving 2 unread. Callers zero workHave_ before the next field, and want may not exceed the
// size of work_.
bool GzipStream::Collect(size_t want) {
  while (workHave_ < want && inNext && inNext < inEnd) work_[workHave_++] = *inNext++;
  return workHave_ == want;
}

int GzipStream::Compress(Error* e) {
  // Queued header or trailer bytes must leave before any state writes more, or the output would be
  // out of order.
  if (DrainPending() && pendingLeft_ > 0) return 1;
  switch (state_) {
    case kStart: {
      // Negative window bits ask zlib for raw deflate, as the gzip framing is written here.
      if (deflateInit2(zs_.get(), TunableTable::Value(kTuneZlibCompressionLevel), Z_DEFLATED, -15,
                       8, Z_DEFAULT_STRATEGY) != Z_OK) {
        e->Set(MsgNet::DeflateInitFailed);
        return 0;
      }
      deflating_ = true;
      crc_ = crc32(0, Z_NULL, 0);
      total_ = 0;
      // The header is only queued; the drain at the top of the next call writes it.
      pending_ = kHeader;
      pendingLeft_ = sizeof kHeader;
      state_ = kCompressing;
      return 1;
    }
    case kCompressing:
      if (inNext) {
        if (outNext == outEnd) return 1;
        zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inNext));
        zs_->avail_in = Room(inNext, inEnd);
        zs_->next_out = reinterpret_cast<Bytef*>(outNext);
        zs_->avail_out = Room(outNext, outEnd);
        const int r = deflate(zs_.get(), Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible with these windows, so the caller
        // may go on with new ones.
        if (r != Z_OK && r != Z_BUF_ERROR) {
          e->Set(MsgNet::DeflateFailed);
          return 0;
        }
        // Computed before inNext moves, because Room measures from it: 100 bytes offered and 30
        // left over make 70 used. Only those enter the checksum and length.
        const size_t used =
            zs_->avail_in == 0 ? Room(inNext, inEnd) : Room(inNext, inEnd) - zs_->avail_in;
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(inNext), static_cast<uInt>(used));
        total_ += static_cast<uint32_t>(used);
        inNext += used;
        outNext = reinterpret_cast<char*>(zs_->next_out);
        return 1;
      }
      // A null input window ends the data; zlib may still hold compressed bytes, which the
      // finishing state flushes.
      state_ = kFinishing;
      [[fallthrough]];
    case kFinishing: {
      if (outNext == outEnd) return 1;
      zs_->next_in = Z_NULL;
      zs_->avail_in = 0;
      zs_->next_out = reinterpret_cast<Bytef*>(outNext);
      zs_->avail_out = Room(outNext, outEnd);
      const int r = deflate(zs_.get(), Z_FINISH);
      outNext = reinterpret_cast<char*>(zs_->next_out);
      // The output window ran out first, so the state stays and Z_FINISH is repeated with fresh
      // room.
      if (r == Z_OK || r == Z_BUF_ERROR) return 1;
      if (r != Z_STREAM_END) {
        e->Set(MsgNet::DeflateFailed);
        return 0;
      }
      // Cleared before the call so that the destructor does not end the same state again, even
      // when this fails.
      deflating_ = false;
      if (deflateEnd(zs_.get()) != Z_OK) {
        e->Set(MsgFiles::DeflateEndFailed);
        return 0;
      }
      // The trailer is the CRC, then the length, both of the uncompressed data. work_ must stay
      // untouched until it has drained.
      PutLE32(work_, crc_);
      PutLE32(work_ + 4, total_);
      pending_ = work_;
      pendingLeft_ = 8;
      state_ = kTrailerOut;
      // With room for 5 bytes, 3 stay pending and another call is needed; with room for exactly 8
      // the window is full but the stream is done.
      return DrainPending() && pendingLeft_ > 0 ? 1 : (state_ = kDone, 0);
    }
    // The drain at the top returned early if trailer bytes were left, so here all are out.
    case kTrailerOut:
      state_ = kDone;
      return 0;
    default:
      return 0;
  }
}

// Keeps the allocated inflate state and leaves the windows alone, so the next member is read from
// where the last one stopped. A stream never initialised goes back to kStart.
void GzipStream::RestartDecompress() {
  if (inflating_) inflateReset(zs_.get());
  state_ = inflating_ ? kHeaderIn : kStart;
  workHave_ = 0;
  crc_ = crc32(0, Z_NULL, 0);
  total_ = 0;
}

int GzipStream::Decompress(Error* e) {
  // A break moves on to the next state within the same call; a return of 1 hands control back for
  // a new window, and state_ resumes there.
  for (;;) {
    switch (state_) {
      case kStart:
        if (inflateInit2(zs_.get(), -15) != Z_OK) {
          e->Set(MsgNet::InflateInitFailed);
          return 0;
        }
        inflating_ = true;
        crc_ = crc32(0, Z_NULL, 0);
        total_ = 0;
        workHave_ = 0;
        state_ = kHeaderIn;
        break;
      case kHeaderIn:
        if (!Collect(10)) return 1;
        if (work_[0] != 0x1f || work_[1] != 0x8b || work_[2] != 0x08) {
          e->Set(MsgFiles::GzipMagicWrong);
          return 0;
        }
        flags_ = work_[3];
        workHave_ = 0;
        stage_ = 0;
        state_ = kOptionalFields;
        break;
      case kOptionalFields:
        if (flags_ & kFlagExtra) {
          // stage_ remembers that the length was already read, so a field spread over several
          // windows is not parsed from its start again.
          if (stage_ == 0) {
            if (!Collect(2)) return 1;
            // The length is low byte first: 0x05 0x01 means 261 bytes to skip.
            skip_ = uint32_t{work_[0]} | uint32_t{work_[1]} << 8;
            workHave_ = 0;
            stage_ = 1;
          }
          const uint32_t n = Room(inNext, inEnd) < skip_ ? Room(inNext, inEnd) : skip_;
          inNext += n;
          skip_ -= n;
          if (skip_ > 0) return 1;
          flags_ &= ~kFlagExtra;
          stage_ = 0;
        } else if (flags_ & (kFlagName | kFlagComment)) {
          while (inNext && inNext < inEnd && *inNext != '\0') ++inNext;
          if (!inNext || inNext == inEnd) return 1;
          ++inNext;
          // Name comes before comment, so one pass clears one bit: flags 24 become 16, then 0
          // after the second string.
          flags_ &= (flags_ & kFlagName) ? ~kFlagName : ~kFlagComment;
        } else if (flags_ & kFlagHeaderCrc) {
          if (!Collect(2)) return 1;
          workHave_ = 0;
          flags_ &= ~kFlagHeaderCrc;
        } else {
          state_ = kInflating;
        }
        break;
      case kInflating: {
        if (outNext == outEnd) return 1;
        zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inNext));
        zs_->avail_in = Room(inNext, inEnd);
        zs_->next_out = reinterpret_cast<Bytef*>(outNext);
        zs_->avail_out = Room(outNext, outEnd);
        const int r = inflate(zs_.get(), Z_NO_FLUSH);
        char* produced = reinterpret_cast<char*>(zs_->next_out);
        // The checksum covers the bytes just produced, so it must run before outNext moves past
        // them.
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(outNext),
                     static_cast<uInt>(produced - outNext));
        total_ += static_cast<uint32_t>(produced - outNext);
        outNext = produced;
        if (inNext) inNext = reinterpret_cast<const char*>(zs_->next_in);
        if (r == Z_OK || r == Z_BUF_ERROR) return 1;
        if (r != Z_STREAM_END) {
          e->Set(MsgNet::InflateFailed);
          return 0;
        }
        // Input after the deflate data was left unconsumed by zlib, so the trailer is collected
        // from inNext.
        workHave_ = 0;
        state_ = kTrailerIn;
        break;
      }
      case kTrailerIn:
        if (!Collect(8)) return 1;
        if (GetLE32(work_) != crc_ || GetLE32(work_ + 4) != total_) {
          e->Set(MsgFiles::GzipTrailerWrong);
          return 0;
        }
        state_ = kDone;
        return 0;
      default:
        return 0;
    }
  }
}
