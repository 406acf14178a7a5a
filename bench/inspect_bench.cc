// Workspace inspection through ClientApi::Run of commands the test server's "inspect-bench"
// scenario serves: the best-match search against candidate files (serial beside `diff -r
// --minimal`, threaded beside serial); and, served by a peer of the benchmark's own so that no
// server's decoding of 10,000 replies is timed, reconcile-add of a tree of new files beside `find |
// xargs md5sum`, and reconcile-edit of every file of that tree beside `git status`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer_util.h"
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
// The calling thread's processor time and time spent runnable but waiting for a processor
// (/proc/thread-self/schedstat), in nanoseconds; zeros where the system does not keep them.
struct SchedStat {
  int64_t runNs = 0;
  int64_t queuedNs = 0;
};
SchedStat ThreadSchedStat() {
  SchedStat s;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    long long run = 0, queued = 0;
    if (std::fscanf(f, "%lld %lld", &run, &queued) == 2) {
      s.runNs = run;
      s.queuedNs = queued;
    }
    std::fclose(f);
  }
  return s;
}

// The client thread's time asleep during the command (neither running nor waiting for a
// processor), summed over the iterations: the waits of its own, which a loaded machine's
// preemptions do not inflate.
int64_t g_oursBlockedNs = 0;

void ReportCpu(benchmark::State& state, int64_t ours, int64_t reference) {
  state.counters["ours_blocked_ms"] =
      static_cast<double>(g_oursBlockedNs) / static_cast<double>(state.iterations()) / 1e6;
  g_oursBlockedNs = 0;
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
  // The tree's files and their MD5s, in creation order.
  std::vector<std::pair<std::string, std::string>> files;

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

  // g_files new files in directories of 100, 50 ignore rules that match none of them, and a git
  // repository of the tree.
  void MakeTree() {
    tree = work + "/tree";
    mkdir(tree.c_str(), 0755);
    std::string rules;
    for (int r = 0; r < 50; ++r) rules += "*.ignored" + std::to_string(r) + "\n";
    WriteFile(tree + "/.z7ignore", rules, 1600000000);
    for (int i = 0; i < g_files; ++i) {
      const std::string dir = tree + "/d" + std::to_string(i / 100);
      mkdir(dir.c_str(), 0755);
      const std::string path = dir + "/f" + std::to_string(i) + ".txt";
      std::string text;
      for (int k = 0; k < 20 + i % 40; ++k) text += "text of file " + std::to_string(i) + "\n";
      WriteFile(path, text, 1600000000);
      files.emplace_back(path, Md5(text));
    }
    // With thousands of loose objects the commit would start git's automatic collection in the
    // background, which then competed with the timed rows and with the removal of the tree.
    std::system(("cd " + tree +
                 " && git init -q . && git config gc.auto 0 && git config maintenance.auto false"
                 " && git add -A && git -c user.email=b@b -c user.name=b commit "
                 "-qm t && git status --porcelain -uall >/dev/null")
                    .c_str());
  }

  net::testing::TestServerProcess server_;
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

// --- Reconcile, against the benchmark's own peer

// Runs "user-<command>" on a fresh connection to a peer serving requests: the wall and processor
// time of the command alone (the peer's threads left out), or a fault.
template <typename OnReply>
void RunAgainstPeer(const char* command, const std::string& requests, OnReply onReply,
                    int64_t* wallNs, int64_t* cpuNs, std::string* fault) {
  std::string port;
  const int listener = bench::ListenLoopback(&port, 1);
  if (listener < 0) {
    *fault = "no listener";
    return;
  }
  int64_t peerCpu = 0;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) peerCpu = bench::ServeRequests(fd, command, requests, onReply).cpuNs;
  });
  ClientApi api;
  api.SetPort(port.c_str());
  api.SetCharset("none");
  Error e;
  api.Init(&e);
  LinesUser user;
  const int64_t c0 = CpuNs(RUSAGE_SELF);
  const SchedStat s0 = ThreadSchedStat();
  const auto t0 = bench::Clock::now();
  if (!e.Test()) api.Run(command, &user);
  *wallNs = bench::Nanos(t0, bench::Clock::now());
  const SchedStat s1 = ThreadSchedStat();
  if (s1.runNs > 0)
    g_oursBlockedNs += *wallNs - (s1.runNs - s0.runNs) - (s1.queuedNs - s0.queuedNs);
  Error closing;
  api.Final(&closing);
  peer.join();
  close(listener);
  *cpuNs = CpuNs(RUSAGE_SELF) - c0 - peerCpu;
  if (e.Test()) *fault = "connect failed: " + e.FmtText().ToString();
  if (fault->empty() && !user.lines.empty()) *fault = "client said: " + user.lines.front();
}

// Runs one reconcile row: ours against the peer, then the reference command, for each iteration.
template <typename Once>
void ReconcileRow(benchmark::State& state, const std::string& referenceCommand, Once once) {
  Fixture& f = Fixture::Get();
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  int64_t ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
  for (auto _ : state) {
    int64_t wall = 0, cpu = 0;
    std::string fault;
    once(f, &wall, &cpu, &fault);
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      return;
    }
    ours += wall;
    oursCpu += cpu;
    const int64_t r0 = CpuNs(RUSAGE_CHILDREN);
    const int64_t ns = Timed(referenceCommand);
    if (ns < 0) {
      state.SkipWithError(("failed: " + referenceCommand).c_str());
      return;
    }
    reference += ns;
    referenceCpu += CpuNs(RUSAGE_CHILDREN) - r0;
  }
  bench::ReportRatio(state, static_cast<double>(ours), static_cast<double>(reference));
  ReportCpu(state, oursCpu, referenceCpu);
}

