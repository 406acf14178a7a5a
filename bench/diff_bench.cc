// The built-in diff (FileDiff, unified style, through FileSys) of two 50 MB text files, beside the
// system's `diff -u` of the same files writing to a file, in the same run. Two cases: 1% of the
// lines edited at scattered places (goal ratio >= 2), and a 5 MB block of lines moved 25 MB further
// on (goal ratio >= 10). Outputs differ in how they split changes, so each side is checked on its
// own: our output, applied to the first file, must give the second, and the system's must be a
// non-empty diff. The files are written once and are in the page cache when measured.
//
// BM_OutputBuffer: FileDiff writing into the file it opens (a buffer that grows with the output)
// beside the same FileDiff writing into the stream it opened before (a fixed 1 MB buffer per
// diff), rebuilt here and handed over with SetOwnedOutput so that everything else runs the same
// code. Two cases: 10,000 diffs of small files, each into a new file removed afterwards, as a
// resolve makes them; and one diff of two files with a line in four edited, whose output is larger
// than the inputs. Both sides' outputs must be equal, and ours must turn the first file into the
// second, before anything is timed; the ratio is the median of --rounds rounds.
//
// Flags (removed before Google Benchmark reads the rest): --bytes=N, the size of each file (default
// 50M); --block=N, the size of the moved block (default 5M); --small_diffs=N (default 10000) over
// --small_pairs=N pairs of files (default 100); --dense_bytes=N, the size of each file of the large
// output case (default 16M); --rounds=N (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/diff/diffflags.h"
#include "files/diff/filediff.h"
#include "files/diff/testing/diff_apply.h"
#include "files/filesys.h"
#include "support/error.h"

extern char** environ;

