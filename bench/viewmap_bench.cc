// View maps and ignore rules beside references doing the same work in the same run: translating
// paths through a 200-line view against a brute-force scan of every line; joining two maps through
// the lookup tree against joining every pair of lines (with the peak memory the join holds);
// deciding paths against 50 ignore rules against `git check-ignore --stdin` on the same tree and
// rules. Each checks that its output equals the reference's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/ignore/ignorerules.h"
#include "files/map/mapjoin.h"
#include "files/map/viewmap.h"

// --- Allocation accounting, for the join's peak memory

namespace {
// Live bytes held through the operators below, and the highest total since the last reset. Both
// are constant-initialized, so allocations made by other static initializers are already counted
// correctly.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Account(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added once more: with 1000
  // bytes live and a 24-byte block, now is 1024.
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its total or
  // another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see that through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // malloc(0) may return null without having failed, so one byte is asked for and null can only
  // mean out of memory.
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Account(p);
  return p;
}
// The array and sized forms forward to the plain ones, so each block is counted once on the way in
// and once on the way out.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block still exists. It is the same measure
  // Account added, so g_live balances.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// --- Translation

// A client view of the shape users write: projects mapped whole, some with excluded parts, some
// with only their sources, and a few renames through positional wildcards.
void MakeView(ViewMap* map, int lines) {
  // The loop counts lines, not projects: five values of i give six lines, because case 2 inserts
  // two. For 200 lines, i runs from 0 to 166.
  for (int i = 0; map->InsertedLines().size() < static_cast<size_t>(lines); ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
      case 1:
        map->Insert(("//depot/proj" + n + "/...").c_str(), ("//ws/proj" + n + "/...").c_str(), 0);
        break;
      case 2:
        map->Insert(("//depot/proj" + n + "/...").c_str(), ("//ws/proj" + n + "/...").c_str(), 0);
        // The exclusion follows the whole-project line because the newest match decides; in the
        // other order the wider line would hide it.
        map->Insert(("//depot/proj" + n + "/doc/...").c_str(),
                    ("//ws/proj" + n + "/doc/...").c_str(), 1);
        break;
      case 3:
        map->Insert(("//depot/proj" + n + "/src/....c").c_str(),
                    ("//ws/proj" + n + "/src/....c").c_str(), 0);
        break;
      default:
        // The wildcard carries one directory name across: //depot/proj4/a/rel/main.c becomes
        // //ws/rel4/a/main.c.
        map->Insert(("//depot/proj" + n + "/%%1/rel/...").c_str(),
                    ("//ws/rel" + n + "/%%1/...").c_str(), 0);
        break;
    }
  }
}

std::vector<std::string> MakePaths(int count, int projects) {
  // A fixed seed gives the same paths on every run, so results can be compared between runs.
  std::mt19937 rng(7);
  const char* dirs[] = {"src", "doc", "lib", "src/sub", "a/rel", "b/rel/x", "test"};
  const char* files[] = {"main.c", "util.h", "readme.txt", "x.c", "Makefile"};
  std::vector<std::string> paths;
  paths.reserve(count);
  for (int i = 0; i < count; ++i) {
    // The range runs a tenth past projects, so some paths match no line. With 170 it is 0 to 186,
    // while the 200-line view stops at project 166.
    const int p = static_cast<int>(rng() % (projects + projects / 10));
    paths.push_back("//depot/proj" + std::to_string(p) + "/" + dirs[rng() % 7] + "/" +
                    files[rng() % 5]);
  }
  return paths;
}

// The brute-force reference: every line, newest first, until one matches.
bool BruteTranslate(MapEntryTable* table, const StrPtr& path, StrBuf* out) {
  MapCaptures caps;
  for (MapEntry* e = table->Head(); e; e = e->next) {
    // Captures from one line's attempt must not reach the Expand of a later line.
    caps.Reset();
    if (!e->Left().MatchPath(path, &caps)) continue;
    // An exclusion ends the search: going on would let an older, wider line map the path after
    // all. out is left as it was.
    if (e->kind == kMapExclude) return false;
    e->Right().Expand(path, caps, out);
    return true;
  }
  return false;
}

int64_t g_paths = 1000000;

