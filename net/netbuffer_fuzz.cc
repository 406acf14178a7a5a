// Feeds arbitrary peer bytes, in pieces of arbitrary size, through the byte stream's receive path,
// plain or inflating, while it also sends and flushes; every receive must stay inside its buffers
// and end with a result, never a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/netbuffer.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

// A transport whose peer is a fixed byte string, handed out in pieces whose sizes come from the
// input too; what is sent is taken and dropped.
class BytesTransport : public NetTransport {
 public:
  BytesTransport(const uint8_t* data, size_t size, uint8_t pieceSeed)
      : data_(data), size_(size), seed_(pieceSeed) {}

  int SendOrReceive(NetIoWindow& w, Error*, Error*) override {
    int moved = 0;
    if (w.HasOutput()) {
      w.sendStart = w.sendEnd;
      moved = 1;
    }
    if (w.HasRoom() && at_ < size_) {
      seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
      size_t n = static_cast<size_t>(seed_ % 97) + 1;
      n = std::min(n, size_ - at_);
      n = std::min(n, static_cast<size_t>(w.recvLimit - w.recvEnd));
      std::memcpy(w.recvEnd, data_ + at_, n);
      w.recvEnd += n;
      at_ += n;
      moved = 1;
    }
    return moved;
  }
  int ShouldContinue() override { return at_ < size_; }
  StrBuf* LocalAddressText(int) override { return &text_; }
  StrBuf* PeerAddressText(int) override { return &text_; }
  bool IsAccepted() override { return false; }
  void Send(const char*, int, Error*) override {}
  int Receive(char*, int, Error*) override { return 0; }
  int Close() override { return 0; }
  void SetKeepAlive(KeepAlive*) override {}
  int SendBufferSize() override { return 4096; }
  int ReceiveBufferSize() override { return 4096; }
  void Shutdown() override {}
  bool ReceiveMayBlock() override { return at_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint8_t seed_;
  StrBuf text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small buffers, so compaction, the send limit and the direct receive path all come into play.
  static const bool kSmallBuffers =
      (TunableTable::SetList("net.rcvbufsize=4096,net.bufsize=512,net.rcvbufmaxsize=65536"), true);
  (void)kSmallBuffers;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t seed = data[1];
  NetBuffer nb(new BytesTransport(data + 2, size - 2, seed));
  Error re, se;
  if (flags & 1) nb.StartRecvCompression(&re);
  if (flags & 2) nb.StartSendCompression(&se);
  std::vector<char> dst(70000);
  uint32_t x = flags;
  for (int round = 0; round < 64; ++round) {
    x = x * 1103515245u + 12345u;
    // Mostly small reads, sometimes one larger than the receive buffer (the direct path).
    int n =
        (x >> 20) % 16 == 0 ? static_cast<int>(dst.size()) : static_cast<int>((x >> 16) % 300) + 1;
    if (nb.Receive(dst.data(), n, &re, &se) != n) break;
    if (flags & 4) {
      nb.Send(dst.data(), n, &re, &se);
      if ((x >> 8) & 1) nb.Flush(&re, &se);
    }
  }
  nb.Flush(&re, &se);
  return 0;
}
