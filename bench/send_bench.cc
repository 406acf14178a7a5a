// Sending a large file: "client-SendFile" of a 1 GB binary file (--bytes=N) through ClientApi::Run,
// beside OpenSSL's MD5 of the same bytes from memory in 64 KB blocks (the client must read, hash
// and frame every byte, so hashing alone is the floor it is measured against).
//
// The server is a draining peer of the benchmark's own (framing written here, a thread of its own):
// it answers the opening "protocol" and "flush1", invokes "client-SendFile" for "user-send" and
// then only counts the "write" bytes and keeps the final reply's digest and size, which are checked
// (untimed) against the file after every run. It does no hashing, so it is never what is measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer_util.h"
#include "client/api/clientapi.h"
#include "client/user/clientusernull.h"
#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "support/error.h"

namespace {

int64_t bytes = int64_t{1} << 30;
constexpr size_t kBlock = 65536;

using bench::AddVar;
using bench::Body;
using bench::Frame;
using bench::ParseBody;
using bench::Vars;

bool ReadAll(int fd, char* p, size_t n) { return bench::RecvAll(fd, p, n); }
bool WriteAll(int fd, const std::string& s) { return bench::SendAll(fd, s); }

struct Drained {
  int64_t writeBytes = 0;
  std::string digest;
  std::string fileSize;
  std::string final;
};

// Serves one connection: one "user-send" of path, drained; ends at "release2" or a close.
void Serve(int fd, const std::string& path, Drained* out) {
  std::string body;
  AddVar(&body, "server2", "60");
  AddVar(&body, "func", "protocol");
  const std::string protocol = Frame(body);
  body.clear();
  const std::pair<const char*, std::string> sendVars[] = {{"path", path},
                                                          {"handle", "h"},
                                                          {"type", "1"},
                                                          {"open", "dm-OpenFile"},
                                                          {"write", "dm-WriteFile"},
                                                          {"confirm", "dm-SubmitFile"},
                                                          {"decline", "dm-Decline"},
                                                          {"func", "client-SendFile"}};
  for (const auto& [n, v] : sendVars) AddVar(&body, n, v);
  const std::string sendFile = Frame(body);
  body.clear();
  AddVar(&body, "func", "release");
  const std::string release = Frame(body);

  std::vector<char> in;
  Vars vars;
  for (;;) {
    char header[5];
    if (!ReadAll(fd, header, 5)) break;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    if (in.size() < n) in.resize(n);
    if (!ReadAll(fd, in.data(), n) || !ParseBody(in, n, &vars)) break;
    std::string func;
    for (const auto& [name, v] : vars)
      if (name == "func") func.assign(in.data() + v.first, v.second);
    auto value = [&](const char* name) {
      for (const auto& [k, v] : vars)
        if (k == name) return std::string(in.data() + v.first, v.second);
      return std::string();
    };
    if (func == "protocol") {
      if (!WriteAll(fd, protocol)) break;
    } else if (func == "flush1") {
      std::string reply;
      for (const auto& [k, v] : vars)
        if (k != "func") AddVar(&reply, k, std::string(in.data() + v.first, v.second));
      AddVar(&reply, "func", "flush2");
      if (!WriteAll(fd, Frame(reply))) break;
    } else if (func == "user-send") {
      if (!WriteAll(fd, sendFile)) break;
    } else if (func.rfind("user-", 0) == 0) {
      // "discover" and anything else: done at once.
      if (!WriteAll(fd, release)) break;
    } else if (func == "dm-WriteFile") {
      for (const auto& [k, v] : vars)
        if (k == "data") out->writeBytes += v.second;
    } else if (func == "dm-SubmitFile" || func == "dm-Decline") {
      out->final = func;
      out->digest = value("digest");
      out->fileSize = value("fileSize");
      if (!WriteAll(fd, release)) break;
    } else if (func == "release2") {
      break;
    }
  }
  close(fd);
}

// The file's bytes: pseudo-random, so nothing downstream can shortcut them.
std::string MakeFile(const std::string& path, int64_t size) {
  std::mt19937_64 gen(42);
  std::string block(kBlock, '\0');
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  MD5 md5;
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(kBlock)) {
    for (size_t i = 0; i < kBlock; i += 8) {
      const uint64_t v = gen();
      std::memcpy(&block[i], &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, kBlock));
    f.write(block.data(), static_cast<std::streamsize>(n));
    md5.UpdateBytes(block.data(), n);
  }
  StrBuf hex;
  md5.Final(&hex);
  return hex.ToString();
}

