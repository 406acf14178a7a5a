// The cost of extension hooks per command: 10,000 ClientApi::Run calls (--commands=N) answered at
// once by client_bench's peer (`client_bench --serve`, started beside this program), with one Lua
// extension whose "preCommand" and "postCommand" answer PASS, against the same calls with
// extensions off. The two sides alternate in rounds of 1,000 calls on two connections, so drift in
// the machine's load falls on both; ratio is the median call with extensions off over the median
// with them on, and us_added_per_command the difference of the medians in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/api/clientapi.h"
#include "client/api/clientscript.h"
#include "client/client.h"
#include "client/user/clientusernull.h"
#include "script/clientscriptlua.h"
#include "support/error.h"

namespace {

int64_t commands = 10000;
std::string programDir;

constexpr char kScript[] = R"(
function preCommand() return Tavro.Core.Client.Action.PASS end
function postCommand() return Tavro.Core.Client.Action.PASS end
)";

// One peer process serving one connection; its port, and at the end how many commands it answered.
class Peer {
 public:
  bool Start(std::string* fault) {
    const std::string command = programDir + "/client_bench --serve";
    pipe_ = popen(command.c_str(), "r");
    char line[64];
    if (!pipe_ || !std::fgets(line, sizeof line, pipe_)) {
      *fault = "client_bench --serve did not start (build client_bench beside this program)";
      return false;
    }
    port_ = std::atoi(line);
    return port_ > 0;
  }
  // After the client closed: the count the peer printed.
  long long Answered() {
    char line[64];
    long long n = -1;
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) std::sscanf(line, "answered %lld", &n);
    return n;
  }
  ~Peer() {
    if (pipe_) pclose(pipe_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

struct Side {
  Peer peer;
  std::unique_ptr<ClientApi> api;
  std::vector<int64_t> ns;
};

bool Connect(Side* side, bool extensions, const std::string& dir, std::string* fault) {
  if (!side->peer.Start(fault)) return false;
  side->api = std::make_unique<ClientApi>();
  side->api->SetPort(side->peer.Address().c_str());
  side->api->SetCharset("none");
  side->api->SetCwd(dir.c_str());
  Error e;
  if (extensions) side->api->EnableExtensions(&e);
  if (!e.Test()) side->api->Init(&e);
  if (e.Test()) {
    *fault = "connect failed: " + e.FmtText().ToString();
    return false;
  }
  // Measuring hooks that never ran would flatter them.
  ClientScript* scripts = side->api->GetClientObject()->Scripts();
  if (extensions && (!scripts || scripts->LoadedCount() != 1)) {
    *fault = "the extension did not load";
    return false;
  }
  return true;
}

void Round(Side* side, int64_t count) {
  ClientUserNULL user;
  for (int64_t i = 0; i < count; ++i) {
    const auto t0 = bench::Clock::now();
    side->api->Run("ping", &user);
    side->ns.push_back(bench::Nanos(t0, bench::Clock::now()));
  }
}

double Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

void BM_HookedCommands(benchmark::State& state) {
  std::string fault;
  char tmpl[] = "/tmp/hooks-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "";
  if (dir.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::ofstream(dir + "/corp.53.lua") << kScript;
  setenv("Z7EXTENSIONS", "corp", 1);
  InstallClientExtensions();

  Side off, on;
  for (auto _ : state) {
    if (!Connect(&off, false, dir, &fault) || !Connect(&on, true, dir, &fault)) break;
    const int64_t round = std::min<int64_t>(1000, commands);
    for (int64_t done = 0; done < commands; done += round) {
      Round(&off, std::min(round, commands - done));
      Round(&on, std::min(round, commands - done));
    }
    for (Side* side : {&off, &on}) {
      if (side->api->GetErrors() != 0) fault = "commands counted errors";
      Error fe;
      side->api->Final(&fe);
      side->api.reset();
      // The peer answers "discover" too when extensions are on.
      const long long answered = side->peer.Answered();
      if (answered < commands) fault = "the peer answered " + std::to_string(answered);
    }
  }
  unlink((dir + "/corp.53.lua").c_str());
  rmdir(dir.c_str());
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const double offP50 = Median(off.ns), onP50 = Median(on.ns);
  state.counters["ours_p50_ns"] = onP50;
  state.counters["reference_p50_ns"] = offP50;
  state.counters["ratio"] = bench::Ratio(onP50, offP50);
  state.counters["us_added_per_command"] = (onP50 - offP50) / 1000.0;
}
BENCHMARK(BM_HookedCommands)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  programDir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  return bench::RunBenchmarks(argc, argv, {{"--commands", &commands}});
}
