// Our converters beside the C library's iconv doing the same conversion of the same ~100 MB text in
// the same run, in 64 KB pieces as a translated file is converted: UTF-8 to UTF-16 and back, UTF-8
// to single-byte and East Asian code pages, and East Asian code pages to UTF-8. Before the clock
// starts the two sides convert the whole text piece by piece in step and every piece's output
// bytes must be equal. "ratio" is iconv's time over ours (the goal is 1 or more: at least as fast).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "support/charcvt.h"
#include "support/charcvt_cjk_classes.h"

namespace {

constexpr size_t kTextBytes = 100u << 20;
constexpr size_t kChunk = 64u << 10;  // the size a translated file converts at a time
constexpr size_t kOutRoom = kChunk * 4 + 16;

// UTF-8 text of the given shape: words of ASCII with, per 1000 characters, the given numbers of
// two-, three- and four-byte characters.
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

void PutUtf8(uint32_t v, std::string* out) {
  if (v < 0x800) {
    *out += static_cast<char>(0xC0 | (v >> 6));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (v >> 12));
    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// UTF-8 text in a language's shape: `native` percent of the characters drawn from `letters`, the
// rest ASCII words, spaces, punctuation and line feeds, from a fixed seed.
std::string MakeNativeText(const std::vector<uint32_t>& letters, int native) {
  std::mt19937 rng(static_cast<unsigned>(letters.size()));
  std::string text;
  text.reserve(kTextBytes + 8);
  while (text.size() < kTextBytes) {
    const int r = static_cast<int>(rng() % 100);
    if (r < native) {
      PutUtf8(letters[rng() % letters.size()], &text);
    } else if (r < native + 2) {
      text += '\n';
    } else if (r < native + 12) {
      text += ' ';
    } else {
      text += static_cast<char>(r % 3 == 0 ? '0' + r % 10 : r % 5 == 0 ? ',' : 'a' + r % 26);
    }
  }
  return text;
}

// The Unicode values of an East Asian set's encoding table within [lo, hi].
std::vector<uint32_t> TableLetters(const CjkTable& t, uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> letters;
  for (int i = 0; i < t.count; ++i) {
    if (t.pairs[i].key >= lo && t.pairs[i].key <= hi) letters.push_back(t.pairs[i].key);
  }
  return letters;
}

std::vector<uint32_t> Range(uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> v;
  for (uint32_t c = lo; c <= hi; ++c) v.push_back(c);
  return v;
}

// The whole text converted by iconv (the source of the benchmarks that read a code page).
std::string IconvAll(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(text.size() * 4 + 16, '\0');
  char* s = const_cast<char*>(text.data());
  size_t left = text.size();
  char* d = out.data();
  size_t room = out.size();
  const size_t r = iconv(cd, &s, &left, &d, &room);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || left != 0) return {};
  out.resize(out.size() - room);
  return out;
}

// One piece of either side: converts from *s, which stops at most a piece further on, into out, and
// answers the bytes written (or -1 when the converter refuses the text).
int64_t OursPiece(CharSetCvt* cvt, const char** s, const char* end, char* out) {
  const char* piece_end = end - *s > static_cast<ptrdiff_t>(kChunk) ? *s + kChunk : end;
  char* d = out;
  cvt->ConvertStep(s, piece_end, &d, out + kOutRoom);
  // A character cut by the piece's end waits for the next piece; anything else is a failure.
  if (cvt->ErrorState() == CharSetCvt::NOMAPPING) return -1;
  cvt->ClearError();
  return d - out;
}

int64_t IconvPiece(iconv_t cd, char** s, char* end, char* out) {
  size_t left = static_cast<size_t>(end - *s) > kChunk ? kChunk : static_cast<size_t>(end - *s);
  char* d = out;
  size_t room = kOutRoom;
  if (iconv(cd, s, &left, &d, &room) == static_cast<size_t>(-1) && errno == EILSEQ) return -1;
  return static_cast<int64_t>(kOutRoom - room);
}

size_t ConvertOurs(CharSetCvt* cvt, const std::string& text, std::vector<char>& out) {
  size_t produced = 0;
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) produced += static_cast<size_t>(OursPiece(cvt, &s, end, out.data()));
  return produced;
}

