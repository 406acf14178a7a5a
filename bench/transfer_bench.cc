// Many small sends and the parallel receive, each through ClientApi::Run against a peer of the
// benchmark's own whose frames are built before timing, so the peer is never what is measured.
//
// BM_SendTree: 10,000 files of 1 to 16 KiB in 100 directories (--files=N), every one sent by a
// "client-SendFile" of one "user-send" command; the peer drains the "write" data on one thread
// while another writes the prepared requests, and after every run each file's final reply must
// carry the file's digest and size. Reference: `tar -cf -` of the same tree, its output copied by
// the benchmark over a loopback socket to a reader that discards it (and must get every byte tar
// wrote).
//
// BM_ParallelReceive: "client-ReceiveFiles" with "peer" 4, each extra connection receiving a file
// of
// --parallel_bytes=N (default 512M) in 64 KiB "client-WriteFile" pieces with its digest and an Ack.
// Reference: the floor program, four at once: a sender thread puts the bytes on a loopback socket
// and one thread receives them in 64 KiB blocks, feeds MD5 and writes a file. Every file written,
// ours and the floor's, must equal what was sent.
//
// Both rows run --rounds=N rounds (default 5), the sides taking turns at going first: "ratio" is
// the median round's reference time over ours, beside ratio_min, ratio_max and ratio_cpu (the same
// from processor time, the peers' and senders' threads left out; tar's own time counted), which a
// shared machine's load disturbs less than the wall clock, and the two processor times themselves.
// BM_SendTree also reports what its peer cost (peer_cpu_ms, peer_receives): the peer shares the
// machine with the client, so a costly peer shows up in our wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer_util.h"
#include "client/api/clientapi.h"
#include "client/user/clientusernull.h"
#include "files/digest.h"
#include "support/error.h"