void BM_Translate200Lines(benchmark::State& state) {
  ViewMap map;
  MakeView(&map, 200);
  MapEntryTable* table = map.Table();
  const std::vector<std::string> paths = MakePaths(static_cast<int>(g_paths), 170);
  std::vector<StrPtr> views;
  for (const std::string& p : paths) views.emplace_back(p.data(), static_cast<uint32_t>(p.size()));
  // Outputs must agree before anything is timed.
  {
    StrBuf a, b;
    for (const StrPtr& v : views) {
      const bool x = map.Translate(v, &a, 0);
      const bool y = BruteTranslate(table, v, &b);
      // The buffers are compared only when both sides mapped the path, since BruteTranslate leaves
      // the previous path's text in its buffer when it returns false.
      if (x != y || (x && !(a == b))) {
        state.SkipWithError(("translations differ for " + v.ToString()).c_str());
        return;
      }
    }
  }
  StrBuf out;
  int64_t mapped = 0;
  const bench::Times t = bench::Compare(
      state,
      [&] {
        for (const StrPtr& v : views) mapped += map.Translate(v, &out, 0);
      },
      [&] {
        for (const StrPtr& v : views) mapped += BruteTranslate(table, v, &out);
      });
  benchmark::DoNotOptimize(mapped);
  state.counters["paths"] = static_cast<double>(views.size());
  // Nanoseconds become seconds first: 1,000,000 paths in 500,000,000 ns give 2,000,000 a second. A
  // zero time reports 0 instead of dividing by it.
  state.counters["ours_paths_per_s"] = t.ours_ns > 0 ? views.size() / (t.ours_ns / 1e9) : 0;
}
BENCHMARK(BM_Translate200Lines)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Joins

void MakeJoinMaps(ViewMap* client, ViewMap* second, int lines) {
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    // Every fourth client line maps only .c files, so the join also has to narrow a "..." line to
    // a tighter pattern. Each client line meets just the second map's line of the same number.
    if (i % 4 == 3) {
      client->Insert(("//depot/p" + n + "/*.c").c_str(), ("//ws/p" + n + "/*.c").c_str(), 0);
    } else {
      client->Insert(("//depot/p" + n + "/...").c_str(), ("//ws/p" + n + "/...").c_str(), 0);
    }
    second->Insert(("//ws/p" + n + "/...").c_str(), ("/home/u/ws/p" + n + "/...").c_str(), 0);
  }
  client->Count();
  second->Count();
}

// Writes kind, left and right of each entry in list order, so comparing two of these strings also
// compares the order of the lines.
std::string Lines(const MapEntryTable& t) {
  std::string s;
  for (MapEntry* e = t.Head(); e; e = e->next) {
    s += std::to_string(e->kind) + e->Left().Text().ToString() + " " +
         e->Right().Text().ToString() + "\n";
  }
  return s;
}

void BM_JoinMaps(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  ViewMap client, second;
  MakeJoinMaps(&client, &second, lines);
  MapEntryTable* a = client.Table();
  MapEntryTable* b = second.Table();
  {
    std::unique_ptr<MapEntryTable> ours(a->Join(1, b, 0));
    MapEntryTable all;
    MapEntryTable fresh;  // a copy of b without a lookup tree: every pair is joined
    fresh.InsertAll(*b, true, false);
    MapJoiner2 joiner(&all, 1, 0);
    MapEntryTable::JoinInto(&all, a, 1, &fresh, 0, &joiner);
    // Each client line has one partner, so the join must give exactly as many lines as went in.
    // The count also catches two joins that agree only because both are empty.
    if (ours->Count() != lines || Lines(*ours) != Lines(all)) {
      state.SkipWithError("joins differ");
      return;
    }
  }
  // Copied outside the timed steps, so the reference is not charged for it.
  MapEntryTable fresh;
  fresh.InsertAll(*b, true, false);
  int64_t peak = 0;
  bench::Compare(
      state,
      [&] {
        const int64_t before = g_live.load();
        // Starting the peak at the current total makes the difference below this join's own
        // growth: 1,000,000 bytes before and a peak of 1,400,000 give 400,000. The largest round
        // is kept.
        g_peak.store(before);
        std::unique_ptr<MapEntryTable> joined(a->Join(1, b, 0));
        peak = std::max(peak, g_peak.load() - before);
        benchmark::DoNotOptimize(joined->Count());
      },
      [&] {
        MapEntryTable all;
        MapJoiner2 joiner(&all, 1, 0);
        MapEntryTable::JoinInto(&all, a, 1, &fresh, 0, &joiner);
        benchmark::DoNotOptimize(all.Count());
      });
  state.counters["lines"] = lines;
  state.counters["ours_peak_bytes"] = static_cast<double>(peak);
  state.counters["ours_peak_bytes_per_line"] = static_cast<double>(peak) / lines;
}
// Doubling sizes show how memory grows: the bytes per line stay level if the peak is linear in the
// lines and double if it is quadratic.
BENCHMARK(BM_JoinMaps)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// --- Ignore rules

