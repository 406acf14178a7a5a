// Gzip files through FileIOCompress beside zlib alone in memory at the same level, in the same run:
// writing compresses plain bytes into a file (reference: deflate into memory with the CRC-32 gzip
// needs), reading decompresses the file (reference: inflate from memory). "ratio" is zlib's time
// over ours (the goal is at least 0.9: the file layer and the framing should cost little). Each
// iteration checks the bytes read back equal the bytes written.
//
// Flag (removed before Google Benchmark reads the rest): --bytes=N, the plain size (default 128M;
// the goal is stated for 1G).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

int64_t g_bytes = int64_t{128} << 20;
constexpr int kPiece = 1 << 20;

// Text-like content: words from a small vocabulary, so deflate has work of a realistic kind.
const std::string& Plain() {
  static const std::string text = [] {
    static const char* const kWords[] = {"file",    "change", "depot",   "client",
                                         "sync",    "view",   "//main/", "0x1F",
                                         "resolve", "\n",     "submit",  "    "};
    std::mt19937 r(5);
    std::string s;
    s.reserve(static_cast<size_t>(g_bytes) + 16);
    while (s.size() < static_cast<size_t>(g_bytes)) {
      s += kWords[r() % 12];
      s += static_cast<char>('a' + r() % 26);
    }
    s.resize(static_cast<size_t>(g_bytes));
    return s;
  }();
  return text;
}

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/z7-gzip-bench-" + std::to_string(getpid());
}

void WriteOurs(const std::string& path, Error* e) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY | TYPE_C_GZIP));
  f->SetPath(StrPtr(path.c_str()));
  f->perms_ = PERM_RW;
  f->Open(FOM_WRITE, e);
  const std::string& plain = Plain();
  for (size_t at = 0; at < plain.size() && !e->Test(); at += kPiece)
    f->Write(plain.data() + at, static_cast<int>(std::min<size_t>(kPiece, plain.size() - at)), e);
  f->Close(e);
}

bool ReadOurs(const std::string& path, Error* e) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY | TYPE_C_GZIP));
  f->SetPath(StrPtr(path.c_str()));
  f->Open(FOM_READ, e);
  std::vector<char> buf(kPiece);
  const std::string& plain = Plain();
  size_t at = 0;
  bool same = true;
  for (;;) {
    const int n = f->Read(buf.data(), kPiece, e);
    if (n <= 0) break;
    same = same && at + n <= plain.size() && plain.compare(at, n, buf.data(), n) == 0;
    at += n;
  }
  f->Close(e);
  return same && at == plain.size();
}

std::string DeflateReference() {
  const std::string& plain = Plain();
  z_stream zs{};
  deflateInit2(&zs, TunableTable::Value(kTuneZlibCompressionLevel), Z_DEFLATED, -15, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  benchmark::DoNotOptimize(
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
  return out;
}

bool InflateReference(const std::string& raw) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::vector<char> buf(kPiece);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  size_t total = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  int r;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = kPiece;
    r = inflate(&zs, Z_NO_FLUSH);
    const size_t n = kPiece - zs.avail_out;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    total += n;
  } while (r == Z_OK);
  inflateEnd(&zs);
  benchmark::DoNotOptimize(crc);
  return r == Z_STREAM_END && total == Plain().size();
}

void BM_GzipWrite(benchmark::State& state) {
  const std::string path = TempPath();
  Plain();
  std::string fault;
  bench::Compare(
      state,
      [&] {
        Error e;
        WriteOurs(path, &e);
        if (e.Test()) fault = e.FmtText().ToString();
      },
      [&] { benchmark::DoNotOptimize(DeflateReference()); });
  Error e;
  if (fault.empty() && !ReadOurs(path, &e)) fault = "the file does not read back";
  std::remove(path.c_str());
  if (!fault.empty()) state.SkipWithError(fault.c_str());
}
BENCHMARK(BM_GzipWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GzipRead(benchmark::State& state) {
  const std::string path = TempPath();
  Error e;
  WriteOurs(path, &e);
  const std::string raw = DeflateReference();
  std::string fault;
  bench::Compare(
      state,
      [&] {
        Error r;
        if (!ReadOurs(path, &r) || r.Test()) fault = "the file does not read back";
      },
      [&] {
        if (!InflateReference(raw)) fault = "zlib does not read its own data back";
      });
  std::remove(path.c_str());
  if (!fault.empty()) state.SkipWithError(fault.c_str());
}
BENCHMARK(BM_GzipRead)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes}});
}
