// Workspace inspection through ClientApi::Run of commands the test server's "inspect-bench"
// scenario serves: the best-match search against candidate files (serial beside `diff -r
// --minimal`, threaded beside serial), reconcile-add of a tree of new files beside `find | xargs
// md5sum`, and reconcile-edit of every file of that tree beside `git status`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "files/digest.h"
#include "net/rpc/testing/testserverprocess.h"
#include "support/error.h"

namespace {

int64_t g_candidates = 40;
int64_t g_lines = 2000;
int64_t g_files = 2000;

std::string Md5(const std::string& text) {
  MD5 md5;
  md5.Update(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
  StrBuf out;
  md5.Final(&out);
  return out.ToString();
}

void WriteFile(const std::string& path, const std::string& data, time_t mtime = 0) {
  std::ofstream(path, std::ios::binary) << data;
  if (mtime) {
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
}

// Runs a shell command; its time in nanoseconds, -1 when it failed.
int64_t Timed(const std::string& command) {
  const auto t0 = bench::Clock::now();
  const int rc = std::system(command.c_str());
  const auto t1 = bench::Clock::now();
  // diff exits 1 when the files differ, which they do.
  return rc == 0 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 1) ? bench::Nanos(t0, t1) : -1;
}

// Processor time in nanoseconds, user and system: of this process (all its threads) or of its
// children that were waited for. The test server is a child that is never waited for before the
// end, so the children's time covers the reference commands only.
int64_t CpuNs(int who) {
  struct rusage u;
  getrusage(who, &u);
  const auto ns = [](const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// Beside the wall-time ratio: the processor time of both sides, which shows what the client itself
// costs where the wall time also holds the test server's work on the replies.
void ReportCpu(benchmark::State& state, int64_t ours, int64_t reference) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms"] = static_cast<double>(ours) / n / 1e6;
  state.counters["reference_cpu_ms"] = static_cast<double>(reference) / n / 1e6;
  state.counters["ratio_cpu"] =
      ours > 0 ? static_cast<double>(reference) / static_cast<double>(ours) : 0;
}

class LinesUser : public ClientUser {
 public:
  LinesUser() : ClientUser(0) {}
  void OutputInfo(char, const char* text) override { lines.push_back(text); }
  void HandleError(Error* e) override { lines.push_back("error: " + e->FmtText().ToString()); }
  void Message(Error* e) override { lines.push_back("message: " + e->FmtText().ToString()); }
  std::vector<std::string> lines;
};

// The server, the connection and the data, made once for all the benchmarks.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  std::string fault;
  std::string work, depot, candidates, links, tree;
  int lines = 0;

  std::vector<std::string> Run(const char* command, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    api_.SetArguments(static_cast<int>(argv.size()), argv.data());
    LinesUser user;
    api_.Run(command, &user);
    return user.lines;
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/z7inspectbench-XXXXXX";
    if (!mkdtemp(pattern)) {
      fault = "no work directory";
      return;
    }
    work = pattern;
    MakeMatchData();
    MakeTree();
    setenv("TEMP", work.c_str(), 1);
    setenv("Z7IGNORE", ".z7ignore", 1);
    if (!server_.Start("",
                       {"--scenario", "inspect-bench", "--timeout", "600", "--max-seconds", "0"})) {
      fault = "the test server did not start";
      return;
    }
    const std::string address = "127.0.0.1:" + server_.Port();
    api_.SetPort(address.c_str());
    api_.SetCharset("none");
    Error e;
    api_.Init(&e);
    if (e.Test()) fault = "connect failed: " + e.FmtText().ToString();
  }

  ~Fixture() {
    Error e;
    api_.Final(&e);
    if (!work.empty()) std::system(("rm -rf " + work).c_str());
  }

  // A depot file, candidates of 80% to 120% of its lines (every tenth an edited copy of it, the
  // others sharing scattered stretches), and a directory of links to the depot file named as the
  // candidates, for `diff -r`.
  void MakeMatchData() {
    std::mt19937 rng(7);
    lines = static_cast<int>(g_lines);
    std::vector<std::string> base;
    for (int i = 0; i < lines; ++i)
      base.push_back("line " + std::to_string(i) + " " + std::to_string(rng()) + "\n");
    std::string depotText;
    for (const std::string& l : base) depotText += l;
    depot = work + "/depot.txt";
    WriteFile(depot, depotText);
    const std::string dir = work + "/cands";
    links = work + "/links";
    mkdir(dir.c_str(), 0755);
    mkdir(links.c_str(), 0755);
    candidates = work + "/candidates";
    std::ofstream list(candidates);
    for (int c = 0; c < g_candidates; ++c) {
      const int n =
          lines * 4 / 5 + static_cast<int>(rng() % static_cast<unsigned>(lines * 2 / 5 + 1));
      std::string text;
      for (int i = 0; i < n; ++i) {
        const bool edited = c % 10 == 0 ? rng() % 50 == 0 : rng() % 3 != 0;
        text += i < lines && !edited
                    ? base[static_cast<size_t>(i)]
                    : "own " + std::to_string(c) + " " + std::to_string(rng()) + "\n";
      }
      const std::string name = "c" + std::to_string(c) + ".txt";
      WriteFile(dir + "/" + name, text);
      symlink(depot.c_str(), (links + "/" + name).c_str());
      list << dir << "/" << name << "\n";
    }
  }

  // g_files new files in directories of 100, 50 ignore rules that match none of them, the list of
  // the files with digest and time for reconcile-edit, and a git repository of the tree.
  void MakeTree() {
    tree = work + "/tree";
    mkdir(tree.c_str(), 0755);
    std::string rules;
    for (int r = 0; r < 50; ++r) rules += "*.ignored" + std::to_string(r) + "\n";
    WriteFile(tree + "/.z7ignore", rules, 1600000000);
    std::ofstream list(work + "/edits");
    for (int i = 0; i < g_files; ++i) {
      const std::string dir = tree + "/d" + std::to_string(i / 100);
      mkdir(dir.c_str(), 0755);
      const std::string path = dir + "/f" + std::to_string(i) + ".txt";
      std::string text;
      for (int k = 0; k < 20 + i % 40; ++k) text += "text of file " + std::to_string(i) + "\n";
      WriteFile(path, text, 1600000000);
      list << path << "\t" << Md5(text) << "\t1600000000\n";
    }
    list.close();
    std::system(("cd " + tree +
                 " && git init -q . && git add -A && git -c user.email=b@b -c user.name=b commit "
                 "-qm t && git status --porcelain -uall >/dev/null")
                    .c_str());
  }

  rpctest::TestServerProcess server_;
  ClientApi api_;
};

void Match(benchmark::State& state, int threads) {
  Fixture& f = Fixture::Get();
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  std::string answer;
  int64_t ours = 0, reference = 0;
  for (auto _ : state) {
    // Every command starts with empty caches: each run reads every candidate again.
    const auto t0 = bench::Clock::now();
    std::vector<std::string> out = f.Run("match", {f.depot, f.candidates, std::to_string(threads)});
    const auto t1 = bench::Clock::now();
    ours += bench::Nanos(t0, t1);
    if (out.size() != 1 || out[0].find("toFile=") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + (out.empty() ? "" : out.back())).c_str());
      return;
    }
    answer = out[0];
    if (threads > 1) {
      const auto t2 = bench::Clock::now();
      f.Run("match", {f.depot, f.candidates, "0"});
      reference += bench::Nanos(t2, bench::Clock::now());
    } else {
      const int64_t ns = Timed("diff -r --minimal " + f.links + " " + f.work + "/cands >/dev/null");
      if (ns < 0) {
        state.SkipWithError("diff failed");
        return;
      }
      reference += ns;
    }
  }
  bench::ReportRatio(state, static_cast<double>(ours), static_cast<double>(reference));
  state.counters["threads"] = threads;
  state.SetLabel(answer.substr(0, 80));
}

