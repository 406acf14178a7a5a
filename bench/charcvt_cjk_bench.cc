// Speed of the code page 936 to UTF-8 converter beside the C library's iconv doing the same
// conversion of the same ~100 MB text in the same run. The counter "ratio" is our time over
// iconv's, as in the other benchmarks: 1 or less means at least as fast as iconv.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/charcvt.h"
#include "support/charcvt_cjk_classes.h"

namespace {

constexpr size_t kTextBytes = 100u << 20;

// Simplified-Chinese-like text: mostly two-byte characters of the common GB 2312 rows, with runs of
// ASCII (spaces, digits, letters, punctuation) and line feeds, from a fixed seed.
const std::string& Cp936Text() {
  static const std::string text = [] {
    std::vector<uint16_t> common;
    for (int i = 0; i < kCjkCp936Decode.count; ++i) {
      const uint16_t key = kCjkCp936Decode.pairs[i].key;
      if (key >= 0xB0A1 && key <= 0xD7F9 && (key & 0xFF) >= 0xA1) common.push_back(key);
    }
    std::mt19937 rng(936);
    std::string t;
    t.reserve(kTextBytes + 2);
    while (t.size() < kTextBytes) {
      const unsigned r = rng() % 100;
      if (r < 2) {
        t.push_back('\n');
      } else if (r < 14) {
        t.push_back(static_cast<char>(0x20 + rng() % 0x5F));
      } else {
        const uint16_t key = common[rng() % common.size()];
        t.push_back(static_cast<char>(key >> 8));
        t.push_back(static_cast<char>(key & 0xFF));
      }
    }
    return t;
  }();
  return text;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_Cp936ToUtf8(benchmark::State& state) {
  const std::string& text = Cp936Text();
  std::vector<char> ours(text.size() * 3 / 2 + 16);
  std::vector<char> theirs(ours.size());
  CharSetCvt* cvt = CharSetCvt::Create(CharSetApi::CP936, CharSetApi::UTF_8);
  iconv_t cd = iconv_open("UTF-8", "CP936");
  if (!cvt || cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("no converter");
    delete cvt;
    return;
  }
  double ours_seconds = 0;
  double iconv_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const char* s = text.data();
    char* d = ours.data();
    cvt->ConvertStep(&s, text.data() + text.size(), &d, ours.data() + ours.size());
    const auto t1 = std::chrono::steady_clock::now();
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* out = theirs.data();
    size_t out_left = theirs.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t r = iconv(cd, &in, &in_left, &out, &out_left);
    const auto t2 = std::chrono::steady_clock::now();

    const size_t n = static_cast<size_t>(d - ours.data());
    if (s != text.data() + text.size() || r == static_cast<size_t>(-1) || in_left != 0 ||
        n != theirs.size() - out_left || std::memcmp(ours.data(), theirs.data(), n) != 0) {
      state.SkipWithError("the two conversions differ");
      break;
    }
    state.SetIterationTime(Seconds(t0, t1));
    ours_seconds += Seconds(t0, t1);
    iconv_seconds += Seconds(t1, t2);
    cvt->ResetPosition();
  }
  iconv_close(cd);
  delete cvt;
  const double mb =
      static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  if (ours_seconds > 0 && iconv_seconds > 0) {
    state.counters["ours_MB/s"] = mb / ours_seconds;
    state.counters["iconv_MB/s"] = mb / iconv_seconds;
    state.counters["ratio"] = ours_seconds / iconv_seconds;
  }
}
BENCHMARK(BM_Cp936ToUtf8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
