// End-to-end throughput of the RPC layer, one C++ Rpc to another over loopback TCP: many small
// messages (five short variables each, dispatched to a handler) and bulk data in messages carrying
// 64 KB values. Beside each, in the same iteration, a plain send/recv loop moves the same bytes
// over a loopback socket pair. Counters: messages per second and MB per second for both, and
// "ratio", our throughput over the plain loop's (goals: at least 0.8 for the bulk data; small
// messages at 1,000,000 per second or more).
//
// Flags (removed before Google Benchmark reads the rest): --messages=N (small messages, default
// 1000000) and --bytes=N (bulk data, default 2G) for a shorter run; N takes a K, M or G suffix.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/netutils.h"
#include "net/rpc/rpc.h"
#include "net/rpc/rpcservice.h"
#include "support/error.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t g_messages = 1000000;
int64_t g_bytes = int64_t{2} << 30;

constexpr uint32_t kValueSize = 65536;
constexpr size_t kReadSize = 1 << 20;

// The receiving side: counts what its handlers see and answers the last message with "release",
// so the sender's clock stops only when everything was dispatched.
class Receiver : public Rpc {
 public:
  using Rpc::Rpc;
  int64_t messages = 0;
  int64_t value_bytes = 0;

  static void Small(Rpc* rpc, Error*) {
    auto* self = static_cast<Receiver*>(rpc);
    const StrPtr* v = rpc->Find("e");
    self->value_bytes += v ? v->Length() : 0;
    ++self->messages;
  }
  static void Big(Rpc* rpc, Error*) {
    auto* self = static_cast<Receiver*>(rpc);
    const StrPtr* v = rpc->Find("data");
    self->value_bytes += v ? v->Length() : 0;
    ++self->messages;
  }
  static void Warmup(Rpc*, Error*) {}
  static void Done(Rpc* rpc, Error*) {
    rpc->Invoke("release");
    rpc->SetEndFlag();
  }
};

const RpcDispatch kReceiverTable[] = {
    {"bench-Small", &Receiver::Small},
    {"bench-Big", &Receiver::Big},
    {"bench-Done", &Receiver::Done},
    {"bench-Warmup", &Receiver::Warmup},
    {nullptr, nullptr},
};

// A connected pair: the accepting Receiver runs its dispatch on a thread of its own.
struct Connection {
  RpcService server_service;
  RpcService client_service;
  Receiver server{&server_service};
  Rpc client{&client_service};
  std::thread server_thread;
  std::string fault;

  bool Open() {
    server_service.AddDispatchTable(kReceiverTable);
    Error e;
    server_service.SetEndpoint("127.0.0.1:0", &e);
    if (!e.Test()) server_service.Listen(&e);
    StrBuf address;
    if (!e.Test()) address.Set(*server_service.GetAddressText(2));
    if (e.Test()) {
      fault = e.FmtText().ToString();
      return false;
    }
    server_thread = std::thread([this] {
      Error ae;
      server.Connect(&ae);
      if (!ae.Test()) server.DispatchToEnd();
      // Sends the "release" that answers "bench-Done".
      server.Disconnect();
    });
    client_service.SetEndpoint(address.Text(), &e);
    if (!e.Test()) client.Connect(&e);
    if (e.Test()) fault = e.FmtText().ToString();
    return !e.Test();
  }

  // Waits until everything sent was dispatched ("release" from the receiver).
  void Drain() {
    client.Invoke("bench-Done");
    client.DispatchToEnd();
  }

  ~Connection() {
    client.Disconnect();
    if (server_thread.joinable()) server_thread.join();
  }
};

// Seconds for count small messages, sent and dispatched.
double SmallMessages(int64_t count, int64_t* wire_bytes, std::string* fault) {
  Connection c;
  if (!c.Open()) {
    *fault = c.fault;
    return 0;
  }
  // The opening message goes before the clock starts.
  c.client.Invoke("bench-Warmup");
  auto t0 = Clock::now();
  int64_t bytes = 0;
  for (int64_t i = 0; i < count; ++i) {
    c.client.StoreValue("a", "alpha");
    c.client.StoreValue("b", "12345");
    c.client.StoreValue("c", "//depot/x");
    c.client.StoreValue("d", "edit");
    c.client.StoreValue("e", "text");
    bytes += c.client.Invoke("bench-Small");
  }
  c.Drain();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (c.server.messages != count) *fault = "messages lost";
  *wire_bytes = bytes;
  return seconds;
}

