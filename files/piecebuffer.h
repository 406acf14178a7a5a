// A buffer for reading a file in large pieces, aligned to a page. A megabyte from new[] starts 16
// bytes into a page, and the kernel's copy from the page cache into such a destination is
// markedly slower: with a fast hash behind the reads, an aligned buffer saves about a twentieth of
// the time of a cached file's digest.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

class PieceBuffer {
 public:
  explicit PieceBuffer(size_t size)
      : data_(static_cast<char*>(std::aligned_alloc(kAlignment, RoundUp(size)))) {
    if (!data_) throw std::bad_alloc();
  }

  char* data() const { return data_.get(); }

 private:
  static constexpr size_t kAlignment = 4096;
  // aligned_alloc wants a multiple of the alignment.
  static size_t RoundUp(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
};
