// Speed of the code page 936 to UTF-8 converter beside the C library's iconv doing the same
// conversion of the same ~100 MB text in the same run. "ratio" is iconv's time over ours, as in the
// other benchmarks: the goal is 1 or more, at least as fast as iconv.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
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
  int64_t ours_ns = 0;
  int64_t iconv_ns = 0;
  for (auto _ : state) {
    const auto t0 = bench::Clock::now();
    const char* s = text.data();
    char* d = ours.data();
    cvt->ConvertStep(&s, text.data() + text.size(), &d, ours.data() + ours.size());
    const auto t1 = bench::Clock::now();
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* out = theirs.data();
    size_t out_left = theirs.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t r = iconv(cd, &in, &in_left, &out, &out_left);
    const auto t2 = bench::Clock::now();

    const size_t n = static_cast<size_t>(d - ours.data());
    if (s != text.data() + text.size() || r == static_cast<size_t>(-1) || in_left != 0 ||
        n != theirs.size() - out_left || std::memcmp(ours.data(), theirs.data(), n) != 0) {
      state.SkipWithError("the two conversions differ");
      break;
    }
    state.SetIterationTime(bench::Seconds(t0, t1));
    ours_ns += bench::Nanos(t0, t1);
    iconv_ns += bench::Nanos(t1, t2);
    cvt->ResetPosition();
  }
  iconv_close(cd);
  delete cvt;
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  if (ours_ns > 0 && iconv_ns > 0) {
    const bench::Times t =
        bench::ReportRatio(state, static_cast<double>(ours_ns), static_cast<double>(iconv_ns));
    const double bytes = static_cast<double>(text.size());
    state.counters["ours_MBps"] = bench::MBps(bytes, t.ours_ns);
    state.counters["iconv_MBps"] = bench::MBps(bytes, t.reference_ns);
  }
}
BENCHMARK(BM_Cp936ToUtf8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
