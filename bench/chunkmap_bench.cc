// The chunk map of a 1 GB file through ChunkMap::CreateFromPath beside `b3sum --no-mmap
// --num-threads 1` hashing the same file, in the same run. "ratio" is b3sum's time over ours (the
// goal is at least 0.5: a map costs the rolling hash and a BLAKE3 per chunk on top of what b3sum
// does). The file is written once and is in the page cache when measured. Each iteration checks
// the map covers every byte and that b3sum's digest equals our BLAKE3 of the content.
//
// Flag (removed before Google Benchmark reads the rest): --bytes=N, the file size (default 1G).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/chunk/chunkmap.h"
#include "files/digest.h"
#include "support/error.h"

namespace {

int64_t g_bytes = int64_t{1} << 30;

struct Content {
  std::string path;
  std::string b3hex;

  Content() {
    std::vector<char> bytes(static_cast<size_t>(g_bytes));
    std::mt19937_64 rng(99);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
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

void BM_ChunkMapOfAFile(benchmark::State& state) {
  static Content content;
  if (content.path.empty()) {
    state.SkipWithError("cannot write the content file");
    return;
  }
  std::string fault;
  const bench::Times t = bench::Compare(
      state,
      [&] {
        ChunkMap map;
        Error e;
        map.CreateFromPath(content.path.c_str(), &e);
        if (e.Test() || map.TotalSize() != g_bytes) fault = "the map does not cover the file";
      },
      [&] {
        if (B3sum(content.path) != content.b3hex) fault = "b3sum disagrees with our BLAKE3";
      });
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(g_bytes), t.ours_ns);
  state.counters["b3sum_MBps"] = bench::MBps(static_cast<double>(g_bytes), t.reference_ns);
}
BENCHMARK(BM_ChunkMapOfAFile)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}});
}