namespace {

int64_t g_files = 10000;
int64_t g_parallelBytes = int64_t{512} << 20;
int64_t g_rounds = 5;
constexpr int kPeers = 4;
constexpr size_t kPiece = 65536;

uint64_t SplitMix(uint64_t* s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Pseudo-random bytes, so nothing downstream can shortcut them.
std::string RandomBytes(size_t n, uint64_t* seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = SplitMix(seed);
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

std::string Md5Hex(const std::string& data) {
  MD5 md5;
  md5.UpdateBytes(data.data(), data.size());
  StrBuf hex;
  md5.Final(&hex);
  return hex.ToString();
}

bool FileEquals(const std::string& path, const std::string& want) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  size_t at = 0;
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(f.gcount());
    if (n == 0) break;
    if (at + n > want.size() || std::memcmp(buf.data(), want.data() + at, n) != 0) return false;
    at += n;
  }
  return at == want.size();
}

// Runs one command against the peer at port, the way a script would.
void RunCommand(const std::string& port, const char* command) {
  ClientApi api;
  api.SetPort(port.c_str());
  Error e;
  api.Init(&e);
  ClientUserNULL user;
  api.Run(command, &user);
  api.Final(&e);
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The rounds of one row, reported alike.
struct Rounds {
  std::vector<double> ratio, ratioCpu, oursNs, referenceNs, oursCpuNs, referenceCpuNs;

  void Add(double ours, double reference, double oursCpu, double referenceCpu) {
    oursNs.push_back(ours);
    oursCpuNs.push_back(oursCpu);
    referenceCpuNs.push_back(referenceCpu);
    referenceNs.push_back(reference);
    ratio.push_back(bench::Ratio(ours, reference));
    ratioCpu.push_back(bench::Ratio(oursCpu, referenceCpu));
  }

  void Report(benchmark::State& state, double bytes, double load1Before) const {
    state.counters["ratio"] = bench::Median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["ratio_cpu"] = bench::Median(ratioCpu);
    state.counters["ours_ms"] = bench::Median(oursNs) / 1e6;
    state.counters["reference_ms"] = bench::Median(referenceNs) / 1e6;
    state.counters["ours_cpu_ms"] = bench::Median(oursCpuNs) / 1e6;
    state.counters["reference_cpu_ms"] = bench::Median(referenceCpuNs) / 1e6;
    state.counters["ours_MBps"] = bench::MBps(bytes, bench::Median(oursNs));
    state.counters["reference_MBps"] = bench::MBps(bytes, bench::Median(referenceNs));
    state.counters["rounds"] = static_cast<double>(ratio.size());
    state.counters["load1_before"] = load1Before;
    state.counters["load1_after"] = LoadAverage();
  }
};

// --- Many small sends

struct Tree {
  std::string root;
  std::vector<std::string> paths, digests, contents;
  int64_t bytes = 0;
  std::string requests;  // one "client-SendFile" per file, in order
};

Tree MakeTree(const std::string& root, int64_t files) {
  Tree t;
  t.root = root;
  uint64_t seed = 7;
  for (int64_t i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i % 100);
    if (i < 100) mkdir(dir.c_str(), 0755);
    const size_t size = 1024 + static_cast<size_t>(SplitMix(&seed) % (15 * 1024 + 1));
    t.contents.push_back(RandomBytes(size, &seed));
    t.paths.push_back(dir + "/f" + std::to_string(i) + ".bin");
    std::ofstream(t.paths.back(), std::ios::binary) << t.contents.back();
    t.digests.push_back(Md5Hex(t.contents.back()));
    t.bytes += static_cast<int64_t>(size);
    t.requests += bench::Frame(bench::Body({{"path", t.paths.back()},
                                            {"handle", "h"},
                                            {"type", "1"},
                                            {"open", "dm-OpenFile"},
                                            {"write", "dm-WriteFile"},
                                            {"confirm", "dm-SubmitFile"},
                                            {"decline", "dm-Decline"},
                                            {"func", "client-SendFile"}}));
  }
  return t;
}

struct SendTally {
  int64_t writeBytes = 0;
  std::vector<std::string> finals, digests, sizes;
  int64_t cpuNs = 0;     // the peer's threads
  int64_t receives = 0;  // the peer's socket receives
};

// One connection: "user-send" answered with every prepared request; the written data and each
// file's final reply tallied, and "release" once every file's final reply is in.
void ServeSends(int fd, const Tree& tree, SendTally* out) {
  const bench::PeerCost cost =
      bench::ServeRequests(fd, "send", tree.requests, [&](const bench::MessageReader& r) {
        const std::string func = r.Value("func");
        if (func == "dm-WriteFile") {
          out->writeBytes += r.ValueBytes("data");
        } else if (func == "dm-SubmitFile" || func == "dm-Decline") {
          out->finals.push_back(func);
          out->digests.push_back(r.Value("digest"));
          out->sizes.push_back(r.Value("fileSize"));
          return out->finals.size() == tree.paths.size();
        }
        return false;
      });
  out->cpuNs = cost.cpuNs;
  out->receives = cost.receives;
}

// Ours: the whole tree sent. Wall and CPU nanoseconds; *fault when the peer did not get every file.
// *peer gets the peer's processor time and receives.
void SendTreeOnce(const Tree& tree, double* wallNs, double* cpuNs, SendTally* peerCost,
                  std::string* fault) {
  std::string port;
  const int listener = bench::ListenLoopback(&port, 1);
  if (listener < 0) {
    *fault = "no listener";
    return;
  }
  SendTally tally;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) ServeSends(fd, tree, &tally);
  });
  const int64_t cpu0 = bench::ProcessCpuNs(RUSAGE_SELF);
  const auto t0 = bench::Clock::now();
  RunCommand(port, "send");
  const auto t1 = bench::Clock::now();
  peer.join();
  close(listener);
  *wallNs = static_cast<double>(bench::Nanos(t0, t1));
  *cpuNs = static_cast<double>(bench::ProcessCpuNs(RUSAGE_SELF) - cpu0 - tally.cpuNs);
  peerCost->cpuNs = tally.cpuNs;
  peerCost->receives = tally.receives;
  if (tally.finals.size() != tree.paths.size() || tally.writeBytes != tree.bytes) {
    *fault = "the peer got " + std::to_string(tally.finals.size()) + " files, " +
             std::to_string(tally.writeBytes) + " bytes";
    return;
  }
  for (size_t i = 0; i < tree.paths.size(); ++i) {
    if (tally.finals[i] != "dm-SubmitFile" || tally.digests[i] != tree.digests[i] ||
        tally.sizes[i] != std::to_string(tree.contents[i].size())) {
      *fault = "wrong final reply for " + tree.paths[i] + ": " + tally.finals[i] + " " +
               tally.digests[i] + " " + tally.sizes[i];
      return;
    }
  }
}