void BM_SendLongFile(benchmark::State& state) {
  char dir[] = "/tmp/send_benchXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/big.bin";
  const std::string want = MakeFile(path, bytes);
  std::string memory;
  {
    std::ifstream f(path, std::ios::binary);
    memory.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  double oursNs = 0, referenceNs = 0;
  for (auto _ : state) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      state.SkipWithError("no listener");
      break;
    }
    Drained drained;
    std::thread server([&] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) Serve(fd, path, &drained);
    });
    const std::string port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const auto t0 = bench::Clock::now();
    {
      ClientApi api;
      api.SetPort(port.c_str());
      Error e;
      api.Init(&e);
      ClientUserNULL user;
      api.Run("send", &user);
      api.Final(&e);
    }
    const auto t1 = bench::Clock::now();
    server.join();
    close(listener);
    oursNs += static_cast<double>(bench::Nanos(t0, t1));
    if (drained.final != "dm-SubmitFile" || drained.digest != want || drained.writeBytes != bytes ||
        drained.fileSize != std::to_string(bytes)) {
      state.SkipWithError(("the server got " + drained.final + " " + drained.digest + " " +
                           std::to_string(drained.writeBytes) + " bytes")
                              .c_str());
      break;
    }
    const auto r0 = bench::Clock::now();
    MD5 md5;
    for (size_t at = 0; at < memory.size(); at += kBlock)
      md5.UpdateBytes(memory.data() + at, std::min(kBlock, memory.size() - at));
    StrBuf hex;
    md5.Final(&hex);
    benchmark::DoNotOptimize(hex);
    referenceNs += static_cast<double>(bench::Nanos(r0, bench::Clock::now()));
  }
  const bench::Times t = bench::ReportRatio(state, oursNs, referenceNs);
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(bytes), t.ours_ns);
  state.counters["reference_MBps"] = bench::MBps(static_cast<double>(bytes), t.reference_ns);
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_SendLongFile)->Iterations(3)->Unit(benchmark::kMillisecond);

// --- Delta receive

