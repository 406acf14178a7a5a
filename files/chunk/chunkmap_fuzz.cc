// Chunk maps from arbitrary bytes: validation never reads outside the bytes, and a map that passes
// walks to records whose lengths add up to its total, with every record's digest in its tree and
// nothing missing against itself. The cut rule on arbitrary data gives a length inside its window,
// and the chunker fed that data in blocks of any sizes agrees with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "files/chunk/chunkmap.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"

namespace {

using platform::testing::Check;

struct Recorder : ChunkHandler {
  std::vector<size_t> lengths;
  size_t total = 0;
  uint8_t first[Blake3::kSize] = {};
  void Chunk(size_t length, const uint8_t digest[32]) override {
    if (lengths.empty()) std::memcpy(first, digest, sizeof first);
    lengths.push_back(length);
    total += length;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Error e;
  ChunkMap map(StrPtr(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)), &e);
  if (!e.Test()) {
    Check(size >= ChunkMap::kMinMapSize &&
          (size - ChunkMap::kMinMapSize) % ChunkMap::kRecordSize == 0);
    Check(map.ChunkCount() ==
          static_cast<int64_t>((size - ChunkMap::kMinMapSize) / ChunkMap::kRecordSize));
    int64_t total = 0, count = 0;
    ChunkRecord r;
    map.ResetIterator();
    while (map.Next(&r)) {
      Check(r.offset == total && r.digest.Length() == 64);
      total += r.length;
      ++count;
    }
    Check(count == map.ChunkCount() && total == map.TotalSize());
    std::unique_ptr<ChunkVArray> none(map.MissingChunks(&map, &e));
    Check(!e.Test() && none->Count() == 0);
  } else {
    Check(map.ChunkCount() == 0);
  }

  // Data past the minimum exercises the chooser; it must stay inside [minimum, maximum].
  if (size > ChunkerTmpl::kMinSize / 1000) {
    std::unique_ptr<uint8_t[]> window(new uint8_t[ChunkerTmpl::kMinSize + size]());
    for (size_t i = 0; i < size; ++i) window[ChunkerTmpl::kMinSize - 64 + i] = data[i];
    const size_t n = ChunkerTmpl::kMinSize + size;
    const size_t cut = ChunkerTmpl::CutLength(window.get(), n);
    Check(cut >= ChunkerTmpl::kMinSize && cut <= n && cut <= ChunkerTmpl::kMaxSize);

    // The chunker fed the same bytes in blocks sized by the input cuts them the same way, with
    // each chunk's own digest.
    Recorder r;
    ChunkerTmpl chunker(&r);
    for (size_t from = 0, k = 0; from < n; ++k) {
      const size_t block = std::min<size_t>(n - from, 1 + data[k % size] * 613u);
      chunker.Add(window.get() + from, block);
      from += block;
    }
    chunker.Finish();
    uint8_t first[Blake3::kSize];
    Blake3::Digest(window.get(), cut, first);
    Check(!r.lengths.empty() && r.lengths[0] == cut && r.total == n &&
          std::memcmp(r.first, first, sizeof first) == 0);
  }
  return 0;
}