size_t ConvertIconv(iconv_t cd, const std::string& text, std::vector<char>& out) {
  size_t produced = 0;
  char* s = const_cast<char*>(text.data());
  char* const end = s + text.size();
  while (s < end) produced += static_cast<size_t>(IconvPiece(cd, &s, end, out.data()));
  return produced;
}

// Both sides over the whole text in step: every piece must end at the same source byte with the
// same output bytes. Empty when they agree, else what differs.
std::string Disagreement(CharSetCvt* cvt, iconv_t cd, const std::string& text) {
  std::vector<char> ours(kOutRoom), theirs(kOutRoom);
  const char* s = text.data();
  char* is = const_cast<char*>(text.data());
  const char* const end = s + text.size();
  while (s < end) {
    const size_t at = static_cast<size_t>(s - text.data());
    const int64_t n = OursPiece(cvt, &s, end, ours.data());
    const int64_t m = IconvPiece(cd, &is, const_cast<char*>(end), theirs.data());
    if (n < 0 || m < 0) return "a converter refused the text at byte " + std::to_string(at);
    if (s != is || n != m || std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(n)) != 0) {
      return "the outputs differ in the piece at byte " + std::to_string(at);
    }
    if (n == 0 && s == text.data() + at) return "no progress at byte " + std::to_string(at);
  }
  cvt->ResetPosition();
  return {};
}

struct Direction {
  int from, to;          // our character-set numbers
  const char* iconv_to;  // iconv's names for the same pair
  const char* iconv_from;
  std::string (*text)();  // the source text, in the source set
};

void Run(benchmark::State& state, const Direction& dir) {
  const std::string text = dir.text();
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(dir.from, dir.to));
  iconv_t cd = iconv_open(dir.iconv_to, dir.iconv_from);
  if (!cvt || cd == reinterpret_cast<iconv_t>(-1) || text.empty()) {
    state.SkipWithError("no converter or no text");
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return;
  }
  // The two must agree byte for byte before their times mean anything.
  const std::string fault = Disagreement(cvt.get(), cd, text);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    iconv_close(cd);
    return;
  }
  std::vector<char> out(kOutRoom);
  const bench::Times t = bench::Compare(
      state, [&] { benchmark::DoNotOptimize(ConvertOurs(cvt.get(), text, out)); },
      [&] { benchmark::DoNotOptimize(ConvertIconv(cd, text, out)); });
  iconv_close(cd);
  const double bytes = static_cast<double>(text.size());
  state.counters["ours_MBps"] = bench::MBps(bytes, t.ours_ns);
  state.counters["iconv_MBps"] = bench::MBps(bytes, t.reference_ns);
}

// --- The texts

const std::string& AsciiText() {
  static const std::string t = MakeText(0, 0, 0);
  return t;
}
const std::string& EuropeanText() {
  static const std::string t = MakeText(60, 10, 1);
  return t;
}
const std::string& EastAsianText() {
  static const std::string t = MakeText(20, 700, 5);
  return t;
}
// Russian-like: Cyrillic letters (U+0410-U+044F) with ASCII spaces, digits and punctuation.
const std::string& CyrillicText() {
  static const std::string t = MakeNativeText(Range(0x410, 0x44F), 80);
  return t;
}
// Japanese-like: kana and the kanji of the set's table.
const std::string& JapaneseText() {
  static const std::string t = [] {
    std::vector<uint32_t> letters = Range(0x3041, 0x3093);
    const std::vector<uint32_t> kanji = TableLetters(kCjkShiftJisEncode, 0x4E00, 0x9FFF);
    letters.insert(letters.end(), kanji.begin(), kanji.end());
    return MakeNativeText(letters, 85);
  }();
  return t;
}
const std::string& TraditionalChineseText() {
  static const std::string t = MakeNativeText(TableLetters(kCjkCp950Encode, 0x4E00, 0x9FFF), 85);
  return t;
}
const std::string& KoreanText() {
  static const std::string t = MakeNativeText(TableLetters(kCjkCp949Encode, 0xAC00, 0xD7A3), 80);
  return t;
}

