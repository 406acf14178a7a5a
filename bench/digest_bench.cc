// File digests through FileSys's own digest functions beside the same digests computed straight
// from memory (OpenSSL, BLAKE3) in the same run, over a 1 GB file: MD5 (DigestMD5), SHA-256 and the
// git blob digest, a SHA-1 (Digest with DIGEST_SHA256, DIGEST_GITBLOB and DIGEST_GITBLOB_STAT; the
// plain git blob kind takes the size from the open file and reads it once, a second time only when
// the content read is of another length). FileSys has no digest function of
// its own for BLAKE3, so that one reads through a binary FileSys in the digest functions' piece
// size into the BLAKE3 object, as the client's BLAKE3 callers do. "ratio" is the memory time over
// ours, as in the other benchmarks the reference's time over ours (1 means reading costs nothing;
// the goal is at least 0.9); "ratio_read" is plain read() of the same pieces beside the same
// reference. The file is written once and is in the page cache when measured: this measures the
// read path, not the disk.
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
#include "files/filesys.h"
#include "support/error.h"

namespace {

int64_t g_bytes = int64_t{1} << 30;

enum Kind { kMD5, kSHA256, kGitBlob, kGitBlobStat, kBlake3 };
const char* const kNames[] = {"MD5", "SHA256", "git blob", "git blob (size from stat)", "BLAKE3"};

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

std::string LowerHex(const unsigned char* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// The git blob header of a size.
std::string BlobHeader(int64_t size) {
  return "blob " + std::to_string(size) + std::string(1, '\0');
}

// One digest of the kind over pieces, with OpenSSL's EVP interface (or BLAKE3), in the kind's text.
class Feeder {
 public:
  explicit Feeder(Kind kind) : kind_(kind) {
    if (kind_ == kBlake3) {
      blake3_hasher_init(&blake3_);
      return;
    }
    md_ = EVP_MD_fetch(nullptr,
                       kind_ == kMD5      ? "MD5"
                       : kind_ == kSHA256 ? "SHA256"
                                          : "SHA1",
                       nullptr);
    ctx_ = EVP_MD_CTX_new();
    if (md_ && ctx_) EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  ~Feeder() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void Add(const char* p, size_t n) {
    if (kind_ == kBlake3) {
      blake3_hasher_update(&blake3_, p, n);
    } else if (ctx_) {
      EVP_DigestUpdate(ctx_, p, n);
    }
  }

  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    if (kind_ == kBlake3) {
      blake3_hasher_finalize(&blake3_, d, BLAKE3_OUT_LEN);
      return LowerHex(d, BLAKE3_OUT_LEN);
    }
    unsigned int n = 0;
    if (!md_ || !ctx_ || EVP_DigestFinal_ex(ctx_, d, &n) != 1) return "digest failed";
    std::string hex = LowerHex(d, n);
    // MD5 texts are upper case.
    if (kind_ == kMD5) {
      for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
  }

 private:
  Kind kind_;
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  blake3_hasher blake3_;
};

// Ours: FileSys's own digest function of the kind over a binary FileSys; BLAKE3, which has none,
// reads through the FileSys in the digest functions' piece size.
std::string DigestThroughFileSys(Kind kind, const std::string& path, std::vector<char>& buffer) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  Error e;
  StrBuf out;
  switch (kind) {
    case kMD5:
      f->DigestMD5(&out, &e);
      break;
    case kSHA256:
      f->Digest(DIGEST_SHA256, &out, &e);
      break;
    case kGitBlob:
      f->Digest(DIGEST_GITBLOB, &out, &e);
      break;
    case kGitBlobStat:
      f->Digest(DIGEST_GITBLOB_STAT, &out, &e);
      break;
    case kBlake3: {
      f->Open(FOM_READ, &e);
      if (e.Test()) break;
      Feeder feeder(kind);
      for (;;) {
        const int n = f->Read(buffer.data(), static_cast<int>(buffer.size()), &e);
        if (n <= 0 || e.Test()) break;
        feeder.Add(buffer.data(), static_cast<size_t>(n));
      }
      f->Close(&e);
      out.Set(feeder.Hex().c_str());
      break;
    }
  }
  return e.Test() ? "digest through FileSys failed" : out.ToString();
}

// The same pieces through plain read(), without the file layer.
std::string DigestThroughRead(Kind kind, const std::string& path, int64_t size,
                              std::vector<char>& buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed";
  Feeder feeder(kind);
  if (kind == kGitBlob || kind == kGitBlobStat) {
    const std::string header = BlobHeader(size);
    feeder.Add(header.data(), header.size());
  }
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
  Feeder feeder(kind);
  if (kind == kGitBlob || kind == kGitBlobStat) {
    const std::string header = BlobHeader(static_cast<int64_t>(bytes.size()));
    feeder.Add(header.data(), header.size());
  }
  feeder.Add(bytes.data(), bytes.size());
  return feeder.Hex();
}

void BM_FileDigest(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Content& content = TheContent();
  if (content.path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  std::vector<char> buffer(static_cast<size_t>(FileSys::kDigestPieceSize));
  const int64_t size = static_cast<int64_t>(content.bytes.size());
  // The three must agree before their times mean anything.
  const std::string want = DigestFromMemory(kind, content.bytes);
  if (DigestThroughFileSys(kind, content.path, buffer) != want ||
      DigestThroughRead(kind, content.path, size, buffer) != want) {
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
    benchmark::DoNotOptimize(DigestThroughRead(kind, content.path, size, buffer));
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
    ->Arg(kSHA256)
    ->Arg(kGitBlob)
    ->Arg(kGitBlobStat)
    ->Arg(kBlake3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}});
}
