// Command latency of the client engine: 10,000 ClientApi::Run calls of a command the server answers
// at once with "release", against a ping-pong loop over loopback TCP with TCP_NODELAY (200-byte
// request, 100-byte reply, 20,000 round trips). Both report their median and 99th percentile;
// ratio is the reference's median over ours, ratio_p99 the same at the 99th percentile. The client
// runs with default tunables, so a stall between Nagle's algorithm and delayed acknowledgements
// would show.
//
// The server is a minimal peer of the benchmark's own (framing written here, a thread of its own,
// TCP_NODELAY) that answers every "user-" command with one prebuilt "release" frame, so it is never
// what is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "client/api/clientapi.h"
#include "client/user/clientusernull.h"
#include "support/error.h"

namespace {

int64_t commands = 10000;
int64_t roundTrips = 20000;

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One variable of a message body: name, NUL, 32-bit little-endian length, value, NUL.
void AddVar(std::string* body, const std::string& name, const std::string& value) {
  body->append(name);
  body->push_back('\0');
  uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) body->push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body->append(value);
  body->push_back('\0');
}

// A frame: check byte (xor of the four length bytes), 32-bit little-endian length, body.
std::string Frame(const std::string& body) {
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out[0] = static_cast<char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
  return out + body;
}

// The value of "func" in a body, found by walking its variables.
std::string FuncOf(const std::string& body) {
  size_t at = 0;
  while (at < body.size()) {
    size_t nul = body.find('\0', at);
    if (nul == std::string::npos || nul + 5 > body.size()) return std::string();
    std::string name = body.substr(at, nul - at);
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(body[nul + 1 + i])) << (8 * i);
    size_t value = nul + 5;
    if (value + n + 1 > body.size()) return std::string();
    if (name == "func") return body.substr(value, n);
    at = value + n + 1;
  }
  return std::string();
}

// Serves one connection: answers the opening "protocol" and every "user-" command; ends at
// "release2" or when the client closes. Counts the commands answered.
void Serve(int fd, std::atomic<int64_t>* answered) {
  SetNoDelay(fd);
  std::string body;
  AddVar(&body, "server2", "60");
  AddVar(&body, "func", "protocol");
  const std::string protocol = Frame(body);
  body.clear();
  AddVar(&body, "func", "release");
  const std::string release = Frame(body);
  std::vector<char> in;
  for (;;) {
    char header[5];
    if (!ReadAll(fd, header, 5)) break;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    in.resize(n);
    if (!ReadAll(fd, in.data(), n)) break;
    std::string func = FuncOf(std::string(in.data(), n));
    if (func == "protocol") {
      if (!WriteAll(fd, protocol.data(), protocol.size())) break;
    } else if (func.rfind("user-", 0) == 0) {
      if (!WriteAll(fd, release.data(), release.size())) break;
      answered->fetch_add(1);
    } else if (func == "release2") {
      break;
    }
  }
  close(fd);
}

double Percentile(std::vector<int64_t> ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(ns.size() - 1) + 0.5);
  return static_cast<double>(ns[std::min(i, ns.size() - 1)]);
}

// The reference: a 200-byte request and a 100-byte reply per round trip, TCP_NODELAY both ways.
std::vector<int64_t> PingPong(int64_t trips, std::string* fault) {
  std::vector<int64_t> out;
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return out;
  }
  SetNoDelay(c);
  SetNoDelay(a);
  std::thread peer([a, trips] {
    char request[200];
    char reply[100];
    std::memset(reply, 'r', sizeof reply);
    for (int64_t i = 0; i < trips; ++i) {
      if (!ReadAll(a, request, sizeof request)) break;
      if (!WriteAll(a, reply, sizeof reply)) break;
    }
  });
  char request[200];
  std::memset(request, 'q', sizeof request);
  char reply[100];
  out.reserve(static_cast<size_t>(trips));
  for (int64_t i = 0; i < trips; ++i) {
    const auto t0 = bench::Clock::now();
    if (!WriteAll(c, request, sizeof request) || !ReadAll(c, reply, sizeof reply)) {
      *fault = "ping-pong broke";
      break;
    }
    out.push_back(bench::Nanos(t0, bench::Clock::now()));
    if (reply[99] != 'r') *fault = "ping-pong reply corrupted";
  }
  close(c);
  peer.join();
  close(a);
  return out;
}

// Ours: one connection, `count` commands, each timed from Run to its return.
std::vector<int64_t> ClientRuns(int64_t count, std::string* fault) {
  std::vector<int64_t> out;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *fault = "no listener";
    if (listener >= 0) close(listener);
    return out;
  }
  std::atomic<int64_t> answered{0};
  std::thread server([listener, &answered] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (fd >= 0) Serve(fd, &answered);
  });

  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    ClientApi api;
    api.SetPort(address.c_str());
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    if (e.Test()) {
      *fault = "connect failed: " + e.FmtText().ToString();
    } else {
      ClientUserNULL user;
      out.reserve(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        const auto t0 = bench::Clock::now();
        api.Run("ping", &user);
        out.push_back(bench::Nanos(t0, bench::Clock::now()));
      }
      if (api.GetErrors() != 0) *fault = "commands counted errors";
      Error fe;
      if (api.Final(&fe) != 0) *fault = "closing failed: " + fe.FmtText().ToString();
    }
  }
  server.join();
  if (fault->empty() && answered.load() != count)
    *fault = "the server answered " + std::to_string(answered.load()) + " commands";
  return out;
}

void BM_CommandLatency(benchmark::State& state) {
  std::string fault;
  std::vector<int64_t> ours, reference;
  for (auto _ : state) {
    ours = ClientRuns(commands, &fault);
    if (fault.empty()) reference = PingPong(roundTrips, &fault);
  }
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const double oursP50 = Percentile(ours, 0.5), oursP99 = Percentile(ours, 0.99);
  const double refP50 = Percentile(reference, 0.5), refP99 = Percentile(reference, 0.99);
  state.counters["ours_p50_ns"] = oursP50;
  state.counters["ours_p99_ns"] = oursP99;
  state.counters["reference_p50_ns"] = refP50;
  state.counters["reference_p99_ns"] = refP99;
  state.counters["ratio"] = bench::Ratio(oursP50, refP50);
  state.counters["ratio_p99"] = bench::Ratio(oursP99, refP99);
}
BENCHMARK(BM_CommandLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Serves one connection as the benchmark's own peer does, for the Python driver
// (bench/python_bench.py) that measures the module's run against the same peer: prints the port,
// serves until the client ends, then prints how many commands it answered.
int ServeOneConnection() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) {
    std::perror("accept");
    return 1;
  }
  std::atomic<int64_t> answered{0};
  Serve(fd, &answered);
  std::printf("answered %lld\n", static_cast<long long>(answered.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0) return ServeOneConnection();
  return bench::RunBenchmarks(argc, argv,
                              {{"--commands", &commands}, {"--round_trips", &roundTrips}});
}
