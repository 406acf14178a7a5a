// Feeds peer bytes, in pieces of arbitrary size, through the byte stream's receive path, plain or
// inflating, while it also sends back what it read and flushes. Every receive must stay inside its
// buffers and end with a result, never a hang; the bytes delivered must be the bytes the peer sent
// (inflated, when the peer sent a deflate stream), and the bytes that reach the peer must be the
// bytes sent (inflated again when the send side compresses). Arbitrary bytes fed to the inflating
// side are only checked for staying in bounds.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/netbuffer.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

// A transport whose peer is a fixed byte string, handed out in pieces whose sizes come from the
// input too; what is sent is kept.
class BytesTransport : public NetTransport {
 public:
  BytesTransport(std::string input, uint8_t pieceSeed, std::string* output)
      : input_(std::move(input)), seed_(pieceSeed), output_(output) {}

  int SendOrReceive(NetIoWindow& w, Error*, Error*) override {
    int moved = 0;
    if (w.HasOutput()) {
      output_->append(w.sendStart, static_cast<size_t>(w.sendEnd - w.sendStart));
      w.sendStart = w.sendEnd;
      moved = 1;
    }
    if (w.HasRoom() && at_ < input_.size()) {
      seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
      size_t n = static_cast<size_t>(seed_ % 97) + 1;
      n = std::min(n, input_.size() - at_);
      n = std::min(n, static_cast<size_t>(w.recvLimit - w.recvEnd));
      std::memcpy(w.recvEnd, input_.data() + at_, n);
      w.recvEnd += n;
      at_ += n;
      moved = 1;
    }
    return moved;
  }
  int ShouldContinue() override { return at_ < input_.size(); }
  StrBuf* LocalAddressText(int) override { return &text_; }
  StrBuf* PeerAddressText(int) override { return &text_; }
  bool IsAccepted() override { return false; }
  void Send(const char*, int, Error*) override { __builtin_trap(); }
  int Receive(char*, int, Error*) override { return 0; }
  int Close() override { return 0; }
  void SetKeepAlive(KeepAlive*) override {}
  int SendBufferSize() override { return 4096; }
  int ReceiveBufferSize() override { return 4096; }
  void Shutdown() override {}
  bool ReceiveMayBlock() override { return at_ < input_.size(); }

 private:
  std::string input_;
  size_t at_ = 0;
  uint8_t seed_;
  std::string* output_;
  StrBuf text_;
};

// Raw deflate as the peer's end writes it: window bits -15, a sync flush after every piece, so the
// stream can be read as far as it goes without an end marker.
std::string Deflate(const std::string& data, size_t piece) {
  z_stream z{};
  Check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out;
  char buf[16384];
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Everything a raw-deflate stream holds; false when it is corrupt.
bool Inflate(const std::string& data, std::string* out) {
  z_stream z{};
  Check(inflateInit2(&z, -15) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int r = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_SYNC_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  return (r == Z_OK || r == Z_BUF_ERROR) && z.avail_in == 0;
}

}  // namespace

// Input: a flags byte (1 inflate on receive, 2 deflate on send, 4 send back what was read, 8 the
// peer deflates the rest of the input, with the receive side inflating), a seed for the piece
// sizes, then the peer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small buffers, so compaction, the send limit and the direct receive path all come into play.
  static const bool kSmallBuffers =
      (TunableTable::SetList("net.rcvbufsize=4096,net.bufsize=512,net.rcvbufmaxsize=65536"), true);
  (void)kSmallBuffers;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t seed = data[1];
  const std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool inflating = (flags & 1) || (flags & 8);
  // What the receiver must deliver; unknown when arbitrary bytes are inflated.
  const bool known = !inflating || (flags & 8);
  std::string wire = payload;
  if (flags & 8) wire = Deflate(payload, 1 + seed % 200);

  std::string output;
  NetBuffer nb(new BytesTransport(wire, seed, &output));
  Error re, se;
  if (inflating) nb.StartRecvCompression(&re);
  if (flags & 2) nb.StartSendCompression(&se);
  std::vector<char> dst(70000);
  std::string got;
  std::string echoed;
  uint32_t x = flags;
  int last = 0;
  for (int round = 0; round < 64; ++round) {
    x = x * 1103515245u + 12345u;
    // Mostly small reads, sometimes one larger than the receive buffer (the direct path).
    last =
        (x >> 20) % 16 == 0 ? static_cast<int>(dst.size()) : static_cast<int>((x >> 16) % 300) + 1;
    const int r = nb.Receive(dst.data(), last, &re, &se);
    Check(r == last || r == 0);
    if (r != last) break;
    got.append(dst.data(), static_cast<size_t>(r));
    if (known) Check(got.size() <= payload.size() && payload.compare(0, got.size(), got) == 0);
    if (flags & 4) {
      nb.Send(dst.data(), r, &re, &se);
      echoed.append(dst.data(), static_cast<size_t>(r));
      if ((x >> 8) & 1) nb.Flush(&re, &se);
    }
    last = 0;
  }
  // A receive that ran out of input delivered the rest of the stream before it gave up.
  if (known && last > 0) {
    const size_t rest = payload.size() - got.size();
    Check(rest < static_cast<size_t>(last));
    Check(payload.compare(got.size(), rest, dst.data(), rest) == 0);
  }
  nb.Flush(&re, &se);
  Check(!se.Test());
  if (flags & 2) {
    std::string inflated;
    Check(Inflate(output, &inflated));
    Check(inflated == echoed);
  } else {
    Check(output == echoed);
  }
  return 0;
}
