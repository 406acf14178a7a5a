// End-to-end throughput of the RPC layer, one C++ Rpc to another over loopback TCP: many small
// messages (five short variables each, dispatched to a handler) and bulk data in messages carrying
// 64 KB values. Counters: messages per second and MB per second for both sides, and "ratio", the
// reference's time over ours. The bulk data's reference is a plain send/recv loop moving the same
// bytes over a loopback socket pair in the same iteration (goal: ratio at least 0.8). The small
// messages' reference is a loop that only builds and frames the same messages in memory, so their
// ratio is the share of Rpc's time that framing takes; their goal is ours_msgs_per_s at 1,000,000
// or more.
//
// Flags (removed before Google Benchmark reads the rest): --messages=N (small messages, default
// 1000000) and --bytes=N (bulk data, default 2G) for a shorter run; N takes a K, M or G suffix.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/rpc/rpc.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpcservice.h"
#include "net/rpc/rpctransport.h"
#include "support/error.h"

namespace {

int64_t g_messages = 1000000;
int64_t g_bytes = int64_t{2} << 30;

constexpr uint32_t kValueSize = 65536;

// The receiving side: counts what its handlers see and answers the last message with "release",
// so the sender's clock stops only when everything was dispatched.
class Receiver : public Rpc {
 public:
  using Rpc::Rpc;
  int64_t messages_ = 0;
  int64_t valueBytes_ = 0;

  static void Small(Rpc* rpc, Error*) {
    auto* self = static_cast<Receiver*>(rpc);
    const StrPtr* v = rpc->Find("e");
    self->valueBytes_ += v ? v->Length() : 0;
    ++self->messages_;
  }
  static void Big(Rpc* rpc, Error*) {
    auto* self = static_cast<Receiver*>(rpc);
    const StrPtr* v = rpc->Find("data");
    self->valueBytes_ += v ? v->Length() : 0;
    ++self->messages_;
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
  auto t0 = bench::Clock::now();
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
  double seconds = bench::Seconds(t0, bench::Clock::now());
  if (c.server.messages_ != count) *fault = "messages lost";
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
  auto t0 = bench::Clock::now();
  for (int64_t sent = 0; sent < total; sent += kValueSize) {
    c.client.MakeVar("data")->AppendDisjointBytes(value.data(), kValueSize);
    c.client.Invoke("bench-Big");
  }
  c.Drain();
  double seconds = bench::Seconds(t0, bench::Clock::now());
  if (c.server.valueBytes_ < total) *fault = "bytes lost";
  return seconds;
}

// The small messages' reference: the same bodies built and framed into a byte stream's 64 KB send
// buffer, with no transport and no receiver, so the ratio is the share of Rpc's time that framing
// alone takes. Seconds for count messages; the frames' bytes in *wire_bytes.
double FramingOnly(int64_t count, int64_t* wire_bytes) {
  RpcSendBuffer body;
  std::vector<char> stream(kValueSize);
  size_t used = 0;
  int64_t bytes = 0;
  auto t0 = bench::Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    body.AddVar("a", "alpha");
    body.AddVar("b", "12345");
    body.AddVar("c", "//depot/x");
    body.AddVar("d", "edit");
    body.AddVar("e", "text");
    body.AddVar("func", "bench-Small");
    body.EndVar();
    const uint32_t length = body.Length();
    char* frame = body.FrameStart();
    RpcTransport::MakeHeader(length, reinterpret_cast<unsigned char*>(frame));
    const size_t n = RpcTransport::kHeaderSize + length;
    if (used + n > stream.size()) used = 0;
    std::memcpy(stream.data() + used, frame, n);
    benchmark::DoNotOptimize(stream.data());
    used += n;
    bytes += static_cast<int64_t>(n);
    body.Clear();
  }
  const double seconds = bench::Seconds(t0, bench::Clock::now());
  *wire_bytes = bytes;
  return seconds;
}

// The reference, the transport benchmark's plain socket loop: total bytes in writes of `piece`
// bytes, all from one buffer.
double PlainTransfer(int64_t total, size_t piece, std::string* fault) {
  const std::vector<char> src(piece, 'x');
  return bench::PlainTransfer(
      total, piece, [&](int64_t, size_t*) { return src.data(); }, fault);
}

// ours and reference: seconds over all iterations.
void Report(benchmark::State& state, int64_t messages, int64_t bytes, double ours,
            double reference) {
  const bench::Times t = bench::ReportRatio(state, ours * 1e9, reference * 1e9);
  auto per_second = [&](double ns) {
    return ns > 0 ? static_cast<double>(messages) / (ns / 1e9) : 0;
  };
  state.counters["ours_msgs_per_s"] = per_second(t.ours_ns);
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(bytes), t.ours_ns);
  state.counters["reference_msgs_per_s"] = per_second(t.reference_ns);
  state.counters["reference_MBps"] = bench::MBps(static_cast<double>(bytes), t.reference_ns);
  state.SetBytesProcessed(bytes * state.iterations());
  state.SetItemsProcessed(messages * state.iterations());
}

// Beside framing alone: "ratio" is the framing loop's time over Rpc's, the share of a message's
// cost that is building and framing it; ours_msgs_per_s is the goal's measure.
void BM_SmallMessagesVsFraming(benchmark::State& state) {
  double ours = 0, reference = 0;
  int64_t wire = 0, framed = 0;
  std::string fault;
  for (auto _ : state) {
    ours += SmallMessages(g_messages, &wire, &fault);
    reference += FramingOnly(g_messages, &framed);
    if (framed != wire) fault = "the framing loop's bytes differ from Rpc's";
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  Report(state, g_messages, wire, ours, reference);
}
BENCHMARK(BM_SmallMessagesVsFraming)->Iterations(3)->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--messages", &g_messages}, {"--bytes", &g_bytes}});
}
