// Tests of the one reader of a variable's wire form: the NUL search at every length and position
// around its word edges, bounded by the end it is given, and what the reader makes of each way a
// variable can be whole, cut or malformed.
#include "net/rpc/rpcwire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using rpc::internal::FindNul;
using rpc::internal::NameLength;
using rpc::internal::ReadVar;
using rpc::internal::WireCheck;
using rpc::internal::WireVar;

std::string Le32(uint32_t n) {
  const char bytes[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                         static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return std::string(bytes, 4);
}

// Every length from 0 to past two words, with no NUL or with the first NUL at each position and
// more after it. The search is given storage of exactly n bytes (a sanitizer build catches a read
// past it) and, separately, n bytes followed by a NUL it must not find.
TEST(RpcWireTest, FindNulFindsTheFirstNulBeforeTheEndOnly) {
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t first = 0; first <= n; ++first) {
      SCOPED_TRACE("length " + std::to_string(n) + ", first NUL at " + std::to_string(first));
      std::string bytes(n, 'a');
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      // first == n: no NUL inside.
      for (size_t i = first; i < n; i += 3) bytes[i] = 0;
      // The word test also flags a 0x01 just after a NUL (the borrow runs into it); a 0x80 before
      // the NUL has the high bit the test looks at.
      if (first + 1 < n) bytes[first + 1] = 1;
      if (first > 0) bytes[first - 1] = static_cast<char>(0x80);
      auto exact = std::make_unique<char[]>(n == 0 ? 1 : n);
      std::memcpy(exact.get(), bytes.data(), n);
      const char* found = FindNul(exact.get(), exact.get() + n);
      if (first == n) {
        EXPECT_EQ(found, nullptr);
      } else {
        EXPECT_EQ(found, exact.get() + first);
      }
      const std::string padded = bytes + std::string(1, '\0') + "tail";
      const char* beyond = FindNul(padded.data(), padded.data() + n);
      EXPECT_EQ(beyond, first == n ? nullptr : padded.data() + first);
      EXPECT_EQ(NameLength(StrPtr(padded.data(), static_cast<uint32_t>(n))), first);
    }
  }
}

// Each row is a variable followed by the body's end (and storage past it that would complete a
// cut variable, which the reader must not look at).
TEST(RpcWireTest, ReadVarTellsWholeFromCutAndMalformed) {
  const std::string nul(1, '\0');
  const struct Row {
    const char* what;
    std::string body;
    WireCheck check;
    uint32_t nameLength;
    uint32_t valueLength;
    uint64_t size;
  } rows[] = {
      {"whole", "func" + nul + Le32(3) + "abc" + nul + "next", WireCheck::kWhole, 4, 3, 13},
      {"whole, empty name and value", nul + Le32(0) + nul, WireCheck::kWhole, 0, 0, 6},
      {"whole, a long name", std::string(40, 'n') + nul + Le32(1) + "v" + nul, WireCheck::kWhole,
       40, 1, 47},
      {"name without NUL", "name", WireCheck::kNoValue, 4, 0, 9},
      {"name of more than two words without NUL", std::string(20, 'n'), WireCheck::kNoValue, 20, 0,
       25},
      {"length cut", "name" + nul + std::string("\x01\x00", 2), WireCheck::kNoValue, 4, 0, 9},
      {"NUL but no length", "n" + nul, WireCheck::kNoValue, 1, 0, 6},
      {"value past the end", "v" + nul + Le32(40) + "x" + nul, WireCheck::kBadValue, 1, 40, 47},
      {"value not followed by NUL", "v" + nul + Le32(1) + "xZ", WireCheck::kBadValue, 1, 1, 8},
      {"value without its NUL", "v" + nul + Le32(1) + "x", WireCheck::kBadValue, 1, 1, 8},
      {"length of 2^31", "v" + nul + Le32(0x80000000u) + "x" + nul, WireCheck::kBadValue, 1,
       0x80000000u, 0x80000000ull + 7},
      {"length of 2^32 - 1", "v" + nul + Le32(0xFFFFFFFFu) + "x" + nul, WireCheck::kBadValue, 1,
       0xFFFFFFFFu, 0xFFFFFFFFull + 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Past the end: a NUL and a length that would make the cut variables whole.
    const std::string stored = row.body + nul + Le32(0) + nul + nul;
    WireVar var;
    EXPECT_EQ(ReadVar(stored.data(), stored.data() + row.body.size(), &var), row.check);
    EXPECT_EQ(var.nameLength, row.nameLength);
    EXPECT_EQ(var.valueLength, row.valueLength);
    EXPECT_EQ(var.size, row.size);
    if (row.check == WireCheck::kWhole) {
      EXPECT_EQ(std::string(stored.data() + var.ValueOffset(), var.valueLength),
                row.body.substr(row.nameLength + 5, row.valueLength));
    }
  }
}

}  // namespace
