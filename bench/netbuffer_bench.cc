// Bulk throughput of the buffered byte stream over loopback TCP, beside a plain send/recv loop with
// the same piece sizes, and with compression on beside zlib deflating the same data in memory. Each
// reference runs in the same iteration as ours; "ratio" is our throughput over the reference's
// (goal: at least 0.9 for both).
//
// Flags (removed before Google Benchmark reads the rest): --bytes=N (plain transfer, default 1G)
// and --compressed_bytes=N (compressed transfer, default 32M: deflate runs at tens of MB/s, so a
// gigabyte would take minutes per iteration); N takes a K, M or G suffix.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/netbuffer.h"
#include "net/nettcptransport.h"
#include "net/netutils.h"
#include "support/error.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t g_bytes = int64_t{1} << 30;
int64_t g_compressed_bytes = int64_t{32} << 20;

// The application's write size (a large RPC message piece) and the receive size of the plain
// loop, which is the byte stream's receive buffer.
constexpr size_t kWriteSize = 65536;
constexpr size_t kReadSize = 1 << 20;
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

// The next piece of the stream at offset `at`: a view into the repeated pattern.
const char* PieceAt(int64_t at, size_t* n) {
  size_t off = static_cast<size_t>(at % static_cast<int64_t>(kPatternSize));
  if (*n > kPatternSize - off) *n = kPatternSize - off;
  return Pattern().data() + off;
}

// Seconds for `total` bytes through two byte streams, each side on its own thread.
double NetBufferTransfer(int64_t total, bool compress, std::string* fault) {
  int c, a;
  if (!MakePair(&c, &a)) {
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
  auto t0 = Clock::now();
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
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same transfer with plain blocking send and recv of the same sizes.
double PlainTransfer(int64_t total, std::string* fault) {
  int c, a;
  if (!MakePair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  // The socket sizes the transport would use.
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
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
    size_t n = static_cast<size_t>(std::min<int64_t>(kWriteSize, total - sent));
    const char* p = PieceAt(sent, &n);
    ssize_t k = send(c, p, n, MSG_NOSIGNAL);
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

// zlib deflating the same stream in memory with the stream's settings, ended by a full flush.
double ZlibInMemory(int64_t total) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> out(65536);
  auto t0 = Clock::now();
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
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  deflateEnd(&z);
  return seconds;
}

void Report(benchmark::State& state, int64_t total, double ours, double reference) {
  double iterations = static_cast<double>(state.iterations());
  double mb = static_cast<double>(total) / (1 << 20);
  state.counters["ours_MBps"] = ours > 0 ? mb * iterations / ours : 0;
  state.counters["reference_MBps"] = reference > 0 ? mb * iterations / reference : 0;
  state.counters["ratio"] = ours > 0 ? reference / ours : 0;
  state.SetBytesProcessed(total * state.iterations());
}

void BM_NetBufferVsPlainSockets(benchmark::State& state) {
  double ours = 0;
  double reference = 0;
  std::string fault;
  for (auto _ : state) {
    ours += NetBufferTransfer(g_bytes, false, &fault);
    reference += PlainTransfer(g_bytes, &fault);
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
    if (arg.compare(0, eq, "--bytes") == 0) target = &g_bytes;
    if (arg.compare(0, eq, "--compressed_bytes") == 0) target = &g_compressed_bytes;
    if (target && eq != std::string::npos) {
      int64_t v = ParseSize(argv[i] + eq + 1);
      if (v <= 0) {
        std::fprintf(stderr, "bad size in %s\n", argv[i]);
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