// The reference: `tar -cf -` of the tree copied over a loopback socket to a discarding reader.
void TarOnce(const Tree& tree, double* wallNs, double* cpuNs, std::string* fault) {
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return;
  }
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  int64_t drained = 0, drainCpu = 0;
  std::thread drain([&] {
    const int64_t c0 = bench::ThreadCpuNs();
    std::vector<char> buf(bench::kPlainReadSize);
    for (ssize_t k; (k = recv(a, buf.data(), buf.size(), 0)) > 0;) drained += k;
    drainCpu = bench::ThreadCpuNs() - c0;
  });
  const int64_t self0 = bench::ProcessCpuNs(RUSAGE_SELF);
  const int64_t kids0 = bench::ProcessCpuNs(RUSAGE_CHILDREN);
  const auto t0 = bench::Clock::now();
  FILE* p = popen(("tar -cf - -C '" + tree.root + "' .").c_str(), "r");
  int64_t sent = 0;
  bool ok = p != nullptr;
  std::vector<char> buf(kPiece);
  while (ok) {
    const ssize_t n = read(fileno(p), buf.data(), buf.size());
    if (n <= 0) break;
    ok = bench::SendAll(c, buf.data(), static_cast<size_t>(n));
    sent += n;
  }
  const int status = p ? pclose(p) : -1;
  shutdown(c, SHUT_WR);
  drain.join();
  const auto t1 = bench::Clock::now();
  close(c);
  close(a);
  *wallNs = static_cast<double>(bench::Nanos(t0, t1));
  *cpuNs = static_cast<double>(bench::ProcessCpuNs(RUSAGE_SELF) - self0 - drainCpu +
                               bench::ProcessCpuNs(RUSAGE_CHILDREN) - kids0);
  if (!ok || status != 0 || drained != sent || sent < tree.bytes)
    *fault = "tar streamed " + std::to_string(sent) + " bytes, the reader got " +
             std::to_string(drained) + ", status " + std::to_string(status);
}

void BM_SendTree(benchmark::State& state) {
  char dir[] = "/tmp/send_treeXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const Tree tree = MakeTree(dir, g_files);
  const double load1 = LoadAverage();
  Rounds rounds;
  std::string fault;
  std::vector<double> peerCpuNs, peerReceives;
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && fault.empty(); ++i) {
      double ours = 0, oursCpu = 0, ref = 0, refCpu = 0;
      SendTally peer;
      if (i % 2 == 0) {
        SendTreeOnce(tree, &ours, &oursCpu, &peer, &fault);
        if (fault.empty()) TarOnce(tree, &ref, &refCpu, &fault);
      } else {
        TarOnce(tree, &ref, &refCpu, &fault);
        if (fault.empty()) SendTreeOnce(tree, &ours, &oursCpu, &peer, &fault);
      }
      if (fault.empty()) {
        rounds.Add(ours, ref, oursCpu, refCpu);
        peerCpuNs.push_back(static_cast<double>(peer.cpuNs));
        peerReceives.push_back(static_cast<double>(peer.receives));
      }
    }
  }
  std::filesystem::remove_all(dir);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  rounds.Report(state, static_cast<double>(tree.bytes), load1);
  state.counters["files"] = static_cast<double>(tree.paths.size());
  // What the peer itself cost: it shares the machine with the client, so a peer that takes much
  // more than a server would shows up in our wall time.
  state.counters["peer_cpu_ms"] = bench::Median(peerCpuNs) / 1e6;
  state.counters["peer_receives"] = bench::Median(peerReceives);
}
BENCHMARK(BM_SendTree)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Parallel receive

struct ParallelPlan {
  std::string content, digest;
  std::string writes;  // the content as 64 KiB "client-WriteFile" frames
  std::string closeAck;
  std::vector<std::string> paths, opens;
};

// The peer of one parallel run: the first connection asks for the transfer and releases its command
// once every transmit connection has ended; each transmit connection gets one file.
class ParallelPeer {
 public:
  explicit ParallelPeer(const ParallelPlan& plan) : plan_(plan) {}