// --- The directions

const Direction kUtf8ToUtf16[] = {
    {CharSetApi::UTF_8, CharSetApi::UTF_16_LE, "UTF-16LE", "UTF-8", [] { return AsciiText(); }},
    {CharSetApi::UTF_8, CharSetApi::UTF_16_LE, "UTF-16LE", "UTF-8", [] { return EuropeanText(); }},
    {CharSetApi::UTF_8, CharSetApi::UTF_16_LE, "UTF-16LE", "UTF-8", [] { return EastAsianText(); }},
};
const Direction kUtf16ToUtf8[] = {
    {CharSetApi::UTF_16_LE, CharSetApi::UTF_8, "UTF-8", "UTF-16LE",
     [] { return IconvAll("UTF-16LE", "UTF-8", AsciiText()); }},
    {CharSetApi::UTF_16_LE, CharSetApi::UTF_8, "UTF-8", "UTF-16LE",
     [] { return IconvAll("UTF-16LE", "UTF-8", EuropeanText()); }},
    {CharSetApi::UTF_16_LE, CharSetApi::UTF_8, "UTF-8", "UTF-16LE",
     [] { return IconvAll("UTF-16LE", "UTF-8", EastAsianText()); }},
};

void BM_Utf8ToUtf16(benchmark::State& state) { Run(state, kUtf8ToUtf16[state.range(0)]); }
void BM_Utf16ToUtf8(benchmark::State& state) { Run(state, kUtf16ToUtf8[state.range(0)]); }

void BM_Utf8ToCp1251(benchmark::State& state) {
  Run(state, {CharSetApi::UTF_8, CharSetApi::WIN_CP_1251, "CP1251", "UTF-8",
              [] { return CyrillicText(); }});
}
void BM_Utf8ToKoi8r(benchmark::State& state) {
  Run(state,
      {CharSetApi::UTF_8, CharSetApi::KOI8_R, "KOI8-R", "UTF-8", [] { return CyrillicText(); }});
}
void BM_Utf8ToShiftJis(benchmark::State& state) {
  Run(state,
      {CharSetApi::UTF_8, CharSetApi::SHIFTJIS, "CP932", "UTF-8", [] { return JapaneseText(); }});
}
void BM_Utf8ToCp950(benchmark::State& state) {
  Run(state, {CharSetApi::UTF_8, CharSetApi::CP950, "CP950", "UTF-8",
              [] { return TraditionalChineseText(); }});
}
void BM_Cp949ToUtf8(benchmark::State& state) {
  Run(state, {CharSetApi::CP949, CharSetApi::UTF_8, "UTF-8", "CP949",
              [] { return IconvAll("CP949", "UTF-8", KoreanText()); }});
}
void BM_Cp950ToUtf8(benchmark::State& state) {
  Run(state, {CharSetApi::CP950, CharSetApi::UTF_8, "UTF-8", "CP950",
              [] { return IconvAll("CP950", "UTF-8", TraditionalChineseText()); }});
}

// Arguments of the Unicode benchmarks: 0 mostly ASCII (source code, paths), 1 a European mix, 2 a
// text of mostly East Asian characters.
BENCHMARK(BM_Utf8ToUtf16)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToCp1251)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToKoi8r)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToShiftJis)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToCp950)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp949ToUtf8)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp950ToUtf8)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
