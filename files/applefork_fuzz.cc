// The AppleSingle/AppleDouble parser over arbitrary bytes fed in pieces of varying size: no read
// outside the input, an accepted stream's entries are exactly the bytes its descriptors point at,
// and what the collector writes back of them parses to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/applefork.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"

namespace {

using platform::testing::Check;

class Collect : public AppleFork {
 public:
  bool WantsEntry(uint32_t) override { return true; }
  void BeginEntry(uint32_t id, Error*) override { entries_.emplace_back(id, std::string()); }
  void WriteEntry(const char* data, int length, Error*) override {
    Check(length > 0);
    entries_.back().second.append(data, static_cast<size_t>(length));
  }
  void EndEntry(Error*) override { ++ended_; }

  std::vector<std::pair<uint32_t, std::string>> entries_;
  size_t ended_ = 0;
};

// Splits the bytes in pieces of the given size; true when the stream is accepted.
bool Split(const char* data, size_t size, size_t piece, AppleFork* handler) {
  AppleForkSplit split;
  split.AddHandler(handler);
  Error e;
  for (size_t at = 0; at < size && !e.Test(); at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    split.Feed(data + at, static_cast<int>(n), &e);
  }
  split.Finish(&e);
  return !e.Test();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  size--;

  Collect got;
  if (!Split(stream, size, piece, &got)) return 0;

  // Accepted: the header says how many entries there are, and each one's data is the slice of the
  // input its descriptor names, the slices filling the rest of the input exactly.
  Check(size >= static_cast<size_t>(kAppleHeaderSize));
  const size_t count =
      (static_cast<unsigned char>(stream[24]) << 8) | static_cast<unsigned char>(stream[25]);
  Check(got.entries_.size() == count && got.ended_ == count);
  uint64_t total = kAppleHeaderSize + count * kAppleDescriptorSize;
  for (size_t i = 0; i < count; ++i) {
    const char* d = stream + kAppleHeaderSize + i * kAppleDescriptorSize;
    const uint32_t id = AppleGetU32(d);
    const uint64_t offset = AppleGetU32(d + 4);
    const uint64_t length = AppleGetU32(d + 8);
    Check(got.entries_[i].first == id);
    Check(got.entries_[i].second.size() == length);
    if (length > 0) {
      Check(offset == total && offset + length <= size);
      Check(std::memcmp(stream + offset, got.entries_[i].second.data(), length) == 0);
    }
    total += length;
  }
  Check(total == size);

  // The collector's stream of the same entries is accepted and gives them back.
  AppleForkCombine combine;
  Error e;
  for (const auto& [id, bytes] : got.entries_) {
    combine.BeginEntry(id, &e);
    combine.WriteEntry(bytes.data(), static_cast<int>(bytes.size()), &e);
    combine.EndEntry(&e);
  }
  std::string out;
  char buf[257];
  for (int n; (n = combine.ReadOut(buf, sizeof buf, &e)) > 0;) out.append(buf, n);
  Check(!e.Test() && out.size() == size);
  Collect again;
  Check(Split(out.data(), out.size(), piece, &again));
  Check(again.entries_ == got.entries_);
  return 0;
}