  void Serve(int fd) {
    const int64_t cpu0 = bench::ThreadCpuNs();
    const std::string protocol =
        bench::Frame(bench::Body({{"server2", "60"}, {"func", "protocol"}}));
    const std::string release = bench::Frame(bench::Body({{"func", "release"}}));
    bench::MessageReader r(fd);
    int index = -1;
    while (r.Next()) {
      const std::string func = r.Value("func");
      if (func == "protocol") {
        if (!bench::SendAll(fd, protocol)) break;
      } else if (func == "flush1") {
        if (!bench::SendAll(fd, r.FlushReply())) break;
      } else if (func == "user-parallel") {
        if (!bench::SendAll(fd, bench::Frame(bench::Body({{"token", "T"},
                                                          {"peer", std::to_string(kPeers)},
                                                          {"confirm", "dm-ReceiveFilesFailed"},
                                                          {"func", "client-ReceiveFiles"}}))))
          break;
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::minutes(10), [&] { return done_ == kPeers; });
        lock.unlock();
        if (!bench::SendAll(fd, release)) break;
      } else if (func == "user-transmit") {
        index = next_++;
        if (index >= kPeers || !bench::SendAll(fd, plan_.opens[static_cast<size_t>(index)]) ||
            !bench::SendAll(fd, plan_.writes) || !bench::SendAll(fd, plan_.closeAck))
          break;
      } else if (func == "dm-Confirmed" || func == "dm-Declined") {
        if (index >= 0) confirmed_[index] = func == "dm-Confirmed";
        if (!bench::SendAll(fd, release)) break;
      } else if (func == "dm-ReceiveFilesFailed") {
        failed_ = true;
      } else if (func.rfind("user-", 0) == 0) {
        if (!bench::SendAll(fd, release)) break;
      } else if (func == "release2") {
        break;
      }
    }
    close(fd);
    cpuNs_ += bench::ThreadCpuNs() - cpu0;
    if (index >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
      ended_.notify_all();
    }
  }

  bool AllConfirmed() const {
    for (const std::atomic<bool>& c : confirmed_)
      if (!c) return false;
    return !failed_ && next_ == kPeers;
  }
  int64_t CpuNs() const { return cpuNs_; }

 private:
  const ParallelPlan& plan_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int done_ = 0;
  std::atomic<int> next_{0};
  std::atomic<bool> confirmed_[kPeers] = {};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> cpuNs_{0};
};

void ParallelOnce(const ParallelPlan& plan, double* wallNs, double* cpuNs, std::string* fault) {
  for (const std::string& p : plan.paths) unlink(p.c_str());
  std::string port;
  const int listener = bench::ListenLoopback(&port, kPeers + 1);
  if (listener < 0) {
    *fault = "no listener";
    return;
  }
  ParallelPeer peer(plan);
  std::vector<std::thread> served;
  std::thread acceptor([&] {
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;)
      served.emplace_back([&peer, fd] { peer.Serve(fd); });
  });
  const int64_t cpu0 = bench::ProcessCpuNs(RUSAGE_SELF);
  const auto t0 = bench::Clock::now();
  RunCommand(port, "parallel");
  const auto t1 = bench::Clock::now();
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  for (std::thread& t : served) t.join();
  close(listener);
  *wallNs = static_cast<double>(bench::Nanos(t0, t1));
  *cpuNs = static_cast<double>(bench::ProcessCpuNs(RUSAGE_SELF) - cpu0 - peer.CpuNs());
  if (!peer.AllConfirmed()) {
    *fault = "not every transmit connection confirmed its file";
    return;
  }
  for (const std::string& p : plan.paths)
    if (!FileEquals(p, plan.content)) {
      *fault = p + " differs from what was sent";
      return;
    }
}

// One floor program: receives the content over its own loopback pair, hashing and writing it.
void FloorOne(const ParallelPlan& plan, const std::string& path, std::atomic<int64_t>* senderCpu,
              std::string* digest, bool* ok) {
  int c, a;
  *ok = false;
  if (!bench::MakeLoopbackPair(&c, &a)) return;
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  std::thread sender([&] {
    const int64_t c0 = bench::ThreadCpuNs();
    for (size_t at = 0; at < plan.content.size(); at += kPiece)
      if (!bench::SendAll(c, plan.content.data() + at, std::min(kPiece, plan.content.size() - at)))
        break;
    shutdown(c, SHUT_WR);
    *senderCpu += bench::ThreadCpuNs() - c0;
  });
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(kPiece);
  const int64_t total = static_cast<int64_t>(plan.content.size());
  int64_t got = 0;
  bool good = fd >= 0;
  while (good && got < total) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, total - got));
    good = bench::RecvAll(a, buf.data(), want);
    if (!good) break;
    EVP_DigestUpdate(ctx, buf.data(), want);
    for (size_t done = 0; good && done < want;) {
      const ssize_t w = write(fd, buf.data() + done, want - done);
      good = w > 0;
      done += good ? static_cast<size_t>(w) : 0;
    }
    got += static_cast<int64_t>(want);
  }
  good = fd >= 0 && close(fd) == 0 && good;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  close(a);
  sender.join();
  close(c);
  static const char kHex[] = "0123456789ABCDEF";
  digest->clear();
  for (unsigned i = 0; i < n; ++i) {
    digest->push_back(kHex[md[i] >> 4]);
    digest->push_back(kHex[md[i] & 15]);
  }
  *ok = good;
}

