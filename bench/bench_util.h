// What every benchmark shares: timing our code beside a reference doing the same work in the same
// iteration, one meaning of "ratio" for all of them, size flags, and the plain-socket reference of
// the transport benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "net/netutils.h"
#include "platform/testing/private_settings.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline int64_t Nanos(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time (user and system) of the calling thread. On a shared machine a side's CPU time per byte
// moves far less with the load than its wall time does.
inline int64_t ThreadCpuNs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

// The one meaning of "ratio" in every benchmark: the reference's time over ours for the same work.
// 1 or more means we are at least as fast, and a goal such as "at least 0.9 of the reference's
// throughput" reads directly off it.
inline double Ratio(double ours, double reference) { return ours > 0 ? reference / ours : 0.0; }

// The middle of a set of rounds (the mean of the two middle ones for an even count); 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Mebibytes per second for `bytes` done in `ns` nanoseconds.
inline double MBps(double bytes, double ns) {
  return ns > 0 ? bytes / (1 << 20) / (ns / 1e9) : 0.0;
}

// Times per iteration, in nanoseconds.
struct Times {
  double ours_ns = 0;
  double reference_ns = 0;
};

// Sets the counters ours_ns and reference_ns (per iteration) and "ratio" from the totals over all
// iterations, and gives the per-iteration times back for counters of the benchmark's own.
inline Times ReportRatio(benchmark::State& state, double ours_total_ns, double reference_total_ns) {
  Times t;
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    t.ours_ns = ours_total_ns / iterations;
    t.reference_ns = reference_total_ns / iterations;
  }
  state.counters["ours_ns"] = t.ours_ns;
  state.counters["reference_ns"] = t.reference_ns;
  state.counters["ratio"] = Ratio(ours_total_ns, reference_total_ns);
  return t;
}

// Rounds each timed once on both sides: the load average, the median ratio by wall and by
// processor time, the lowest and highest round, the median times and the number of rounds.
struct Rounds {
  std::vector<double> ours_ns, reference_ns, ratios, cpu_ratios;
  void Add(double ours, double reference, double oursCpu, double referenceCpu) {
    ours_ns.push_back(ours);
    reference_ns.push_back(reference);
    ratios.push_back(Ratio(ours, reference));
    cpu_ratios.push_back(Ratio(oursCpu, referenceCpu));
  }
  void Report(benchmark::State& state) const {
    if (ratios.empty()) return;
    double load1 = 0;
    getloadavg(&load1, 1);
    state.counters["load1"] = load1;
    state.counters["ratio_cpu"] = Median(cpu_ratios);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["ours_ns"] = Median(ours_ns);
    state.counters["reference_ns"] = Median(reference_ns);
    state.counters["rounds"] = static_cast<double>(ratios.size());
  }
};

// Runs ours and the reference alternately in every iteration so both see the same machine state,
// and reports them as ReportRatio does.
template <typename Ours, typename Reference>
Times Compare(benchmark::State& state, Ours ours, Reference reference) {
  int64_t ours_ns = 0;
  int64_t reference_ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    reference();
    const auto t2 = Clock::now();
    ours_ns += Nanos(t0, t1);
    reference_ns += Nanos(t1, t2);
  }
  return ReportRatio(state, static_cast<double>(ours_ns), static_cast<double>(reference_ns));
}

// "256M" -> 268435456: a whole number with an optional K, M or G suffix (powers of 1024), nothing
// else. -1 for any other text or a value past int64_t.
inline int64_t ParseSize(const char* text) {
  constexpr int64_t kMax = INT64_MAX;
  int64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > (kMax - (*p - '0')) / 10) return -1;
    v = v * 10 + (*p - '0');
  }
  if (p == text) return -1;
  int shift = 0;
  switch (*p) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift) ++p;
  if (*p != '\0' || v > (kMax >> shift)) return -1;
  return v << shift;
}

// A flag of the benchmark's own, "--name=N" with N as ParseSize reads it and at least `least`.
struct SizeFlag {
  const char* name;  // with its leading "--"
  int64_t* value;
  int64_t least = 1;
};

