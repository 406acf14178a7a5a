// TLS throughput and handshakes: NetSslTransport (made by the TLS endpoints, driven by its duplex
// step) beside a plain OpenSSL client and server written here, with the same protocol, cipher
// suite and buffer size, over loopback in the same run.
//
// Throughput moves --bytes each way (default 256 MB; the full measure is --bytes=1G), first from
// the client to the server, then back. Handshakes: --handshakes connections (default 200).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "net/tls/netssltransport.h"
#include "net/tls/testing/tlstestutil.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

int64_t g_bytes = 256 << 20;
int64_t g_handshakes = 200;

// The buffer of every read and write, on both sides.
constexpr size_t kBuffer = 64 << 10;
// What both sides negotiate: the server's default (TLS 1.2 with its one built-in suite).
constexpr char kCipher[] = "ECDHE-RSA-AES128-GCM-SHA256";

// The data: 1 MB of noise repeated; the receiver sums what it got so both sides prove the bytes.
const std::vector<char>& Pattern() {
  static std::vector<char> p = [] {
    std::vector<char> v(1 << 20);
    uint32_t x = 12345;
    for (char& c : v) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    return v;
  }();
  return p;
}

// A word at a time, so the check costs little beside the transfer it proves.
uint64_t Sum(const char* p, size_t n, uint64_t s) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    s = s * 31 + w;
  }
  for (; i < n; ++i) s = s * 31 + static_cast<unsigned char>(p[i]);
  return s;
}

uint64_t ExpectedSum(int64_t total) {
  uint64_t s = 0;
  for (int64_t at = 0; at < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kBuffer, total - at));
    s = Sum(Pattern().data() + (at % Pattern().size()), n, s);
    at += static_cast<int64_t>(n);
  }
  return s;
}

const char* Piece(int64_t at, size_t* n) {
  size_t off = static_cast<size_t>(at % static_cast<int64_t>(Pattern().size()));
  *n = std::min(*n, Pattern().size() - off);
  return Pattern().data() + off;
}

// Credentials in a temporary Z7SSLDIR for the process's lifetime.
struct Credentials {
  Credentials() {
    key = net::testing::MakeKey("rsa");
    cert = net::testing::MakeCert(net::testing::CertSpec(), key.get());
    net::testing::WriteCredentials(dir.Path(), key.get(), {cert.get()});
    setenv("Z7SSLDIR", dir.Path().c_str(), 1);
  }
  net::testing::TempDir dir;
  net::testing::Key key;
  net::testing::Cert cert;
};

Credentials& Creds() {
  static Credentials c;
  return c;
}

// --- Ours

struct OurPair {
  std::unique_ptr<NetEndPoint> server;
  std::unique_ptr<NetTransport> in;
  std::unique_ptr<NetTransport> out;
};

bool Connect(NetEndPoint* server, const std::string& address, OurPair* pair, std::string* fault) {
  Error e;
  std::thread accept([&] {
    Error se;
    pair->in.reset(server->Accept(nullptr, &se));
    if (pair->in) pair->in->DoHandshake(&se);
    if (se.Test()) pair->in.reset();
  });
  std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(StrBuf(address.c_str()), &e));
  pair->out.reset(client->Connect(&e));
  if (pair->out) pair->out->DoHandshake(&e);
  accept.join();
  if (e.Test() || !pair->in || !pair->out) {
    *fault = e.Test() ? e.FmtText().ToString() : "no connection";
    return false;
  }
  return true;
}

// Sends total bytes through t in pieces of kBuffer.
bool OurSend(NetTransport* t, int64_t total) {
  Error e;
  for (int64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kBuffer, total - sent));
    char* p = const_cast<char*>(Piece(sent, &n));
    NetIoWindow w;
    w.sendStart = p;
    w.sendEnd = p + n;
    while (w.HasOutput())
      if (t->SendOrReceive(w, &e, &e) != 1) return false;
    sent += static_cast<int64_t>(n);
  }
  return true;
}

bool OurReceive(NetTransport* t, int64_t total, uint64_t* sum) {
  Error e;
  std::vector<char> buf(kBuffer);
  uint64_t s = 0;
  int64_t got = 0;
  size_t have = 0;
  while (got < total) {
    NetIoWindow w;
    // The piece being filled starts at got - have; the pieces match the sender's.
    size_t piece = static_cast<size_t>(std::min<int64_t>(kBuffer, total - (got - have)));
    size_t room = piece - have;
    w.recvEnd = buf.data() + have;
    w.recvLimit = w.recvEnd + room;
    if (t->SendOrReceive(w, &e, &e) != 1) return false;
    size_t n = static_cast<size_t>(w.recvEnd - (buf.data() + have));
    have += n;
    got += static_cast<int64_t>(n);
    // Sums in the same kBuffer pieces the sender and the reference use.
    if (have == piece) {
      s = Sum(buf.data(), have, s);
      have = 0;
    }
  }
  *sum = s;
  return true;
}

