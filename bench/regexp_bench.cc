// The regular-expression engine beside references doing the same work in the same run: walking a
// command line with the splitter's pattern against std::regex, a literal search against strstr, and
// patterns with exponentially many ways to fail against a simpler pattern on the same subject.
// "ratio" is the reference's time over ours (1 or more: at least as fast); "steps" shows the node
// count of the pathological pattern growing linearly with the subject where a plain backtracker's
// doubles with each byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "bench/bench_util.h"
#include "support/error.h"
#include "support/regexp.h"

namespace {

constexpr const char* kSplitter = "\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)";

std::string CommandLine(int words) {
  std::string line;
  for (int i = 0; i < words; ++i) {
    if (i % 5 == 3)
      line += "\"quoted word " + std::to_string(i) + "\" ";
    else if (i % 7 == 5)
      line += "'single " + std::to_string(i) + "' ";
    else
      line += "-arg" + std::to_string(i) + " ";
  }
  return line;
}

// Match after match along a command line, the way the command-line splitter walks it.
void BM_SplitterWalk(benchmark::State& state) {
  const std::string line = CommandLine(static_cast<int>(state.range(0)));
  RegexMatcher ours(0x02);
  Error e;
  ours.Compile(kSplitter, &e);
  const std::regex reference(kSplitter);
  bench::Compare(
      state,
      [&] {
        int count = 0;
        const char* at = line.c_str();
        while (ours.Match(at, &e)) {
          at += ours.MatchEnd();
          ++count;
        }
        benchmark::DoNotOptimize(count);
      },
      [&] {
        int count = 0;
        std::cmatch m;
        const char* at = line.c_str();
        const char* end = at + line.size();
        while (std::regex_search(at, end, m, reference)) {
          at += m.position(0) + m.length(0);
          ++count;
        }
        benchmark::DoNotOptimize(count);
      });
}
BENCHMARK(BM_SplitterWalk)->Arg(8)->Arg(64)->Arg(512);

// A literal that is not there: the first-byte hint against the C library's substring search.
void BM_LiteralMiss(benchmark::State& state) {
  std::string haystack;
  while (haystack.size() < static_cast<size_t>(state.range(0)))
    haystack += "the quick brown fox jumps ";
  RegexProgram ours;
  Error e;
  ours.Compile("needle", &e);
  bench::Compare(
      state, [&] { benchmark::DoNotOptimize(ours.Execute(haystack.c_str(), &e)); },
      [&] { benchmark::DoNotOptimize(std::strstr(haystack.c_str(), "needle")); });
}
BENCHMARK(BM_LiteralMiss)->Arg(1 << 10)->Arg(1 << 16);

// Patterns with exponentially many ways to fail, against a pattern that fails in one pass over the
// same subject. The steps counter is the engine's node count for the pathological pattern.
void Pathological(benchmark::State& state, const char* pattern, const char* linear,
                  const std::string& tail) {
  const std::string subject = std::string(static_cast<size_t>(state.range(0)), 'a') + tail;
  RegexProgram ours;
  RegexProgram reference;
  Error e;
  ours.Compile(pattern, &e);
  reference.Compile(linear, &e);
  bench::Compare(
      state, [&] { benchmark::DoNotOptimize(ours.Execute(subject.c_str(), &e)); },
      [&] { benchmark::DoNotOptimize(reference.Execute(subject.c_str(), &e)); });
  state.counters["steps"] = static_cast<double>(ours.Steps());
}

void BM_AlternationLoop(benchmark::State& state) { Pathological(state, "(a|aa)*c", "a*c", "bc"); }
BENCHMARK(BM_AlternationLoop)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

void BM_NestedPlus(benchmark::State& state) { Pathological(state, "(a+)+c", "a+c", "bc"); }
BENCHMARK(BM_NestedPlus)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

void BM_ManyStars(benchmark::State& state) {
  Pathological(state, "^(.*)(.*)(.*)x$", "^.*x$", "xb");
}
BENCHMARK(BM_ManyStars)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
