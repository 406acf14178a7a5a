// MD5, SHA-1, SHA-256 and BLAKE3 of a 1 GB file, read through a binary FileSys and through plain
// read() into the digest objects, beside the same digests computed straight from memory with
// OpenSSL and BLAKE3 in the same run. "ratio" is the memory time over the FileSys time, as in the
// other benchmarks the reference's time over ours (1 means reading costs nothing; the goal is at
// least 0.9); "ratio_read" is the same for plain read(). The file is written once and is in the
// page cache when measured: this measures the read path, not the disk.
//
// Flag (removed before Google Benchmark reads the rest): --bytes=N, the file size (default 1G) for
// a shorter run; N takes a K, M or G suffix.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blake3.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "support/error.h"

namespace {

int64_t g_bytes = int64_t{1} << 30;

enum Kind { kMD5, kSHA1, kSHA256, kBlake3 };
const char* const kNames[] = {"MD5", "SHA1", "SHA256", "BLAKE3"};

// The content, in memory and in a file under the temporary directory, made once per run.
struct Content {
  std::vector<char> bytes;
  std::string path;

  Content() : bytes(static_cast<size_t>(g_bytes)) {
    std::mt19937_64 rng(1234);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/z7-digest-bench-" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      path.clear();
  }
  ~Content() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

Content& TheContent() {
  static Content content;
  return content;
}

// Feeds one digest object chunk by chunk and gives the hexadecimal result.
class Feeder {
 public:
  explicit Feeder(Kind kind) : kind_(kind) {
    if (kind_ == kBlake3) hasher_ = Blake3::Make();
  }
  ~Feeder() { Blake3::Free(hasher_); }

  void Add(const char* p, size_t n) {
    switch (kind_) {
      case kMD5:
        md5_.UpdateBytes(p, n);
        break;
      case kSHA1:
        sha1_.UpdateBytes(p, n);
        break;
      case kSHA256:
        sha256_.UpdateBytes(p, n);
        break;
      case kBlake3:
        Blake3::Update(hasher_, p, n);
        break;
    }
  }

  std::string Hex() {
    StrBuf out;
    switch (kind_) {
      case kMD5:
        md5_.Final(&out);
        break;
      case kSHA1: {
        SHA1Digest d;
        sha1_.Final(&d);
        SHA1::ToHex(d, &out);
        break;
      }
      case kSHA256: {
        SHA256Digest d;
        sha256_.Final(&d);
        SHA256::ToHex(d, &out);
        break;
      }
      case kBlake3: {
        uint8_t d[Blake3::kSize];
        Blake3::Finish(hasher_, d);
        return LowerHex(d, sizeof d);
      }
    }
    return out.ToString();
  }

  static std::string LowerHex(const uint8_t* d, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += kDigits[d[i] >> 4];
      s += kDigits[d[i] & 15];
    }
    return s;
  }

 private:
  Kind kind_;
  MD5 md5_;
  SHA1 sha1_;
  SHA256 sha256_;
  Blake3::Hasher* hasher_ = nullptr;
};

// The file read through a binary FileSys in chunks of filesys.bufsize, as the file layer's digest
// loops read it.
std::string DigestThroughFileSys(Kind kind, const std::string& path, std::vector<char>& buffer) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  Error e;
  f->Open(FOM_READ, &e);
  if (e.Test()) return "open failed";
  Feeder feeder(kind);
  for (;;) {
    const int n = f->Read(buffer.data(), static_cast<int>(buffer.size()), &e);
    if (n <= 0) break;
    feeder.Add(buffer.data(), static_cast<size_t>(n));
  }
  f->Close(&e);
  return e.Test() ? "read failed" : feeder.Hex();
}

// The same loop over plain read(), without the file layer.
std::string DigestThroughRead(Kind kind, const std::string& path, std::vector<char>& buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed";
  Feeder feeder(kind);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    feeder.Add(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  return feeder.Hex();
}

// The reference: the libraries over the bytes in memory in one call.
std::string DigestFromMemory(Kind kind, const std::vector<char>& bytes) {
  if (kind == kBlake3) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    uint8_t d[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, d, sizeof d);
    return Feeder::LowerHex(d, sizeof d);
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, kNames[kind], nullptr);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = md && EVP_Digest(bytes.data(), bytes.size(), d, &n, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) return "digest failed";
  std::string hex = Feeder::LowerHex(d, n);
  // MD5 texts are upper case.
  if (kind == kMD5) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

void BM_FileDigest(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Content& content = TheContent();
  if (content.path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  std::vector<char> buffer(static_cast<size_t>(FileSys::BufferSize()));
  // The three must agree before their times mean anything.
  const std::string want = DigestFromMemory(kind, content.bytes);
  if (DigestThroughFileSys(kind, content.path, buffer) != want ||
      DigestThroughRead(kind, content.path, buffer) != want) {
    state.SkipWithError("digests differ");
    return;
  }
  int64_t filesys_ns = 0;
  int64_t read_ns = 0;
  int64_t memory_ns = 0;
  for (auto _ : state) {
    const auto t0 = bench::Clock::now();
    benchmark::DoNotOptimize(DigestThroughFileSys(kind, content.path, buffer));
    const auto t1 = bench::Clock::now();
    benchmark::DoNotOptimize(DigestThroughRead(kind, content.path, buffer));
    const auto t2 = bench::Clock::now();
    benchmark::DoNotOptimize(DigestFromMemory(kind, content.bytes));
    const auto t3 = bench::Clock::now();
    filesys_ns += bench::Nanos(t0, t1);
    read_ns += bench::Nanos(t1, t2);
    memory_ns += bench::Nanos(t2, t3);
  }
  // FileSys is ours; plain read() is a second measure of the same path without the file layer.
  const bench::Times t =
      bench::ReportRatio(state, static_cast<double>(filesys_ns), static_cast<double>(memory_ns));
  const double iterations = static_cast<double>(state.iterations());
  const double read_per_iteration = iterations > 0 ? static_cast<double>(read_ns) / iterations : 0;
  const double bytes = static_cast<double>(content.bytes.size());
  state.SetLabel(kNames[kind]);
  state.counters["filesys_MBps"] = bench::MBps(bytes, t.ours_ns);
  state.counters["read_MBps"] = bench::MBps(bytes, read_per_iteration);
  state.counters["memory_MBps"] = bench::MBps(bytes, t.reference_ns);
  state.counters["ratio_read"] =
      bench::Ratio(static_cast<double>(read_ns), static_cast<double>(memory_ns));
}
BENCHMARK(BM_FileDigest)
    ->Arg(kMD5)
    ->Arg(kSHA1)
    ->Arg(kSHA256)
    ->Arg(kBlake3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}});
}
