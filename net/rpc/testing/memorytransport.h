// MemoryTransport: a NetTransport over bytes in memory, for the RPC layer's tests and fuzz target:
// input is served from a string in pieces of a chosen size, output is kept (or only counted).
#pragma once

#include <algorithm>
#include <string>

#include "net/nettransport.h"
#include "support/error.h"

namespace net::testing {

class MemoryTransport : public NetTransport {
 public:
  // input: every byte the peer "sends"; piece: at most this many bytes per receive (a real socket
  // hands out arbitrary pieces). With keepOutput false only the count of sent bytes is kept, and
  // the bytes themselves are never read.
  explicit MemoryTransport(std::string input = std::string(), size_t piece = 1 << 20,
                           bool keepOutput = true)
      : input_(std::move(input)), piece_(std::max<size_t>(piece, 1)), keepOutput_(keepOutput) {}

  const std::string& Output() const { return output_; }
  size_t SentCount() const { return sentCount_; }
  void AddInput(const std::string& more) { input_ += more; }

  StrBuf* LocalAddressText(int) override { return &local_; }
  StrBuf* PeerAddressText(int) override { return &peer_; }
  bool IsAccepted() override { return false; }
  void Send(const char* data, int n, Error*) override {
    if (keepOutput_) output_.append(data, static_cast<size_t>(n));
    sentCount_ += static_cast<size_t>(n);
  }
  int Receive(char* dst, int n, Error*) override {
    size_t k = std::min({static_cast<size_t>(n), piece_, input_.size() - at_});
    std::copy_n(input_.data() + at_, k, dst);
    at_ += k;
    return static_cast<int>(k);
  }
  int Close() override { return 0; }
  void SetKeepAlive(KeepAlive*) override {}
  int SendBufferSize() override { return 2048; }
  int ReceiveBufferSize() override { return 2048; }
  void Shutdown() override {}
  int ShouldContinue() override { return 1; }
  int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) override {
    return SendThenReceive(window, sendError, recvError);
  }
  bool ReceiveMayBlock() override { return at_ < input_.size(); }

 private:
  std::string input_;
  size_t at_ = 0;
  size_t piece_;
  bool keepOutput_;
  std::string output_;
  size_t sentCount_ = 0;
  StrBuf local_{"memory-local"};
  StrBuf peer_{"memory-peer"};
};

}  // namespace net::testing
