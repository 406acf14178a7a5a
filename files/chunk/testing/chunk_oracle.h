// An independent chooser of chunk boundaries, written out from the rule's effect rather than from
// the chunker's mask trick, and the chunk digest as the map's records show it: what the chunk map
// tests and the chunk map benchmark check the chunker against. Test code only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace files::testing {

// Boundaries (chunk lengths) of the whole input: the first position at or past the minimum whose
// hash is at most the threshold ends a chunk; failing that, the position with the fewest
// significant hash bits, the latest among equals, the window's end included.
inline std::vector<size_t> OracleLengths(const uint8_t* d, size_t size) {
  auto bitLength = [](uint64_t v) { return static_cast<int>(std::bit_width(v)); };
  std::vector<size_t> lengths;
  size_t start = 0;
  while (start < size) {
    const size_t rest = size - start;
    if (rest <= ChunkerTmpl::kMinSize) {
      lengths.push_back(rest);
      break;
    }
    const size_t limit = rest < ChunkerTmpl::kMaxSize ? rest : ChunkerTmpl::kMaxSize;
    uint64_t h = ~uint64_t{0};
    for (size_t p = ChunkerTmpl::kMinSize - 64; p < ChunkerTmpl::kMinSize; ++p)
      h = (h << 1) + ChunkerTmpl::kGear64[d[start + p]];
    size_t chosen = 0;
    int best = 65;
    for (size_t p = ChunkerTmpl::kMinSize; p <= limit; ++p) {
      if (p < limit && h <= ChunkerTmpl::kThreshold) {
        chosen = p;
        break;
      }
      if (bitLength(h) <= best) {
        best = bitLength(h);
        chosen = p;
      }
      if (p < limit) h = (h << 1) + ChunkerTmpl::kGear64[d[start + p]];
    }
    lengths.push_back(chosen);
    start += chosen;
  }
  return lengths;
}

inline std::vector<size_t> OracleLengths(const std::vector<uint8_t>& d) {
  return OracleLengths(d.data(), d.size());
}

// BLAKE3 of n bytes as 64 upper-case hexadecimal characters, as ChunkRecord::digest holds it.
inline std::string HexOfBlake3(const uint8_t* p, size_t n) {
  uint8_t d[32];
  Blake3::Digest(p, n, d);
  StrBuf hex;
  AppendHexUpper(d, 32, &hex);
  return hex.ToString();
}

}  // namespace files::testing