// The whole file at path, read in one call (character by character, a gigabyte took seconds of the
// untimed part of every round); empty when it cannot be read.
std::string ReadWhole(const std::string& path) {
  std::string out;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return out;
  out.resize(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  if (!f.read(out.data(), static_cast<std::streamsize>(out.size()))) out.clear();
  return out;
}

struct DeltaPlan {
  std::string path;
  std::string fresh;        // the new content
  std::string freshDigest;  // its MD5
  std::string map;          // the new content's chunk map
  std::vector<ChunkRecord> records;
  // A digest's first record, so the peer finds the chunks asked for without a search.
  std::unordered_map<std::string, size_t> recordOf;
};

// Serves "user-delta" (chunk map, the chunks asked for) or "user-plain" (the whole new content),
// each ending with a "client-Ack" whose answer must be the confirmation. Sets *ok accordingly.
void ServeDelta(int fd, const DeltaPlan& plan, bool* ok) {
  const std::string protocol = Frame(Body({{"server2", "60"}, {"func", "protocol"}}));
  const std::string release = Frame(Body({{"func", "release"}}));
  const std::string open = Frame(Body({{"path", plan.path},
                                       {"handle", "f"},
                                       {"type", "1"},
                                       {"digest", plan.freshDigest},
                                       {"func", "client-OpenFile"}}));
  const std::string closeFile =
      Frame(Body({{"handle", "f"}, {"commit", ""}, {"func", "client-CloseFile"}}));
  const std::string ack = Frame(Body({{"handle", "f"},
                                      {"confirm", "dm-Confirmed"},
                                      {"decline", "dm-Declined"},
                                      {"func", "client-Ack"}}));
  std::vector<char> in;
  Vars vars;
  std::string asked;
  int64_t total = -1, listed = 0;
  *ok = false;
  for (;;) {
    char header[5];
    if (!ReadAll(fd, header, 5)) break;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    if (in.size() < n) in.resize(n);
    if (!ReadAll(fd, in.data(), n) || !ParseBody(in, n, &vars)) break;
    auto value = [&](const char* name) {
      for (const auto& [k, v] : vars)
        if (k == name) return std::string(in.data() + v.first, v.second);
      return std::string();
    };
    const std::string func = value("func");
    if (func == "protocol") {
      if (!WriteAll(fd, protocol)) break;
    } else if (func == "flush1") {
      std::string reply;
      for (const auto& [k, v] : vars)
        if (k != "func") AddVar(&reply, k, std::string(in.data() + v.first, v.second));
      AddVar(&reply, "func", "flush2");
      if (!WriteAll(fd, Frame(reply))) break;
    } else if (func == "user-delta") {
      if (!WriteAll(fd, Frame(Body({{"path", plan.path},
                                    {"index", "1"},
                                    {"confirm", "dm-ChunkMapReply"},
                                    {"chunkMap", plan.map},
                                    {"func", "client-ChunkMap"}}))))
        break;
    } else if (func == "dm-ChunkMapReply") {
      if (value("status") != "exists") {
        WriteAll(fd, release);
        continue;
      }
      total = std::stoll(value("total"));
      listed += std::stoll(value("count"));
      asked += value("data");
      if (listed < total) continue;
      // Each chunk goes out as soon as it is framed: the client works on the first while the
      // peer frames the next, as a server streaming them would.
      bool sent = WriteAll(fd, open);
      for (size_t at = 0; sent && at + 64 <= asked.size(); at += 64) {
        const auto found = plan.recordOf.find(asked.substr(at, 64));
        if (found == plan.recordOf.end()) continue;
        const ChunkRecord& r = plan.records[found->second];
        sent = WriteAll(fd, Frame(Body({{"handle", "f"},
                                        {"path", plan.path},
                                        {"hash", asked.substr(at, 64)},
                                        {"data", plan.fresh.substr(static_cast<size_t>(r.offset),
                                                                   static_cast<size_t>(r.length))},
                                        {"func", "client-WriteFileChunks"}})));
      }
      if (!sent || !WriteAll(fd, closeFile + ack)) break;
    } else if (func == "user-plain") {
      if (!WriteAll(fd, open)) break;
      for (size_t at = 0; at < plan.fresh.size(); at += kBlock) {
        const std::string piece = plan.fresh.substr(at, kBlock);
        if (!WriteAll(
                fd, Frame(Body({{"handle", "f"}, {"data", piece}, {"func", "client-WriteFile"}}))))
          break;
      }
      if (!WriteAll(fd, closeFile + ack)) break;
    } else if (func == "dm-Confirmed" || func == "dm-Declined") {
      *ok = func == "dm-Confirmed";
      if (!WriteAll(fd, release)) break;
    } else if (func.rfind("user-", 0) == 0) {
      if (!WriteAll(fd, release)) break;
    } else if (func == "release2") {
      break;
    }
  }
  close(fd);
}

// One command against a fresh peer; nanoseconds, or -1 when the peer was not satisfied.
double RunAgainstPeer(const char* command, const DeltaPlan& plan) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    return -1;
  }
  bool ok = false;
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) ServeDelta(fd, plan, &ok);
  });
  const std::string port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto t0 = bench::Clock::now();
  {
    ClientApi api;
    api.SetPort(port.c_str());
    Error e;
    api.Init(&e);
    ClientUserNULL user;
    api.Run(command, &user);
    api.Final(&e);
  }
  const auto t1 = bench::Clock::now();
  server.join();
  close(listener);
  return ok ? static_cast<double>(bench::Nanos(t0, t1)) : -1;
}