struct IgnoreSetup {
  std::string root;
  // The generated paths relative to root, in order and possibly repeated; listFile holds the same
  // ones, one per line, for git's standard input.
  std::vector<std::string> relative;
  std::string listFile;
};

// 50 rules of the forms both engines read alike: extensions and names at any depth, names
// anchored at the top, and re-included names.
std::string Rules() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "*.e" + std::to_string(i) + "\n";
  for (int i = 0; i < 5; ++i) r += "name" + std::to_string(i) + "\n";
  // The leading slash ties the rule to the top: top0 is ignored there, but d1/top0 is not.
  for (int i = 0; i < 3; ++i) r += "/top" + std::to_string(i) + "\n";
  // These come last because the last matching rule decides: keep0.e3 is caught by *.e3 and then
  // taken back.
  r += "!keep0.e3\n!keep1.e7\n";
  return r;
}

bool MakeIgnoreTree(IgnoreSetup* s, int paths) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/z7ignbenchXXXXXX";
  if (!mkdtemp(tmpl)) return false;
  s->root = tmpl;
  std::ofstream(s->root + "/.gitignore") << Rules();
  std::ofstream(s->root + "/.z7ignore") << Rules();
  const std::string init = "git init -q " + s->root + " >/dev/null 2>&1";
  if (std::system(init.c_str()) != 0) return false;
  std::mt19937 rng(11);
  const char* names[] = {"name1", "name7", "top0", "top5", "keep0.e3", "keep1.e7", "plain.txt"};
  s->listFile = s->root + "/.paths";
  // The stream closes when the function returns, which flushes the list before GitIgnored reads
  // it. The paths are only listed; no files are created for them.
  std::ofstream list(s->listFile);
  for (int i = 0; i < paths; ++i) {
    std::string p;
    const int depth = static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) p += "d" + std::to_string(rng() % 10) + "/";
    if (rng() % 3 == 0) {
      p += names[rng() % 7];
    } else {
      // Extensions run from e0 to e59 but the rules stop at e39, so f7.e12 is ignored and f7.e45
      // is not.
      p += "f" + std::to_string(rng() % 100) + ".e" + std::to_string(rng() % 60);
    }
    s->relative.push_back(p);
    list << p << "\n";
  }
  return true;
}

// git prints just the ignored paths. The set drops repeats and order, so it can be compared with
// OursIgnored's. If the pipe cannot be opened, the result is empty.
std::set<std::string> GitIgnored(const IgnoreSetup& s) {
  const std::string cmd = "cd " + s.root + " && git check-ignore --stdin < " + s.listFile;
  std::set<std::string> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.insert(l);
  }
  pclose(f);
  return out;
}

std::set<std::string> OursIgnored(const IgnoreSetup& s) {
  // Built anew in each call, so no timed round starts with rules this object loaded in an earlier
  // one.
  IgnoreRules rules;
  std::set<std::string> out;
  const StrPtr setting(".z7ignore");
  for (const std::string& r : s.relative) {
    const std::string path = s.root + "/" + r;
    // The full path is tested but the relative one is stored, to match what git prints.
    if (rules.RejectFile(StrPtr(path.c_str()), setting, nullptr, nullptr)) out.insert(r);
  }
  return out;
}

void BM_IgnoreAgainstGit(benchmark::State& state) {
  IgnoreSetup s;
  if (!MakeIgnoreTree(&s, 10000)) {
    state.SkipWithError("no git repository could be made");
    return;
  }
  const std::set<std::string> theirs = GitIgnored(s);
  const std::set<std::string> ours = OursIgnored(s);
  // Two empty sets would count as equal, so an empty result is refused as proving nothing.
  if (theirs != ours || ours.empty()) {
    state.SkipWithError(("decisions differ: git " + std::to_string(theirs.size()) + ", ours " +
                         std::to_string(ours.size()))
                            .c_str());
    std::filesystem::remove_all(s.root);
    return;
  }
  size_t count = 0;
  // The reference's time includes starting a shell and git in each round, as well as the matching.
  bench::Compare(
      state, [&] { count += OursIgnored(s).size(); }, [&] { count += GitIgnored(s).size(); });
  benchmark::DoNotOptimize(count);
  state.counters["paths"] = static_cast<double>(s.relative.size());
  state.counters["ignored"] = static_cast<double>(ours.size());
  std::filesystem::remove_all(s.root);
}
BENCHMARK(BM_IgnoreAgainstGit)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--paths", &g_paths}});
}