// Seconds for total bytes of 64 KB values, sent and dispatched.
double BigMessages(int64_t total, std::string* fault) {
  Connection c;
  if (!c.Open()) {
    *fault = c.fault;
    return 0;
  }
  std::vector<char> value(kValueSize);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 131 + (i >> 9));
  c.client.Invoke("bench-Warmup");
  auto t0 = Clock::now();
  for (int64_t sent = 0; sent < total; sent += kValueSize) {
    c.client.MakeVar("data")->AppendDisjointBytes(value.data(), kValueSize);
    c.client.Invoke("bench-Big");
  }
  c.Drain();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (c.server.value_bytes < total) *fault = "bytes lost";
  return seconds;
}

bool MakePair(int* connecting, int* accepted) {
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

// The reference: total bytes through plain blocking send (in writes of `piece`) and recv (1 MB
// at a time), with the socket sizes the transport uses.
double PlainTransfer(int64_t total, size_t piece, std::string* fault) {
  int c, a;
  if (!MakePair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  std::vector<char> src(piece, 'x');
  auto t0 = Clock::now();
  std::thread recvThread([&] {
    std::vector<char> dst(kReadSize);
    for (int64_t got = 0; got < total;) {
      ssize_t k = recv(a, dst.data(), dst.size(), 0);
      if (k <= 0) {
        *fault = "recv failed";
        return;
      }
      benchmark::DoNotOptimize(dst.data());
      got += k;
    }
  });
  for (int64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), total - sent));
    ssize_t k = send(c, src.data(), n, MSG_NOSIGNAL);
    if (k <= 0) {
      *fault = "send failed";
      break;
    }
    sent += k;
  }
  recvThread.join();
  close(c);
  close(a);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Report(benchmark::State& state, int64_t messages, int64_t bytes, double ours,
            double reference) {
  double iterations = static_cast<double>(state.iterations());
  double mb = static_cast<double>(bytes) / (1 << 20);
  state.counters["ours_msgs_per_s"] = ours > 0 ? messages * iterations / ours : 0;
  state.counters["ours_MBps"] = ours > 0 ? mb * iterations / ours : 0;
  state.counters["reference_msgs_per_s"] = reference > 0 ? messages * iterations / reference : 0;
  state.counters["reference_MBps"] = reference > 0 ? mb * iterations / reference : 0;
  state.counters["ratio"] = ours > 0 ? reference / ours : 0;
  state.SetBytesProcessed(bytes * state.iterations());
  state.SetItemsProcessed(messages * state.iterations());
}

// The plain loop moves the same wire bytes in 64 KB writes, as the byte stream sends its buffer.
void BM_SmallMessagesVsPlainSockets(benchmark::State& state) {
  double ours = 0, reference = 0;
  int64_t wire = 0;
  std::string fault;
  for (auto _ : state) {
    ours += SmallMessages(g_messages, &wire, &fault);
    reference += PlainTransfer(wire, kValueSize, &fault);
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  Report(state, g_messages, wire, ours, reference);
}
BENCHMARK(BM_SmallMessagesVsPlainSockets)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BigMessagesVsPlainSockets(benchmark::State& state) {
  double ours = 0, reference = 0;
  std::string fault;
  int64_t messages = (g_bytes + kValueSize - 1) / kValueSize;
  for (auto _ : state) {
    ours += BigMessages(g_bytes, &fault);
    reference += PlainTransfer(messages * kValueSize, kValueSize, &fault);
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  Report(state, messages, messages * kValueSize, ours, reference);
}
BENCHMARK(BM_BigMessagesVsPlainSockets)->Iterations(3)->Unit(benchmark::kMillisecond);

// "256M" -> 268435456; 0 when the text is not a positive size.
int64_t ParseSize(const char* text) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || v <= 0) return 0;
  switch (*end) {
    case 'G':
    case 'g':
      v <<= 30;
      break;
    case 'M':
    case 'm':
      v <<= 20;
      break;
    case 'K':
    case 'k':
      v <<= 10;
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    int64_t* target = nullptr;
    size_t eq = arg.find('=');
    if (arg.compare(0, eq, "--messages") == 0) target = &g_messages;
    if (arg.compare(0, eq, "--bytes") == 0) target = &g_bytes;
    if (target && eq != std::string::npos) {
      int64_t v = ParseSize(argv[i] + eq + 1);
      if (v <= 0) {
        std::fprintf(stderr, "bad count in %s\n", argv[i]);
        return 2;
      }
      *target = v;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
