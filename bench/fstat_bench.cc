// Tagged output: 1,000,000 "client-FstatInfo" records of 12 variables (`--records=N`) received from
// the scripted test server in its replay mode (frames built once, sent in large writes) and handed
// to a ClientUser whose OutputStat does nothing, against json.loads of the same records written as
// JSON, timed by python3 in the same run. ratio = json.loads' time per record over ours.
//
// ours_cpu_ns_per_record is our thread's CPU time per record, and ratio_cpu the ratio on it.
// server_drain_ns is the time a plain socket loop takes to read the same stream from the same
// server without looking inside the frames: the share of our time that is the server's, not the
// client's. load1 is the load average at the end. Before timing, the record our user received (less
// "func") must equal what json.loads gave.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "net/rpc/testing/testserverprocess.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

int64_t records = 1000000;
constexpr int kVars = 12;
constexpr int kIterations = 3;

// Counts the records; keeps the variables of the first one as "name=value" lines.
class CountingUser : public ClientUser {
 public:
  void OutputStat(StrDict* record) override {
    if (count++ == 0) {
      StrPtr name, value;
      for (int i = 0; record->EntryAt(i, &name, &value); ++i)
        if (name != "func") first += name.ToString() + "=" + value.ToString() + "\n";
    }
  }
  void HandleError(Error* e) override { errors += e->FmtText().ToString(); }
  int64_t count = 0;
  std::string first;
  std::string errors;
};

// Single-quoted for the shell; the texts quoted here hold no single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs python3 in the source tree with the program; its standard output.
std::string RunPython(const std::string& program) {
  std::string command = "cd " + Quote(platform::testing::SourceDir()) + " && " +
                        Quote(platform::testing::Python()) + " -c " + Quote(program);
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// json.loads of `count` records as JSON texts: the total nanoseconds on the first line, then the
// first record parsed, as "name=value" lines.
bool JsonReference(int64_t count, int64_t* ns, std::string* first) {
  std::string program =
      "import json, time\n"
      "from testserver.dialogue import fstat_record\n"
      "texts = [json.dumps(dict(fstat_record(" +
      std::to_string(kVars) + "))) for _ in range(" + std::to_string(count) +
      ")]\n"
      "loads = json.loads\n"
      "t0 = time.perf_counter_ns()\n"
      "for t in texts:\n"
      "    r = loads(t)\n"
      "t1 = time.perf_counter_ns()\n"
      "print(t1 - t0)\n"
      "for k, v in loads(texts[0]).items():\n"
      "    print(\"%s=%s\" % (k, v))\n";
  std::string out = RunPython(program);
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return false;
  *ns = std::stoll(out.substr(0, nl));
  *first = out.substr(nl + 1);
  return *ns > 0;
}

// CPU time of the calling thread.
int64_t ThreadCpuNs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::string Frame(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string body;
  for (const auto& [name, value] : vars) {
    body += name;
    body.push_back('\0');
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    body += value;
    body.push_back('\0');
  }
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out[0] = static_cast<char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
  return out + body;
}

// Reads the server's answer to "user-fstats" with a plain loop that only walks the frame headers;
// the nanoseconds from sending the command to the last of count + 2 frames ("protocol", the
// records, "release"), or -1.
int64_t Drain(const std::string& port, int64_t count) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const auto t0 = bench::Clock::now();
  SendAll(fd, Frame({{"func", "protocol"}}) + Frame({{"count", std::to_string(count)},
                                                     {"vars", std::to_string(kVars)},
                                                     {"func", "user-fstats"}}));
  std::vector<char> buf(1 << 20);
  int64_t frames = 0;
  uint64_t skip = 0;  // body bytes of the current frame still to pass
  char header[5];
  int have = 0;
  while (frames < count + 2) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    size_t at = 0;
    while (at < static_cast<size_t>(r)) {
      if (skip > 0) {
        size_t take = std::min<uint64_t>(skip, static_cast<size_t>(r) - at);
        skip -= take;
        at += take;
        if (skip == 0) ++frames;
        continue;
      }
      header[have++] = buf[at++];
      if (have == 5) {
        have = 0;
        skip = static_cast<uint32_t>(static_cast<unsigned char>(header[1])) |
               static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(header[4])) << 24;
        if (skip == 0) ++frames;
      }
    }
  }
  const auto t1 = bench::Clock::now();
  SendAll(fd, Frame({{"func", "release2"}}));
  close(fd);
  return frames == count + 2 ? bench::Nanos(t0, t1) : -1;
}