void BM_DeltaReceive(benchmark::State& state) {
  char dir[] = "/tmp/delta_benchXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  DeltaPlan plan;
  plan.path = std::string(dir) + "/f.bin";
  const std::string oldPath = std::string(dir) + "/old.bin";
  MakeFile(oldPath, bytes);
  const std::string old = ReadWhole(oldPath);
  // One chunk in a hundred changed: a byte flipped in its middle.
  plan.fresh = old;
  {
    ChunkMap oldMap;
    Error e;
    oldMap.CreateFromPath(oldPath.c_str(), &e);
    ChunkRecord r;
    oldMap.ResetIterator();
    for (int i = 0; oldMap.Next(&r); ++i)
      if (i % 100 == 50) plan.fresh[static_cast<size_t>(r.offset + r.length / 2)] ^= 1;
    oldMap.ResetIterator();
  }
  const std::string freshPath = std::string(dir) + "/new.bin";
  {
    std::ofstream f(freshPath, std::ios::binary | std::ios::trunc);
    f.write(plan.fresh.data(), static_cast<std::streamsize>(plan.fresh.size()));
  }
  {
    ChunkMap freshMap;
    Error e;
    freshMap.CreateFromPath(freshPath.c_str(), &e);
    plan.map = freshMap.Bytes().ToString();
    ChunkRecord r;
    freshMap.ResetIterator();
    while (freshMap.Next(&r)) plan.records.push_back(r);
    freshMap.ResetIterator();
    for (size_t i = 0; i < plan.records.size(); ++i)
      plan.recordOf.emplace(plan.records[i].digest.ToString(), i);
  }
  {
    MD5 md5;
    md5.UpdateBytes(plan.fresh.data(), plan.fresh.size());
    StrBuf hex;
    md5.Final(&hex);
    plan.freshDigest = hex.ToString();
  }
  // A workspace file is seldom one written a moment ago: the copy is on the disk before a run
  // starts, so no run waits behind its write-out (a rename over a file still being written out
  // waits for it). And the client keeps the map it builds while answering only for a file whose
  // times have settled past the file system's coarse tick.
  auto reset = [&] {
    unlink(plan.path.c_str());
    std::filesystem::copy_file(oldPath, plan.path);
    const int fd = open(plan.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // One pass of mapping the old file, as the client makes it (once when the map it built for the
  // answer is reused for the first chunk, twice otherwise).
  double mapNs = 0;
  {
    const auto m0 = bench::Clock::now();
    ChunkMap again;
    Error e;
    again.CreateFromPath(oldPath.c_str(), &e);
    mapNs = static_cast<double>(bench::Nanos(m0, bench::Clock::now()));
  }
  // The digest the open asks to check is of the whole new file, which nothing can hash but in
  // order: one map pass and one MD5 of the new content (from memory, one thread) are the least a
  // delta receive that checks it can take.
  double md5Ns = 0;
  {
    const auto m0 = bench::Clock::now();
    MD5 md5;
    constexpr size_t kBlock = size_t{1} << 20;
    for (size_t at = 0; at < plan.fresh.size(); at += kBlock)
      md5.UpdateBytes(plan.fresh.data() + at, std::min(kBlock, plan.fresh.size() - at));
    StrBuf hex;
    md5.Final(&hex);
    md5Ns = static_cast<double>(bench::Nanos(m0, bench::Clock::now()));
    if (hex.ToString() != plan.freshDigest) {
      state.SkipWithError("the floor's digest differs");
      return;
    }
  }
  double oursNs = 0, referenceNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    const double delta = RunAgainstPeer("delta", plan);
    state.PauseTiming();
    if (delta < 0 || ReadWhole(plan.path) != plan.fresh) {
      state.SkipWithError("the delta receive did not give the new content");
      break;
    }
    reset();
    state.ResumeTiming();
    const double plain = RunAgainstPeer("plain", plan);
    if (plain < 0) {
      state.SkipWithError("the plain receive was not confirmed");
      break;
    }
    oursNs += delta;
    referenceNs += plain;
  }
  const bench::Times t = bench::ReportRatio(state, oursNs, referenceNs);
  state.counters["delta_s"] = t.ours_ns / 1e9;
  state.counters["plain_s"] = t.reference_ns / 1e9;
  state.counters["chunks"] = static_cast<double>(plan.records.size());
  state.counters["map_pass_s"] = mapNs / 1e9;
  state.counters["md5_s"] = md5Ns / 1e9;
  const double floorNs = mapNs + md5Ns;
  state.counters["floor_s"] = floorNs / 1e9;
  if (t.ours_ns > 0) state.counters["ratio_to_floor"] = floorNs / t.ours_ns;
  state.counters["ratio_floor"] = t.reference_ns / floorNs;
  unlink(plan.path.c_str());
  unlink(oldPath.c_str());
  unlink(freshPath.c_str());
  rmdir(dir);
}
BENCHMARK(BM_DeltaReceive)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchmarks(argc, argv, {{"--bytes", &bytes}}); }