namespace {

int64_t g_bytes = 50 << 20;
int64_t g_block = 5 << 20;
int64_t g_smallDiffs = 10000;
int64_t g_smallPairs = 100;
int64_t g_denseBytes = 16 << 20;
int64_t g_rounds = 5;

enum Case { kScatteredEdits, kMovedBlock, kDenseEdits };
const char* const kCaseNames[] = {"1% lines edited", "block moved", "1 line in 4 edited"};

uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

// A line of 20 to 90 letters and blanks.
std::string Line() {
  std::string s(20 + Next() % 71, ' ');
  for (char& c : s) {
    const uint64_t r = Next() % 32;
    c = r < 26 ? static_cast<char>('a' + r) : ' ';
  }
  s.back() = '\n';
  return s;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/z7-diff-bench-" + std::to_string(getpid());
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  return f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Files {
  std::string dir, a, b, ours, reference;
  std::string textA, textB;
  bool ok = false;

  explicit Files(Case c, int64_t bytes = g_bytes) {
    dir = TempDir() + "-" + std::to_string(c);
    a = dir + "/a";
    b = dir + "/b";
    ours = dir + "/ours.diff";
    reference = dir + "/reference.diff";
    if (mkdir(dir.c_str(), 0700) != 0) return;
    std::vector<std::string> lines;
    for (int64_t size = 0; size < bytes;) {
      lines.push_back(Line());
      size += static_cast<int64_t>(lines.back().size());
    }
    for (const std::string& l : lines) textA += l;
    if (c == kScatteredEdits || c == kDenseEdits) {
      const uint64_t oneIn = c == kScatteredEdits ? 100 : 4;
      for (std::string& l : lines) {
        if (Next() % oneIn == 0) l = Line();
      }
      for (const std::string& l : lines) textB += l;
    } else {
      // Lines [from, to) hold the block; it goes back in at `at`, 25 MB further on.
      size_t from = 0, to, at;
      int64_t offset = 0;
      for (; from < lines.size() && offset < bytes / 5; ++from) offset += lines[from].size();
      to = from;
      for (int64_t n = 0; to < lines.size() && n < g_block; ++to) n += lines[to].size();
      at = to;
      for (int64_t n = 0; at < lines.size() && n < bytes / 2; ++at) n += lines[at].size();
      for (size_t i = 0; i < from; ++i) textB += lines[i];
      for (size_t i = to; i < at; ++i) textB += lines[i];
      for (size_t i = from; i < to; ++i) textB += lines[i];
      for (size_t i = at; i < lines.size(); ++i) textB += lines[i];
    }
    ok = WriteFile(a, textA) && WriteFile(b, textB);
  }
  ~Files() {
    for (const std::string& p : {a, b, ours, reference}) std::remove(p.c_str());
    rmdir(dir.c_str());
  }
};

// The output stream FileDiff::SetOutputPath opened before its buffer grew with the output: the
// path opened by fopen, with a 1 MB buffer allocated for every diff.
constexpr size_t kFixedOutputBuffer = size_t{1} << 20;

// The built-in diff, unified, of the files at a and b through binary FileSys objects into the file
// at out: opened by FileDiff itself, or, with fixedBuffer, as it was opened before.
bool RunFileDiff(const std::string& a, const std::string& b, const std::string& out,
                 bool fixedBuffer) {
  std::unique_ptr<FileSys> fa(FileSys::MakeForType(TYPE_BINARY));
  std::unique_ptr<FileSys> fb(FileSys::MakeForType(TYPE_BINARY));
  fa->SetPath(StrPtr(a.c_str()));
  fb->SetPath(StrPtr(b.c_str()));
  DiffFlags flags("u");
  Error e;
  // Declared before the FileDiff, so it outlives the stream that the FileDiff closes.
  std::unique_ptr<char[]> fixed;
  FileDiff diff;
  diff.SetInputs(fa.get(), fb.get(), flags, &e);
  if (e.Test()) return false;
  if (fixedBuffer) {
    FILE* f = std::fopen(out.c_str(), "wbe");
    if (!f) return false;
    fixed.reset(new char[kFixedOutputBuffer]);
    setvbuf(f, fixed.get(), _IOFBF, kFixedOutputBuffer);
    diff.SetOwnedOutput(f);
  } else {
    diff.SetOutputPath(out.c_str(), &e);
    if (e.Test()) return false;
  }
  diff.WriteDiff(flags);
  diff.CloseOutput(&e);
  return !e.Test();
}

// Ours: the built-in diff through binary FileSys objects into a file.
bool DiffOurs(const Files& f) { return RunFileDiff(f.a, f.b, f.ours, false); }

// The reference: `diff -u a b > reference`, status 1 (the files differ).
bool DiffReference(const Files& f) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, f.reference.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const char* argv[] = {"diff", "-u", f.a.c_str(), f.b.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "diff", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

void BM_Diff(benchmark::State& state) {
  const Case c = static_cast<Case>(state.range(0));
  Files files(c);
  if (!files.ok) {
    state.SkipWithError("cannot write the files");
    return;
  }
  if (!DiffOurs(files) || !DiffReference(files)) {
    state.SkipWithError("a diff failed");
    return;
  }
  const std::string ours = ReadFile(files.ours);
  auto back = files::testing::ApplyUnified(files.textA, ours);
  if (!back || *back != files.textB) {
    state.SkipWithError("our diff does not turn the first file into the second");
    return;
  }
  const int64_t referenceSize = static_cast<int64_t>(ReadFile(files.reference).size());
  if (referenceSize == 0) {
    state.SkipWithError("the system's diff wrote nothing");
    return;
  }
  const bench::Times t = bench::Compare(
      state, [&] { DiffOurs(files); }, [&] { DiffReference(files); });
  state.SetLabel(kCaseNames[c]);
  state.counters["ours_out_MB"] = static_cast<double>(ours.size()) / (1 << 20);
  state.counters["reference_out_MB"] = static_cast<double>(referenceSize) / (1 << 20);
  state.counters["input_MBps"] = bench::MBps(static_cast<double>(g_bytes) * 2, t.ours_ns);
}
BENCHMARK(BM_Diff)
    ->Arg(kScatteredEdits)
    ->Arg(kMovedBlock)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// --- Output buffer

// Minor page faults of the process so far.
double PageFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Pairs of small text files (20 to 80 lines, one to three of them edited) for the many-diffs case.
struct SmallPairs {
  std::string dir;
  std::vector<std::string> a, b, textA, textB;
  bool ok = false;

  SmallPairs() {
    dir = TempDir() + "-small";
    if (mkdir(dir.c_str(), 0700) != 0) return;
    ok = true;
    for (int64_t i = 0; i < g_smallPairs && ok; ++i) {
      std::vector<std::string> lines(20 + Next() % 61);
      for (std::string& l : lines) l = Line();
      std::string ta, tb;
      for (const std::string& l : lines) ta += l;
      for (uint64_t k = 1 + Next() % 3; k > 0; --k) lines[Next() % lines.size()] = Line();
      for (const std::string& l : lines) tb += l;
      a.push_back(dir + "/a" + std::to_string(i));
      b.push_back(dir + "/b" + std::to_string(i));
      textA.push_back(ta);
      textB.push_back(tb);
      ok = WriteFile(a.back(), ta) && WriteFile(b.back(), tb);
    }
  }
  ~SmallPairs() {
    for (size_t i = 0; i < a.size(); ++i) {
      std::remove(a[i].c_str());
      std::remove(b[i].c_str());
    }
    rmdir(dir.c_str());
  }
};

// Each side's output of every pair: equal on both sides and a diff that turns the first file into
// the second. The reason when not, else empty.
std::string CheckOutputs(const std::vector<std::string>& a, const std::vector<std::string>& b,
                         const std::vector<std::string>& textA,
                         const std::vector<std::string>& textB, const std::string& out,
                         int64_t* outputBytes) {
  *outputBytes = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!RunFileDiff(a[i], b[i], out, true)) return "the diff into a fixed buffer failed";
    const std::string reference = ReadFile(out);
    if (!RunFileDiff(a[i], b[i], out, false)) return "the diff failed";
    const std::string ours = ReadFile(out);
    std::remove(out.c_str());
    if (ours != reference) return "the outputs differ for pair " + std::to_string(i);
    auto back = files::testing::ApplyUnified(textA[i], ours);
    if (!back || *back != textB[i]) return "the diff does not turn the first file into the second";
    *outputBytes += static_cast<int64_t>(ours.size());
  }
  return std::string();
}

enum OutputCase { kManySmall, kLargeOutput };

void BM_OutputBuffer(benchmark::State& state) {
  const OutputCase c = static_cast<OutputCase>(state.range(0));
  std::unique_ptr<SmallPairs> small;
  std::unique_ptr<Files> large;
  std::vector<std::string> a, b, textA, textB;
  std::string out;
  int64_t runs = 1;
  if (c == kManySmall) {
    small = std::make_unique<SmallPairs>();
    if (!small->ok) {
      state.SkipWithError("cannot write the files");
      return;
    }
    a = small->a, b = small->b, textA = small->textA, textB = small->textB;
    out = small->dir + "/out";
    runs = g_smallDiffs;
  } else {
    large = std::make_unique<Files>(kDenseEdits, g_denseBytes);
    if (!large->ok) {
      state.SkipWithError("cannot write the files");
      return;
    }
    a = {large->a}, b = {large->b}, textA = {large->textA}, textB = {large->textB};
    out = large->ours;
  }
  int64_t outputBytes = 0;
  const std::string fault = CheckOutputs(a, b, textA, textB, out, &outputBytes);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  // Each run writes a new file and removes it, as a resolve's diff into a temporary file does.
  // Wall seconds; the process's processor seconds (system time included) into *cpu, which a
  // machine shared with other work disturbs less, and its page faults are added to *faults.
  auto side = [&](bool fixedBuffer, double* cpu, double* faults) {
    const double faults0 = PageFaults();
    const double cpu0 = ProcessSeconds();
    const auto t0 = bench::Clock::now();
    for (int64_t i = 0; i < runs; ++i) {
      const size_t pair = static_cast<size_t>(i) % a.size();
      if (!RunFileDiff(a[pair], b[pair], out, fixedBuffer)) return -1.0;
      std::remove(out.c_str());
    }
    const double wall = bench::Seconds(t0, bench::Clock::now());
    *cpu = ProcessSeconds() - cpu0;
    *faults += PageFaults() - faults0;
    return wall;
  };
  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  std::vector<double> ours, reference, ratio, ratioCpu;
  double oursFaults = 0, referenceFaults = 0;
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds; ++round) {
      // Sides take turns at going first, so neither always finds the caches warmed by the other.
      double o, r, oCpu = 0, rCpu = 0;
      if (round % 2 == 0) {
        o = side(false, &oCpu, &oursFaults), r = side(true, &rCpu, &referenceFaults);
      } else {
        r = side(true, &rCpu, &referenceFaults), o = side(false, &oCpu, &oursFaults);
      }
      if (o < 0 || r < 0) {
        state.SkipWithError("a diff failed");
        return;
      }
      ours.push_back(o);
      reference.push_back(r);
      ratio.push_back(bench::Ratio(o, r));
      ratioCpu.push_back(bench::Ratio(oCpu, rCpu));
    }
  }
  getloadavg(loadAfter, 3);
  state.SetLabel(c == kManySmall ? std::to_string(runs) + " small diffs" : kCaseNames[kDenseEdits]);
  state.counters["ratio"] = bench::Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["ratio_cpu"] = bench::Median(ratioCpu);
  state.counters["ours_ns"] = bench::Median(ours) * 1e9 / static_cast<double>(runs);
  state.counters["reference_ns"] = bench::Median(reference) * 1e9 / static_cast<double>(runs);
  const double diffs = static_cast<double>(runs) * static_cast<double>(ratio.size());
  state.counters["ours_faults_per_diff"] = oursFaults / diffs;
  state.counters["reference_faults_per_diff"] = referenceFaults / diffs;
  state.counters["out_bytes_per_diff"] =
      static_cast<double>(outputBytes) / static_cast<double>(a.size());
  state.counters["load1_before"] = loadBefore[0];
  state.counters["load1_after"] = loadAfter[0];
}
BENCHMARK(BM_OutputBuffer)
    ->Arg(kManySmall)
    ->Arg(kLargeOutput)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv,
                              {{"--bytes", &g_bytes, 1 << 20},
                               {"--block", &g_block},
                               {"--small_diffs", &g_smallDiffs},
                               {"--small_pairs", &g_smallPairs},
                               {"--dense_bytes", &g_denseBytes, 1 << 10},
                               {"--rounds", &g_rounds}});
}