void BM_FstatRecords(benchmark::State& state) {
  net::testing::TestServerProcess server;
  // One session for the client and one for each plain read: the server ends by itself once they
  // have, so stopping it never depends on a signal reaching it.
  if (!server.Start("/dev/null", {"--scenario", "dialogue", "--timeout", "60", "--sessions",
                                  std::to_string(kIterations + 1), "--max-seconds", "1200"})) {
    state.SkipWithError("the test server did not start");
    return;
  }
  ClientApi api;
  api.SetPort(("127.0.0.1:" + server.Port()).c_str());
  api.SetCharset("none");
  Error e;
  api.Init(&e);
  if (e.Test()) {
    state.SkipWithError(e.FmtText().ToString().c_str());
    return;
  }
  const std::string count = std::to_string(records);
  const std::string vars = std::to_string(kVars);

  int64_t oursNs = 0, oursCpuNs = 0, referenceNs = 0, drainNs = 0;
  std::string fault;
  for (auto _ : state) {
    CountingUser user;
    api.Store("count", count.c_str());
    api.Store("vars", vars.c_str());
    const int64_t cpu0 = ThreadCpuNs();
    const auto t0 = bench::Clock::now();
    api.Run("fstats", &user);
    oursNs += bench::Nanos(t0, bench::Clock::now());
    oursCpuNs += ThreadCpuNs() - cpu0;
    if (user.count != records || !user.errors.empty()) {
      fault = "received " + std::to_string(user.count) + " records; " + user.errors;
      break;
    }

    int64_t jsonNs = 0;
    std::string parsed;
    if (!JsonReference(records, &jsonNs, &parsed)) {
      fault = "the python3 reference failed";
      break;
    }
    if (parsed != user.first) {
      fault = "records differ:\n" + user.first + "--- json.loads:\n" + parsed;
      break;
    }
    referenceNs += jsonNs;

    int64_t d = Drain(server.Port(), records);
    if (d < 0) {
      fault = "the plain reader did not get the whole stream";
      break;
    }
    drainNs += d;
  }
  Error fe;
  api.Final(&fe);
  // Sessions a failed iteration did not open still keep it waiting: only then is it stopped.
  if (fault.empty() && server.Wait() < 0) fault = "the test server did not end";
  server.Stop();
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  bench::Times t =
      bench::ReportRatio(state, static_cast<double>(oursNs), static_cast<double>(referenceNs));
  const double n = static_cast<double>(records);
  state.counters["ours_ns_per_record"] = t.ours_ns / n;
  state.counters["json_ns_per_record"] = t.reference_ns / n;
  // Our CPU time beside our wall time: when the two differ much, the client waited for the server.
  state.counters["ours_cpu_ns_per_record"] =
      static_cast<double>(oursCpuNs) / static_cast<double>(state.iterations()) / n;
  state.counters["server_drain_ns"] =
      static_cast<double>(drainNs) / static_cast<double>(state.iterations());
  // The same ratio on our CPU time: what the client itself costs when the server's rate, not the
  // client, sets the wall time (server_drain_ns close to ours_ns).
  if (oursCpuNs > 0)
    state.counters["ratio_cpu"] = static_cast<double>(referenceNs) / static_cast<double>(oursCpuNs);
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_FstatRecords)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench.sh runs every benchmark from the source tree, where the test server lives.
  char cwd[4096];
  if (!std::getenv("Z7_SOURCE_DIR") && access("testserver/__init__.py", R_OK) == 0 &&
      getcwd(cwd, sizeof cwd))
    setenv("Z7_SOURCE_DIR", cwd, 1);
  return bench::RunBenchmarks(argc, argv, {{"--records", &records}});
}
