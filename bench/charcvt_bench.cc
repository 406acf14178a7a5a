// UTF-8 to UTF-16 over about 100 MB of text, our converter beside the C library's iconv doing the
// same conversion in the same run; "ratio" is iconv's time over ours (the goal is 1 or more: at
// least as fast as iconv).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "support/charcvt.h"

namespace {

constexpr size_t kTextBytes = 100u << 20;
constexpr size_t kChunk = 64u << 10;  // the size a translated file converts at a time

// Text of the given shape: words of ASCII with, per 1000 characters, the given numbers of two-,
// three- and four-byte characters.
std::string MakeText(int two, int three, int four) {
  static const char* kTwo[] = {"\xC3\xA9", "\xC3\xBC", "\xD0\x96", "\xCE\xA9"};
  static const char* kThree[] = {"\xE2\x82\xAC", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE3\x81\x82"};
  static const char* kFour[] = {"\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E"};
  std::mt19937 rng(42);
  std::string text;
  text.reserve(kTextBytes + 8);
  while (text.size() < kTextBytes) {
    const int r = static_cast<int>(rng() % 1000);
    if (r < two) {
      text += kTwo[rng() % 4];
    } else if (r < two + three) {
      text += kThree[rng() % 4];
    } else if (r < two + three + four) {
      text += kFour[rng() % 2];
    } else {
      text += static_cast<char>(r % 61 == 0 ? '\n' : r % 7 == 0 ? ' ' : 'a' + r % 26);
    }
  }
  return text;
}

// Both sides convert chunk by chunk into one reused output buffer, carrying a cut character over.
size_t ConvertOurs(CharSetCvt* cvt, const std::string& text, std::vector<char>& out) {
  size_t produced = 0;
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    const char* chunk_end = end - s > static_cast<ptrdiff_t>(kChunk) ? s + kChunk : end;
    char* d = out.data();
    cvt->ConvertStep(&s, chunk_end, &d, out.data() + out.size());
    cvt->ClearError();
    produced += static_cast<size_t>(d - out.data());
  }
  return produced;
}

size_t ConvertIconv(iconv_t cd, const std::string& text, std::vector<char>& out) {
  size_t produced = 0;
  char* s = const_cast<char*>(text.data());
  char* const end = s + text.size();
  while (s < end) {
    size_t left = static_cast<size_t>(end - s) > kChunk ? kChunk : static_cast<size_t>(end - s);
    char* d = out.data();
    size_t room = out.size();
    iconv(cd, &s, &left, &d, &room);
    produced += out.size() - room;
  }
  return produced;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string text =
      MakeText(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2)));
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(CharSetApi::UTF_8, CharSetApi::UTF_16_LE));
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (!cvt || cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("no converter");
    return;
  }
  std::vector<char> out(kChunk * 2 + 16);
  // The two must agree before their times mean anything.
  if (ConvertOurs(cvt.get(), text, out) != ConvertIconv(cd, text, out)) {
    state.SkipWithError("outputs differ in length");
    iconv_close(cd);
    return;
  }
  const bench::Times t = bench::Compare(
      state, [&] { benchmark::DoNotOptimize(ConvertOurs(cvt.get(), text, out)); },
      [&] { benchmark::DoNotOptimize(ConvertIconv(cd, text, out)); });
  iconv_close(cd);
  const double bytes = static_cast<double>(text.size());
  state.counters["ours_MBps"] = bench::MBps(bytes, t.ours_ns);
  state.counters["iconv_MBps"] = bench::MBps(bytes, t.reference_ns);
}
// Per 1000 characters: two-, three- and four-byte characters. Mostly ASCII (source code, paths), a
// European mix, and a text of mostly East Asian characters.
BENCHMARK(BM_Utf8ToUtf16)
    ->Args({0, 0, 0})
    ->Args({60, 10, 1})
    ->Args({20, 700, 5})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
