// The built-in diff (FileDiff, unified style, through FileSys) of two 50 MB text files, beside the
// system's `diff -u` of the same files writing to a file, in the same run. Two cases: 1% of the
// lines edited at scattered places (goal ratio >= 2), and a 5 MB block of lines moved 25 MB further
// on (goal ratio >= 10). Outputs differ in how they split changes, so each side is checked on its
// own: our output, applied to the first file, must give the second, and the system's must be a
// non-empty diff. The files are written once and are in the page cache when measured.
//
// Flags (removed before Google Benchmark reads the rest): --bytes=N, the size of each file (default
// 50M); --block=N, the size of the moved block (default 5M).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

enum Case { kScatteredEdits, kMovedBlock };
const char* const kCaseNames[] = {"1% lines edited", "block moved"};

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

  explicit Files(Case c) {
    dir = TempDir() + "-" + std::to_string(c);
    a = dir + "/a";
    b = dir + "/b";
    ours = dir + "/ours.diff";
    reference = dir + "/reference.diff";
    if (mkdir(dir.c_str(), 0700) != 0) return;
    std::vector<std::string> lines;
    for (int64_t size = 0; size < g_bytes;) {
      lines.push_back(Line());
      size += static_cast<int64_t>(lines.back().size());
    }
    for (const std::string& l : lines) textA += l;
    if (c == kScatteredEdits) {
      for (std::string& l : lines) {
        if (Next() % 100 == 0) l = Line();
      }
      for (const std::string& l : lines) textB += l;
    } else {
      // Lines [from, to) hold the block; it goes back in at `at`, 25 MB further on.
      size_t from = 0, to, at;
      int64_t offset = 0;
      for (; from < lines.size() && offset < g_bytes / 5; ++from) offset += lines[from].size();
      to = from;
      for (int64_t n = 0; to < lines.size() && n < g_block; ++to) n += lines[to].size();
      at = to;
      for (int64_t n = 0; at < lines.size() && n < g_bytes / 2; ++at) n += lines[at].size();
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

// Ours: the built-in diff through binary FileSys objects into a file.
bool DiffOurs(const Files& f) {
  std::unique_ptr<FileSys> fa(FileSys::MakeForType(TYPE_BINARY));
  std::unique_ptr<FileSys> fb(FileSys::MakeForType(TYPE_BINARY));
  fa->SetPath(StrPtr(f.a.c_str()));
  fb->SetPath(StrPtr(f.b.c_str()));
  DiffFlags flags("u");
  Error e;
  FileDiff diff;
  diff.SetInputs(fa.get(), fb.get(), flags, &e);
  diff.SetOutputPath(f.ours.c_str(), &e);
  if (e.Test()) return false;
  diff.WriteDiff(flags);
  diff.CloseOutput(&e);
  return !e.Test();
}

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
  auto back = diff_apply::ApplyUnified(files.textA, ours);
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

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes, 1 << 20}, {"--block", &g_block}});
}