// --- The reference: OpenSSL directly

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct Reference {
  Reference() {
    server.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(server.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(server.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(server.get(), kCipher);
    SSL_CTX_use_PrivateKey(server.get(), Creds().key.get());
    SSL_CTX_use_certificate(server.get(), Creds().cert.get());
    SSL_CTX_set_num_tickets(server.get(), 0);
    client.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_cipher_list(client.get(), kCipher);
    SSL_CTX_set_mode(client.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_mode(server.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  std::unique_ptr<SSL_CTX, CtxFree> server;
  std::unique_ptr<SSL_CTX, CtxFree> client;
};

Reference& Ref() {
  static Reference r;
  return r;
}

struct RefPair {
  int c = -1;
  int a = -1;
  SSL* out = nullptr;
  SSL* in = nullptr;
  ~RefPair() {
    SSL_free(out);
    SSL_free(in);
    if (c >= 0) close(c);
    if (a >= 0) close(a);
  }
};

bool RefConnect(RefPair* p) {
  if (!bench::MakeLoopbackPair(&p->c, &p->a)) return false;
  int one = 1;
  setsockopt(p->c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(p->a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  NetUtils::SetupSocketSizes(p->c, false);
  NetUtils::SetupSocketSizes(p->a, false);
  p->out = SSL_new(Ref().client.get());
  p->in = SSL_new(Ref().server.get());
  SSL_set_fd(p->out, p->c);
  SSL_set_fd(p->in, p->a);
  int serverRc = 0;
  std::thread accept([&] { serverRc = SSL_accept(p->in); });
  int rc = SSL_connect(p->out);
  accept.join();
  return rc == 1 && serverRc == 1;
}

bool RefSend(SSL* ssl, int64_t total) {
  for (int64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kBuffer, total - sent));
    const char* p = Piece(sent, &n);
    int k = SSL_write(ssl, p, static_cast<int>(n));
    if (k <= 0) return false;
    sent += k;
  }
  return true;
}

bool RefReceive(SSL* ssl, int64_t total, uint64_t* sum) {
  std::vector<char> buf(kBuffer);
  uint64_t s = 0;
  int64_t got = 0;
  size_t have = 0;
  while (got < total) {
    // The piece being filled starts at got - have; the pieces match the sender's.
    size_t piece = static_cast<size_t>(std::min<int64_t>(kBuffer, total - (got - have)));
    size_t room = piece - have;
    int k = SSL_read(ssl, buf.data() + have, static_cast<int>(room));
    if (k <= 0) return false;
    have += static_cast<size_t>(k);
    got += k;
    if (have == piece) {
      s = Sum(buf.data(), have, s);
      have = 0;
    }
  }
  *sum = s;
  return true;
}

// --- Benchmarks

std::string Listen(std::unique_ptr<NetEndPoint>* server) {
  Creds();
  Error e;
  server->reset(NetEndPoint::Create(StrBuf("ssl:127.0.0.1:0"), &e));
  (*server)->Listen(&e);
  if (e.Test()) return std::string();
  std::string text = (*server)->AddressText(NetTransport::kAddrWithPort)->Text();
  return "ssl:127.0.0.1:" + text.substr(text.rfind(':') + 1);
}

// What one side spent: wall time, and the CPU time of its sending and receiving threads.
struct Spent {
  double seconds = 0;
  double cpuSeconds = 0;
};

// One direction's time: sender on this thread, receiver on another; false on any fault.
template <typename SendFn, typename RecvFn>
bool Timed(SendFn send, RecvFn recv, int64_t total, Spent* spent) {
  uint64_t sum = 0;
  bool recvOk = false;
  int64_t recvCpu = 0;
  const auto t0 = bench::Clock::now();
  std::thread r([&] {
    const int64_t c0 = bench::ThreadCpuNs();
    recvOk = recv(total, &sum);
    recvCpu = bench::ThreadCpuNs() - c0;
  });
  const int64_t c0 = bench::ThreadCpuNs();
  bool sendOk = send(total);
  const int64_t sendCpu = bench::ThreadCpuNs() - c0;
  r.join();
  spent->seconds += bench::Seconds(t0, bench::Clock::now());
  spent->cpuSeconds += static_cast<double>(sendCpu + recvCpu) / 1e9;
  return sendOk && recvOk && sum == ExpectedSum(total);
}

void BM_TlsThroughput(benchmark::State& state) {
  std::unique_ptr<NetEndPoint> server;
  std::string address = Listen(&server);
  if (address.empty()) return state.SkipWithError("the TLS server did not listen");
  const int64_t total = g_bytes;
  Spent ours;
  Spent reference;
  std::string fault;
  for (auto _ : state) {
    OurPair pair;
    if (!Connect(server.get(), address, &pair, &fault)) return state.SkipWithError(fault.c_str());
    NetTransport* in = pair.in.get();
    NetTransport* out = pair.out.get();
    bool ok = Timed([&](int64_t n) { return OurSend(out, n); },
                    [&](int64_t n, uint64_t* s) { return OurReceive(in, n, s); }, total, &ours) &&
              Timed([&](int64_t n) { return OurSend(in, n); },
                    [&](int64_t n, uint64_t* s) { return OurReceive(out, n, s); }, total, &ours);
    if (!ok) return state.SkipWithError("our transfer failed or its bytes differ");
    auto* tls = dynamic_cast<NetSslTransport*>(out);
    if (!tls || tls->CipherText() != StrPtr(kCipher))
      return state.SkipWithError("ours negotiated another cipher suite");

    RefPair ref;
    if (!RefConnect(&ref)) return state.SkipWithError("the reference handshake failed");
    ok =
        Timed([&](int64_t n) { return RefSend(ref.out, n); },
              [&](int64_t n, uint64_t* s) { return RefReceive(ref.in, n, s); }, total,
              &reference) &&
        Timed([&](int64_t n) { return RefSend(ref.in, n); },
              [&](int64_t n, uint64_t* s) { return RefReceive(ref.out, n, s); }, total, &reference);
    if (!ok) return state.SkipWithError("the reference transfer failed or its bytes differ");
    if (StrPtr(SSL_get_cipher_name(ref.out)) != StrPtr(kCipher))
      return state.SkipWithError("the reference negotiated another cipher suite");
  }
  bench::Times t = bench::ReportRatio(state, ours.seconds * 1e9, reference.seconds * 1e9);
  state.counters["ours_MBps"] = bench::MBps(2.0 * static_cast<double>(total), t.ours_ns);
  state.counters["reference_MBps"] = bench::MBps(2.0 * static_cast<double>(total), t.reference_ns);
  // Both threads of a side, per iteration: the work the side asked of the machine.
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms"] = ours.cpuSeconds * 1e3 / iterations;
  state.counters["reference_cpu_ms"] = reference.cpuSeconds * 1e3 / iterations;
  state.counters["ratio_cpu"] = bench::Ratio(ours.cpuSeconds, reference.cpuSeconds);
}

void BM_TlsHandshakes(benchmark::State& state) {
  std::unique_ptr<NetEndPoint> server;
  std::string address = Listen(&server);
  if (address.empty()) return state.SkipWithError("the TLS server did not listen");
  double ours = 0;
  double reference = 0;
  std::string fault;
  for (auto _ : state) {
    auto t0 = bench::Clock::now();
    for (int64_t i = 0; i < g_handshakes; ++i) {
      OurPair pair;
      if (!Connect(server.get(), address, &pair, &fault)) return state.SkipWithError(fault.c_str());
    }
    auto t1 = bench::Clock::now();
    for (int64_t i = 0; i < g_handshakes; ++i) {
      RefPair ref;
      if (!RefConnect(&ref)) return state.SkipWithError("the reference handshake failed");
    }
    auto t2 = bench::Clock::now();
    ours += bench::Seconds(t0, t1);
    reference += bench::Seconds(t1, t2);
  }
  bench::Times t = bench::ReportRatio(state, ours * 1e9, reference * 1e9);
  state.counters["ours_us_per_handshake"] = t.ours_ns / 1e3 / static_cast<double>(g_handshakes);
  state.counters["reference_us_per_handshake"] =
      t.reference_ns / 1e3 / static_cast<double>(g_handshakes);
}

BENCHMARK(BM_TlsThroughput)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TlsHandshakes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}, {"--handshakes", &g_handshakes}});
}
