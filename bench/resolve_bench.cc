// Resolving files as the server drives it, through ClientApi::Run of a command whose messages the
// test server replays from frames built in advance (testserver/merges.py, "resolve-bench"): 1,000
// three-way merges of small files (--files) closed with "mergeAuto" "safe", each an open, three
// pieces of merged text and a close whose reply the server counts only after it sent everything.
// The reference, in the same round: the same 1,000 files with the same resulting text written
// through "client-OpenFile", "client-WriteFile" and "client-CloseFile". Both start from the same
// workspace files, so both replace existing files. Every round checks each file's content against
// the server's text and that no temporary file is left; the row reports the median ratio of
// --rounds rounds (default 5) with the smallest and largest, and the load average.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "net/rpc/testing/testserverprocess.h"
#include "support/error.h"

namespace {

int64_t g_files = 1000;
int64_t g_rounds = 5;

// What the server's bench_pieces give: the workspace file before (yours) and after (theirs).
std::string Head(int64_t i) {
  std::string out;
  char line[128];
  for (int n = 0; n < 20; ++n) {
    std::snprintf(line, sizeof line, "line %d of file %lld, the same on every side\n", n,
                  static_cast<long long>(i));
    out += line;
  }
  return out;
}

std::string Tail(int64_t i) {
  std::string out;
  char line[128];
  for (int n = 0; n < 20; ++n) {
    std::snprintf(line, sizeof line, "closing line %d of file %lld\n", n,
                  static_cast<long long>(i));
    out += line;
  }
  return out;
}

std::string Yours(int64_t i) { return Head(i) + Tail(i); }

std::string Theirs(int64_t i) {
  return Head(i) + "their change to file " + std::to_string(i) + "\n" + Tail(i);
}

std::string FileName(const std::string& root, int64_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%05lld", static_cast<long long>(i));
  return root + name;
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
      64, FTW_DEPTH | FTW_PHYS);
}

class BenchUser : public ClientUser {
 public:
  BenchUser() : ClientUser(0) {}
  void HandleError(Error* e) override { errors.push_back(e->FmtText().ToString()); }
  // The automatic choice reports its chunk counts as information: only worse counts.
  void Message(Error* e) override {
    if (e->Test()) errors.push_back(e->FmtText().ToString());
  }
  void OutputInfo(char, const char* text) override { info.emplace_back(text); }
  std::vector<std::string> info;
  std::vector<std::string> errors;
};

// The server, one connection, and the workspaces of both sides.
class Bench {
 public:
  std::string fault;
  std::string work;

  Bench() {
    char dir[] = "/tmp/resolve_bench.XXXXXX";
    if (!mkdtemp(dir)) {
      fault = "no temporary directory";
      return;
    }
    work = dir;
    if (!server_.Start("", {"--scenario", "merges", "--timeout", "300", "--max-seconds", "0"})) {
      fault = "the test server did not start";
      return;
    }
    const std::string address = "127.0.0.1:" + server_.Port();
    api_.SetPort(address.c_str());
    api_.SetCharset("none");
    api_.SetCwd(work.c_str());
    Error e;
    api_.Init(&e);
    if (e.Test()) {
      fault = "connect failed: " + e.FmtText().ToString();
      return;
    }
    started_ = true;
    const std::string n = std::to_string(g_files);
    Run({"prepare", "merges", work + "/merges", n});
    Run({"prepare", "files", work + "/files", n});
  }

  ~Bench() {
    if (started_) {
      Error e;
      api_.Final(&e);
    }
    server_.Stop();
    if (!work.empty()) RemoveTree(work);
  }

  std::vector<std::string> Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    api_.SetArguments(static_cast<int>(argv.size()), argv.data());
    user_.info.clear();
    user_.errors.clear();
    api_.Run("resolve-bench", &user_);
    if (!user_.errors.empty() && fault.empty()) fault = args[0] + ": " + user_.errors.front();
    if (api_.ConnectionDropped() && fault.empty()) fault = args[0] + ": the connection dropped";
    return user_.info;
  }

  // A fresh workspace of yours files below work/name.
  void Lay(const std::string& name) {
    const std::string root = work + "/" + name;
    RemoveTree(root);
    mkdir(root.c_str(), 0755);
    for (int64_t i = 0; i < g_files; ++i) {
      std::ofstream out(FileName(root, i), std::ios::binary);
      out << Yours(i);
    }
  }

  // Every file holds theirs, and no temporary file is left.
  void Check(const std::string& name) {
    const std::string root = work + "/" + name;
    for (int64_t i = 0; i < g_files && fault.empty(); ++i) {
      std::ifstream in(FileName(root, i), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != Theirs(i)) fault = name + ": " + FileName(root, i) + " holds the wrong text";
    }
    DIR* d = opendir(root.c_str());
    int64_t entries = 0;
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') ++entries;
    if (d) closedir(d);
    if (fault.empty() && entries != g_files) fault = name + ": temporary files are left";
  }

 private:
  net::testing::TestServerProcess server_;
  ClientApi api_;
  BenchUser user_;
  bool started_ = false;
};

double Load1() {
  double l = 0;
  return getloadavg(&l, 1) == 1 ? l : -1;
}

void BM_ResolveSafe(benchmark::State& state) {
  static Bench bench;
  if (!bench.fault.empty()) {
    state.SkipWithError(bench.fault.c_str());
    return;
  }
  std::vector<double> ours, reference, ratios;
  const double loadBefore = Load1();
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds && bench.fault.empty(); ++round) {
      // The two sides take turns at going first.
      for (int side = 0; side < 2; ++side) {
        const bool merges = (side + round) % 2 == 0;
        const char* name = merges ? "merges" : "files";
        bench.Lay(name);
        const auto t0 = bench::Clock::now();
        const std::vector<std::string> out = bench.Run({"send", name});
        const auto t1 = bench::Clock::now();
        (merges ? ours : reference).push_back(static_cast<double>(bench::Nanos(t0, t1)));
        const std::string want =
            "replies " + std::to_string(g_files) + " confirmed " + std::to_string(g_files);
        if (merges && (out.size() != 1 || out[0] != want) && bench.fault.empty())
          bench.fault = "the server saw: " + (out.empty() ? std::string("nothing") : out[0]);
        bench.Check(name);
      }
      ratios.push_back(bench::Ratio(ours.back(), reference.back()));
    }
  }
  if (!bench.fault.empty()) {
    state.SkipWithError(bench.fault.c_str());
    return;
  }
  const double files = static_cast<double>(g_files);
  state.counters["ratio"] = bench::Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ours_ns"] = bench::Median(ours);
  state.counters["reference_ns"] = bench::Median(reference);
  state.counters["ours_us_per_file"] = bench::Median(ours) / files / 1000;
  state.counters["reference_us_per_file"] = bench::Median(reference) / files / 1000;
  state.counters["load1_before"] = loadBefore;
  state.counters["load1_after"] = Load1();
}
BENCHMARK(BM_ResolveSafe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  return bench::RunBenchmarks(argc, argv, {{"--files", &g_files}, {"--rounds", &g_rounds}});
}
