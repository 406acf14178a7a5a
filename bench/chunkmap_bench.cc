// The chunk map of a 1 GB file through ChunkMap::CreateFromPath beside `b3sum --no-mmap
// --num-threads 1` hashing the same file, in the same run. "ratio" is b3sum's time over ours (the
// goal is at least 0.5: a map costs the rolling hash and a BLAKE3 per chunk on top of what b3sum
// does). The map is made on the threads CreateFromPath takes for a large file; "serial_ns" is the
// same map made on the calling thread alone in each iteration, and "threads_gain" our time over
// that one (the goal is well under 0.5). The file is written once and is in the page cache when
// measured. Each iteration checks, untimed, that every chunk of both maps (offset, length, digest)
// is the one the tests' independent chooser and BLAKE3 of the chunk's bytes give, and that b3sum's
// digest equals our BLAKE3 of the content.
//
// Flag (removed before Google Benchmark reads the rest): --bytes=N, the file size (default 1G).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/chunk/chunkmap.h"
#include "files/chunk/testing/chunk_oracle.h"
#include "files/digest.h"
#include "support/error.h"

namespace {

int64_t g_bytes = int64_t{1} << 30;

// A chunk as the independent chooser cuts it.
struct Expected {
  size_t length;
  std::string digest;
};

struct Content {
  std::string path;
  std::string b3hex;
  std::vector<Expected> chunks;

  Content() {
    std::vector<uint8_t> bytes(static_cast<size_t>(g_bytes));
    std::mt19937_64 rng(99);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    size_t at = 0;
    for (size_t n : files::testing::OracleLengths(bytes)) {
      chunks.push_back({n, files::testing::HexOfBlake3(bytes.data() + at, n)});
      at += n;
    }
    uint8_t d[Blake3::kSize];
    Blake3::Digest(bytes.data(), bytes.size(), d);
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t c : d) {
      b3hex += kDigits[c >> 4];
      b3hex += kDigits[c & 15];
    }
    const char* dir = std::getenv("TMPDIR");
    path =
        std::string(dir && *dir ? dir : "/tmp") + "/z7-chunkmap-bench-" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      path.clear();
  }
  ~Content() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

std::string B3sum(const std::string& path) {
  const std::string command = "b3sum --no-mmap --num-threads 1 --no-names '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  std::string s = got ? line : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The first chunk of the map that differs from the chooser's, or "" when every one agrees.
std::string Disagreement(ChunkMap* map, const std::vector<Expected>& want) {
  map->ResetIterator();
  ChunkRecord r;
  size_t i = 0;
  int64_t offset = 0;
  std::string fault;
  for (; fault.empty() && map->Next(&r); ++i) {
    if (i >= want.size()) {
      fault = "the map has more chunks than the chooser's " + std::to_string(want.size());
    } else if (r.offset != offset || r.length != static_cast<int64_t>(want[i].length)) {
      fault = "chunk " + std::to_string(i) + " is " + std::to_string(r.length) + " bytes at " +
              std::to_string(r.offset) + ", the chooser's " + std::to_string(want[i].length) +
              " at " + std::to_string(offset);
    } else if (r.digest.ToString() != want[i].digest) {
      fault = "chunk " + std::to_string(i) + " has another digest than BLAKE3 of its bytes";
    }
    offset += r.length;
  }
  map->ResetIterator();
  if (fault.empty() && i != want.size())
    fault =
        "the map has " + std::to_string(i) + " chunks, the chooser " + std::to_string(want.size());
  return fault;
}

void BM_ChunkMapOfAFile(benchmark::State& state) {
  static Content content;
  if (content.path.empty()) {
    state.SkipWithError("cannot write the content file");
    return;
  }
  std::string fault;
  double ours = 0;
  double reference = 0;
  double serial = 0;
  ChunkMapPlan oneThread;
  oneThread.parallelFrom = INT64_MAX;
  for (auto _ : state) {
    ChunkMap map;
    ChunkMap serialMap;
    Error e;
    const auto t0 = bench::Clock::now();
    map.CreateFromPath(content.path.c_str(), &e);
    const auto t1 = bench::Clock::now();
    const std::string b3 = B3sum(content.path);
    const auto t2 = bench::Clock::now();
    serialMap.CreateFromPath(content.path.c_str(), &e, oneThread);
    const auto t3 = bench::Clock::now();
    ours += bench::Seconds(t0, t1);
    reference += bench::Seconds(t1, t2);
    serial += bench::Seconds(t2, t3);
    if (e.Test()) fault = "the map failed: " + e.FmtText().ToString();
    if (fault.empty()) fault = Disagreement(&map, content.chunks);
    if (fault.empty()) fault = Disagreement(&serialMap, content.chunks);
    if (fault.empty() && b3 != content.b3hex) fault = "b3sum disagrees with our BLAKE3";
    if (!fault.empty()) break;
  }
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const bench::Times t = bench::ReportRatio(state, ours * 1e9, reference * 1e9);
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(g_bytes), t.ours_ns);
  state.counters["b3sum_MBps"] = bench::MBps(static_cast<double>(g_bytes), t.reference_ns);
  state.counters["chunks"] = static_cast<double>(content.chunks.size());
  state.counters["serial_ns"] = serial * 1e9 / static_cast<double>(state.iterations());
  state.counters["threads_gain"] = bench::Ratio(serial, ours);
}
BENCHMARK(BM_ChunkMapOfAFile)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}});
}