// Reconcile-add of the tree (traversed, digests and sizes, its ".git" left out): every file must
// come back once with its own digest, the ignore file among them, in batches of 1000 up to a last
// smaller one.
void AddOnce(const Fixture& f, int64_t* wall, int64_t* cpu, std::string* fault) {
  const std::string request = bench::Frame(bench::Body({{"dir", f.tree},
                                                        {"confirm", "dm-ReconcileAdd"},
                                                        {"mapTable0", f.tree + "/..."},
                                                        {"mapTable1", "-" + f.tree + "/.git/..."},
                                                        {"traverse", ""},
                                                        {"sendDigest", ""},
                                                        {"sendFileSize", ""},
                                                        {"func", "client-ReconcileAdd"}}));
  std::vector<std::pair<std::string, std::string>> got;
  auto onReply = [&](const bench::MessageReader& r) {
    if (r.Value("func") != "dm-ReconcileAdd") {
      if (fault->empty()) *fault = "unexpected reply " + r.Value("func");
      return true;
    }
    // "file<j>" and "digest<j>" by index, in one pass over the reply's variables.
    std::vector<std::pair<std::string, std::string>> batch;
    const auto index = [](const std::string& name, size_t prefix) -> long {
      if (name.size() <= prefix || name.size() > prefix + 6) return -1;
      long j = 0;
      for (size_t i = prefix; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        j = j * 10 + (name[i] - '0');
      }
      return j;
    };
    r.ForEachVar([&](const std::string& name, std::string_view value) {
      const bool isFile = name.rfind("file", 0) == 0;
      const bool isDigest = !isFile && name.rfind("digest", 0) == 0;
      if (!isFile && !isDigest) return;
      const long j = index(name, isFile ? 4 : 6);
      if (j < 0) return;
      if (batch.size() <= static_cast<size_t>(j)) batch.resize(static_cast<size_t>(j) + 1);
      // The first value of a name counts, as a lookup by name would find it.
      std::string& slot = isFile ? batch[j].first : batch[j].second;
      if (slot.empty()) slot.assign(value);
    });
    size_t j = 0;
    for (; j < batch.size() && !batch[j].first.empty(); ++j) got.push_back(std::move(batch[j]));
    return j < 1000;
  };
  RunAgainstPeer("add", request, onReply, wall, cpu, fault);
  if (!fault->empty()) return;
  std::vector<std::pair<std::string, std::string>> want = f.files;
  want.emplace_back(f.tree + "/.z7ignore", "");
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (got.size() != want.size()) {
    *fault =
        "add found " + std::to_string(got.size()) + " files, not " + std::to_string(want.size());
    return;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const bool digestOk = want[i].second.empty() || got[i].second == want[i].second;
    if (got[i].first != want[i].first || !digestOk) {
      *fault = "add answered " + got[i].first + " " + got[i].second + " for " + want[i].first;
      return;
    }
  }
}

void BM_ReconcileAdd(benchmark::State& state) {
  const std::string tree = Fixture::Get().tree;
  ReconcileRow(state,
               "find " + tree +
                   " -path '*/.git' -prune -o -type f -print0 | xargs -0 md5sum "
                   ">/dev/null",
               AddOnce);
}
BENCHMARK(BM_ReconcileAdd)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reconcile-edit of every file of the tree, unchanged with matching times: every status "same".
void EditOnce(const Fixture& f, int64_t* wall, int64_t* cpu, std::string* fault) {
  std::string requests;
  for (const auto& [path, digest] : f.files)
    requests += bench::Frame(bench::Body({{"path", path},
                                          {"digest", digest},
                                          {"time", "1600000000"},
                                          {"confirm", "dm-Edit"},
                                          {"func", "client-ReconcileEdit"}}));
  size_t replies = 0, same = 0;
  auto onReply = [&](const bench::MessageReader& r) {
    if (r.Value("func") != "dm-Edit") {
      if (fault->empty()) *fault = "unexpected reply " + r.Value("func");
      return true;
    }
    ++replies;
    if (r.Value("status") == "same") ++same;
    return replies == f.files.size();
  };
  RunAgainstPeer("edit", requests, onReply, wall, cpu, fault);
  if (fault->empty() && same != f.files.size())
    *fault = "edit answered " + std::to_string(same) + " of " + std::to_string(f.files.size()) +
             " files same";
}

void BM_ReconcileEdit(benchmark::State& state) {
  ReconcileRow(state, "cd " + Fixture::Get().tree + " && git status --porcelain -uall >/dev/null",
               EditOnce);
}
BENCHMARK(BM_ReconcileEdit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  return bench::RunBenchmarks(
      argc, argv, {{"--candidates", &g_candidates}, {"--lines", &g_lines}, {"--files", &g_files}});
}
