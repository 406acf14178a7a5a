// The engine's own view-map translation, the reference of bench/map_bench.py (which times Z7Map's
// translate from Python on the same view and paths). With --reference=DIR it writes the view
// (DIR/view.txt, one mapping line each, read back the way scripts insert them), the paths
// (DIR/paths.txt) and each path's translation (DIR/out.txt, an empty line when unmapped), then
// prints the fastest round's time per path as JSON. Without it, a Google Benchmark of the same
// translation (no ratio here: the ratio is the driver's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/map/splitmapline.h"
#include "files/map/viewmap.h"

namespace {

int64_t g_paths = 1000000;
int64_t g_lines = 1000;
int64_t g_rounds = 5;

// A client view of the shape users write: projects mapped whole, some with an excluded part, some
// with only their C sources, a few renames through positional wildcards. Exactly `lines` lines.
std::vector<std::string> MakeViewLines(int lines, int* projects) {
  std::vector<std::string> out;
  int i = 0;
  for (; static_cast<int>(out.size()) < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
      case 1:
        out.push_back("//depot/proj" + n + "/... //ws/proj" + n + "/...");
        break;
      case 2:
        out.push_back("//depot/proj" + n + "/... //ws/proj" + n + "/...");
        if (static_cast<int>(out.size()) < lines) {
          out.push_back("-//depot/proj" + n + "/doc/... //ws/proj" + n + "/doc/...");
        }
        break;
      case 3:
        out.push_back("//depot/proj" + n + "/src/....c //ws/proj" + n + "/src/....c");
        break;
      default:
        out.push_back("//depot/proj" + n + "/%%1/rel/... //ws/rel" + n + "/%%1/...");
        break;
    }
  }
  *projects = i;
  return out;
}

// Paths under the view's projects and a tenth more that no line maps.
std::vector<std::string> MakePaths(int count, int projects) {
  std::mt19937 rng(7);
  const char* dirs[] = {"src", "doc", "lib", "src/sub", "a/rel", "b/rel/x", "test"};
  const char* files[] = {"main.c", "util.h", "readme.txt", "x.c", "Makefile"};
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int p = static_cast<int>(rng() % static_cast<unsigned>(projects + projects / 10));
    paths.push_back("//depot/proj" + std::to_string(p) + "/" + dirs[rng() % 7] + "/" +
                    files[rng() % 5]);
  }
  return paths;
}

struct Setup {
  std::vector<std::string> lines;
  std::vector<std::string> paths;
  std::vector<StrPtr> views;
  ViewMap map;
};

void Build(Setup* s) {
  int projects = 0;
  s->lines = MakeViewLines(static_cast<int>(g_lines), &projects);
  s->paths = MakePaths(static_cast<int>(g_paths), projects);
  for (const std::string& p : s->paths) {
    s->views.emplace_back(p.data(), static_cast<uint32_t>(p.size()));
  }
  StrBuf left, right;
  int kind = 0;
  for (const std::string& line : s->lines) {
    ParseMapLine(StrPtr(line.c_str()), &left, &right, &kind);
    s->map.Insert(left, right, kind);
  }
  s->map.Count();  // settled before timing
}

// One pass over every path; the number mapped.
int64_t TranslateAll(Setup* s, StrBuf* out) {
  int64_t mapped = 0;
  for (const StrPtr& v : s->views) mapped += s->map.Translate(v, out, 0);
  return mapped;
}

bool WriteLines(const std::string& name, const std::vector<std::string>& lines) {
  std::ofstream f(name, std::ios::binary);
  for (const std::string& l : lines) f << l << '\n';
  return static_cast<bool>(f.flush());
}

int Reference(const std::string& dir) {
  Setup s;
  Build(&s);
  std::vector<std::string> outs;
  outs.reserve(s.paths.size());
  StrBuf out;
  for (const StrPtr& v : s.views) outs.push_back(s.map.Translate(v, &out, 0) ? out.ToString() : "");
  if (!WriteLines(dir + "/view.txt", s.lines) || !WriteLines(dir + "/paths.txt", s.paths) ||
      !WriteLines(dir + "/out.txt", outs)) {
    std::fprintf(stderr, "map_bench: cannot write into %s\n", dir.c_str());
    return 1;
  }
  double best = 0;
  int64_t mapped = 0;
  for (int64_t r = 0; r < g_rounds; ++r) {
    const auto t0 = bench::Clock::now();
    mapped = TranslateAll(&s, &out);
    const double ns = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
    if (r == 0 || ns < best) best = ns;
  }
  std::printf(
      "{\"reference_ns_per_path\": %.3f, \"paths\": %zu, \"lines\": %zu, \"mapped\": %lld}\n",
      best / static_cast<double>(s.paths.size()), s.paths.size(), s.lines.size(),
      static_cast<long long>(mapped));
  return 0;
}

void BM_EngineTranslate(benchmark::State& state) {
  Setup s;
  Build(&s);
  StrBuf out;
  int64_t mapped = 0;
  for (auto _ : state) mapped += TranslateAll(&s, &out);
  benchmark::DoNotOptimize(mapped);
  state.counters["paths"] = static_cast<double>(s.paths.size());
  state.counters["lines"] = static_cast<double>(s.lines.size());
  state.counters["ns_per_path"] = benchmark::Counter(
      static_cast<double>(s.paths.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineTranslate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reference=", 12) == 0) {
      dir = argv[i] + 12;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dir.empty()) {
    return bench::RunBenchmarks(
        argc, argv, {{"--paths", &g_paths}, {"--lines", &g_lines}, {"--rounds", &g_rounds}});
  }
  // The size flags are read the same way; nothing is left for Google Benchmark.
  int n = static_cast<int>(rest.size());
  for (int i = 1; i < n; ++i) {
    bool known = false;
    for (auto [name, value] : {std::pair{"--paths=", &g_paths}, std::pair{"--lines=", &g_lines},
                               std::pair{"--rounds=", &g_rounds}}) {
      if (std::strncmp(rest[i], name, std::strlen(name)) != 0) continue;
      *value = bench::ParseSize(rest[i] + std::strlen(name));
      known = *value >= 1;
    }
    if (!known) {
      std::fprintf(stderr, "map_bench: bad argument %s\n", rest[i]);
      return 2;
    }
  }
  return Reference(dir);
}