void BM_MatchSerial(benchmark::State& state) { Match(state, 1); }
BENCHMARK(BM_MatchSerial)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MatchThreaded(benchmark::State& state) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  Match(state, cores > 32 ? 32 : cores < 2 ? 2 : cores);
  state.counters["goal"] = 0.6 * (cores < 32 ? cores : 32);
}
BENCHMARK(BM_MatchThreaded)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileAdd(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  const std::string want = "files=" + std::to_string(g_files + 1);  // the ignore file too
  int64_t ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
  for (auto _ : state) {
    const int64_t c0 = CpuNs(RUSAGE_SELF);
    const auto t0 = bench::Clock::now();
    std::vector<std::string> out = f.Run("add", {f.tree});
    ours += bench::Nanos(t0, bench::Clock::now());
    oursCpu += CpuNs(RUSAGE_SELF) - c0;
    const int64_t r0 = CpuNs(RUSAGE_CHILDREN);
    if (out.size() != 1 || out[0] != want) {
      state.SkipWithError(("unexpected answer: " + (out.empty() ? "" : out.back())).c_str());
      return;
    }
    const int64_t ns =
        Timed("find " + f.tree +
              " -path '*/.git' -prune -o -type f -print0 | xargs -0 md5sum >/dev/null");
    if (ns < 0) {
      state.SkipWithError("find | md5sum failed");
      return;
    }
    reference += ns;
    referenceCpu += CpuNs(RUSAGE_CHILDREN) - r0;
  }
  bench::ReportRatio(state, static_cast<double>(ours), static_cast<double>(reference));
  ReportCpu(state, oursCpu, referenceCpu);
}
BENCHMARK(BM_ReconcileAdd)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileEdit(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  const std::string want = "same=" + std::to_string(g_files);
  int64_t ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Run("prepare-edit", {f.work + "/edits"});
    state.ResumeTiming();
    const int64_t c0 = CpuNs(RUSAGE_SELF);
    const auto t0 = bench::Clock::now();
    std::vector<std::string> out = f.Run("edit", {});
    ours += bench::Nanos(t0, bench::Clock::now());
    oursCpu += CpuNs(RUSAGE_SELF) - c0;
    const int64_t r0 = CpuNs(RUSAGE_CHILDREN);
    if (out.size() != 1 || out[0] != want) {
      state.SkipWithError(("unexpected answer: " + (out.empty() ? "" : out.back())).c_str());
      return;
    }
    const int64_t ns = Timed("cd " + f.tree + " && git status --porcelain -uall >/dev/null");
    if (ns < 0) {
      state.SkipWithError("git status failed");
      return;
    }
    reference += ns;
    referenceCpu += CpuNs(RUSAGE_CHILDREN) - r0;
  }
  bench::ReportRatio(state, static_cast<double>(ours), static_cast<double>(reference));
  ReportCpu(state, oursCpu, referenceCpu);
}
BENCHMARK(BM_ReconcileEdit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  return bench::RunBenchmarks(
      argc, argv, {{"--candidates", &g_candidates}, {"--lines", &g_lines}, {"--files", &g_files}});
}