void FloorOnce(const ParallelPlan& plan, const std::string& dir, double* wallNs, double* cpuNs,
               std::string* fault) {
  std::vector<std::string> paths, digests(kPeers);
  for (int i = 0; i < kPeers; ++i) paths.push_back(dir + "/floor" + std::to_string(i) + ".bin");
  bool ok[kPeers] = {};
  std::atomic<int64_t> senderCpu{0};
  const int64_t cpu0 = bench::ProcessCpuNs(RUSAGE_SELF);
  const auto t0 = bench::Clock::now();
  {
    std::vector<std::thread> floors;
    for (int i = 0; i < kPeers; ++i)
      floors.emplace_back([&, i] { FloorOne(plan, paths[i], &senderCpu, &digests[i], &ok[i]); });
    for (std::thread& t : floors) t.join();
  }
  *wallNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
  *cpuNs = static_cast<double>(bench::ProcessCpuNs(RUSAGE_SELF) - cpu0 - senderCpu.load());
  for (int i = 0; i < kPeers && fault->empty(); ++i)
    if (!ok[i] || digests[i] != plan.digest || !FileEquals(paths[i], plan.content))
      *fault = "the floor program did not receive and write " + paths[i];
  for (const std::string& p : paths) unlink(p.c_str());
}

void BM_ParallelReceive(benchmark::State& state) {
  char dir[] = "/tmp/parallel_benchXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  ParallelPlan plan;
  uint64_t seed = 11;
  plan.content = RandomBytes(static_cast<size_t>(g_parallelBytes), &seed);
  plan.digest = Md5Hex(plan.content);
  for (size_t at = 0; at < plan.content.size(); at += kPiece)
    plan.writes += bench::Frame(bench::Body({{"handle", "f"},
                                             {"data", plan.content.substr(at, kPiece)},
                                             {"func", "client-WriteFile"}}));
  plan.closeAck =
      bench::Frame(bench::Body({{"handle", "f"}, {"commit", ""}, {"func", "client-CloseFile"}})) +
      bench::Frame(bench::Body({{"handle", "f"},
                                {"confirm", "dm-Confirmed"},
                                {"decline", "dm-Declined"},
                                {"func", "client-Ack"}}));
  for (int i = 0; i < kPeers; ++i) {
    plan.paths.push_back(std::string(dir) + "/ours" + std::to_string(i) + ".bin");
    plan.opens.push_back(bench::Frame(bench::Body({{"path", plan.paths.back()},
                                                   {"handle", "f"},
                                                   {"type", "1"},
                                                   {"digest", plan.digest},
                                                   {"func", "client-OpenFile"}})));
  }
  const double load1 = LoadAverage();
  Rounds rounds;
  std::string fault;
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && fault.empty(); ++i) {
      double ours = 0, oursCpu = 0, ref = 0, refCpu = 0;
      if (i % 2 == 0) {
        ParallelOnce(plan, &ours, &oursCpu, &fault);
        if (fault.empty()) FloorOnce(plan, dir, &ref, &refCpu, &fault);
      } else {
        FloorOnce(plan, dir, &ref, &refCpu, &fault);
        if (fault.empty()) ParallelOnce(plan, &ours, &oursCpu, &fault);
      }
      if (fault.empty()) rounds.Add(ours, ref, oursCpu, refCpu);
    }
  }
  std::filesystem::remove_all(dir);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  rounds.Report(state, static_cast<double>(g_parallelBytes) * kPeers, load1);
}
BENCHMARK(BM_ParallelReceive)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(
      argc, argv,
      {{"--files", &g_files}, {"--parallel_bytes", &g_parallelBytes}, {"--rounds", &g_rounds}});
}