// The test server runs from the source tree: the one given in Z7_SOURCE_DIR, else the working
// directory (scripts/bench.sh runs from the root), else two levels above this program
// (build/bench). Sets Z7_SOURCE_DIR to what it found.
inline void FindSourceTree() {
  const char* given = std::getenv("Z7_SOURCE_DIR");
  if (given && *given) return;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string up = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  for (int i = 0; i < 3 && !up.empty(); ++i) up = up.substr(0, up.rfind('/'));
  char cwd[4096];
  for (const std::string& root : {std::string(getcwd(cwd, sizeof cwd) ? cwd : ""), up}) {
    if (!root.empty() && access((root + "/testserver/__main__.py").c_str(), R_OK) == 0) {
      setenv("Z7_SOURCE_DIR", root.c_str(), 1);
      return;
    }
  }
}

// The whole of a benchmark's main: takes its own flags out of argv, then lets Google Benchmark read
// the rest and run. A flag with a bad value ends the program with status 2.
// Every benchmark runs against a settings store of its own (registry, configuration, home), so the
// user's settings cannot change what is measured and no run writes into them: the client saves the
// character set it finds for each server address, and every run's server listens on a new port.
// The character set is given, as it is for a user once the first command to a server has saved
// it, so no run pays that one-time discovery (whose save waits on the disk behind a large write).
// The directory made is returned, to be removed at the end; empty when none could be made.
inline std::string IsolateSettings() {
  const std::string root = platform::testing::UsePrivateSettings("z7bench");
  setenv("Z7CHARSET", "none", 1);
  return root;
}

inline int RunBenchmarks(int argc, char** argv, std::initializer_list<SizeFlag> flags = {}) {
  const std::string settings = IsolateSettings();
  struct Remove {
    const std::string& dir;
    ~Remove() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } remove{settings};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const SizeFlag* flag = nullptr;
    if (i > 0) {
      for (const SizeFlag& f : flags) {
        const size_t len = std::strlen(f.name);
        if (std::strncmp(argv[i], f.name, len) == 0 && argv[i][len] == '=') flag = &f;
      }
    }
    if (!flag) {
      rest.push_back(argv[i]);
      continue;
    }
    const int64_t v = ParseSize(argv[i] + std::strlen(flag->name) + 1);
    if (v < flag->least) {
      std::fprintf(stderr, "bad value in %s: a whole number of at least %lld, with K, M or G\n",
                   argv[i], static_cast<long long>(flag->least));
      return 2;
    }
    *flag->value = v;
  }
  int n = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A connected loopback TCP pair; false when the machine will not make one.
inline bool MakeLoopbackPair(int* connecting, int* accepted) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  int c = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  int a = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (!ok || a < 0) {
    if (c >= 0) close(c);
    return false;
  }
  *connecting = c;
  *accepted = a;
  return true;
}

// The receive size of the plain loop: the byte stream's receive buffer.
constexpr size_t kPlainReadSize = 1 << 20;

// The transport benchmarks' reference: `total` bytes over a fresh loopback pair with the socket
// sizes the transport uses, plain blocking send of pieces of at most `piece` bytes and recv of
// kPlainReadSize on a thread of its own. source(at, &n) gives the bytes at offset `at` and may
// shorten n. Seconds from the first send to the last byte received.
template <typename Source>
double PlainTransfer(int64_t total, size_t piece, Source source, std::string* fault) {
  int c, a;
  if (!MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  std::string recv_fault;
  const auto t0 = Clock::now();
  std::thread recvThread([&] {
    std::vector<char> dst(kPlainReadSize);
    for (int64_t got = 0; got < total;) {
      ssize_t k = recv(a, dst.data(), dst.size(), 0);
      if (k <= 0) {
        recv_fault = "recv failed";
        return;
      }
      benchmark::DoNotOptimize(dst.data());
      got += k;
    }
  });
  for (int64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), total - sent));
    const char* p = source(sent, &n);
    ssize_t k = send(c, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      *fault = "send failed";
      // Ends the receiver's wait for bytes that will not come.
      shutdown(c, SHUT_WR);
      break;
    }
    sent += k;
  }
  recvThread.join();
  close(c);
  close(a);
  const double seconds = Seconds(t0, Clock::now());
  if (!recv_fault.empty()) *fault = recv_fault;
  return seconds;
}

}  // namespace bench
