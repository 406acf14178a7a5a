// Bulk throughput of the buffered byte stream over loopback TCP, beside a plain send/recv loop with
// the same piece sizes, and with compression on beside zlib deflating the same data in memory. Each
// reference runs in the same iteration as ours; "ratio" is the reference's time over ours, which
// is our throughput over the reference's (goal: at least 0.9 for both).
//
// Flags (removed before Google Benchmark reads the rest): --bytes=N (plain transfer, default 1G)
// and --compressed_bytes=N (compressed transfer, default 32M: deflate runs at tens of MB/s, so a
// gigabyte would take minutes per iteration); N takes a K, M or G suffix.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/netbuffer.h"
#include "net/nettcptransport.h"
#include "support/error.h"

namespace {

int64_t g_bytes = int64_t{1} << 30;
int64_t g_compressed_bytes = int64_t{32} << 20;

// The application's write size (a large RPC message piece).
constexpr size_t kWriteSize = 65536;
// The pattern repeated to make the stream; longer than deflate's window, so repetition does not
// help the compressor.
constexpr size_t kPatternSize = 8 << 20;

// Text-like bytes: words from a small vocabulary, numbers and line breaks, compressing to roughly a
// third, like source files and RPC variables.
const std::vector<char>& Pattern() {
  static const std::vector<char> pattern = [] {
    static const char* const kWords[] = {"depotFile",     "clientFile", "rev",  "change", "action",
                                         "edit",          "add",        "type", "text",   "binary",
                                         "//depot/main/", "src/",       ".cc",  ".h",     "func",
                                         "confirm",       "digest"};
    std::vector<char> out;
    out.reserve(kPatternSize);
    uint32_t x = 12345;
    while (out.size() < kPatternSize) {
      x = x * 1103515245u + 12345u;
      const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
      out.insert(out.end(), w, w + std::strlen(w));
      x = x * 1103515245u + 12345u;
      std::string n = std::to_string((x >> 8) % 100000);
      out.insert(out.end(), n.begin(), n.end());
      out.push_back((x >> 4) % 7 == 0 ? '\n' : ' ');
    }
    out.resize(kPatternSize);
    return out;
  }();
  return pattern;
}

// The next piece of the stream at offset `at`: a view into the repeated pattern.
const char* PieceAt(int64_t at, size_t* n) {
  size_t off = static_cast<size_t>(at % static_cast<int64_t>(kPatternSize));
  if (*n > kPatternSize - off) *n = kPatternSize - off;
  return Pattern().data() + off;
}

// Seconds for `total` bytes through two byte streams, each side on its own thread.
double NetBufferTransfer(int64_t total, bool compress, std::string* fault) {
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  NetBuffer sender(new NetTcpTransport(c, false));
  NetBuffer receiver(new NetTcpTransport(a, true));
  Error e;
  if (compress) {
    sender.StartSendCompression(&e);
    receiver.StartRecvCompression(&e);
  }
  auto t0 = bench::Clock::now();
  std::thread recvThread([&] {
    std::vector<char> dst(kWriteSize);
    Error re, se;
    for (int64_t got = 0; got < total;) {
      int n = static_cast<int>(std::min<int64_t>(kWriteSize, total - got));
      if (receiver.Receive(dst.data(), n, &re, &se) != n) {
        *fault = "receive failed";
        return;
      }
      benchmark::DoNotOptimize(dst.data());
      got += n;
    }
  });
  Error re, se;
  for (int64_t sent = 0; sent < total && !se.Test() && !re.Test();) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kWriteSize, total - sent));
    const char* p = PieceAt(sent, &n);
    sender.Send(p, static_cast<int>(n), &re, &se);
    sent += static_cast<int64_t>(n);
  }
  sender.Flush(&re, &se);
  if (re.Test() || se.Test()) *fault = "send failed";
  recvThread.join();
  return bench::Seconds(t0, bench::Clock::now());
}

// zlib deflating the same stream in memory with the stream's settings, ended by a full flush.
double ZlibInMemory(int64_t total) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> out(65536);
  auto t0 = bench::Clock::now();
  for (int64_t done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kWriteSize, total - done));
    const char* p = PieceAt(done, &n);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    int flush = done + static_cast<int64_t>(n) == total ? Z_FULL_FLUSH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      benchmark::DoNotOptimize(out.data());
    } while (z.avail_in > 0 || z.avail_out == 0);
    done += static_cast<int64_t>(n);
  }
  double seconds = bench::Seconds(t0, bench::Clock::now());
  deflateEnd(&z);
  return seconds;
}

// ours and reference: seconds over all iterations.
void Report(benchmark::State& state, int64_t total, double ours, double reference) {
  const bench::Times t = bench::ReportRatio(state, ours * 1e9, reference * 1e9);
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(total), t.ours_ns);
  state.counters["reference_MBps"] = bench::MBps(static_cast<double>(total), t.reference_ns);
  state.SetBytesProcessed(total * state.iterations());
}

void BM_NetBufferVsPlainSockets(benchmark::State& state) {
  double ours = 0;
  double reference = 0;
  std::string fault;
  for (auto _ : state) {
    ours += NetBufferTransfer(g_bytes, false, &fault);
    reference += bench::PlainTransfer(g_bytes, kWriteSize, PieceAt, &fault);
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  Report(state, g_bytes, ours, reference);
}
BENCHMARK(BM_NetBufferVsPlainSockets)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CompressedNetBufferVsZlib(benchmark::State& state) {
  double ours = 0;
  double reference = 0;
  std::string fault;
  for (auto _ : state) {
    ours += NetBufferTransfer(g_compressed_bytes, true, &fault);
    reference += ZlibInMemory(g_compressed_bytes);
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  Report(state, g_compressed_bytes, ours, reference);
}
BENCHMARK(BM_CompressedNetBufferVsZlib)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv,
                              {{"--bytes", &g_bytes}, {"--compressed_bytes", &g_compressed_bytes}});
}
