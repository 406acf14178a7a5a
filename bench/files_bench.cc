// Writing a tree of files the way the client installs workspace files: for each file a temporary
// name beside the target, the content read from the source file and written through a binary
// FileSys, close, rename over the target, then its time and mode set. Beside it, in the same run,
// `cp -r` of the same tree, which reads each source file the same way (and does less: no temporary
// name, no rename, no time). "ratio" is the cp time over the FileSys time,
// as in the other benchmarks the reference's time over ours (the goal, within 1.5x of cp, is 0.67
// or more).
//
// Flags of its own, taken out before Google Benchmark sees the rest (N takes a K, M or G suffix):
//   --small_files=N (4 KB each, default 2000; the full measure is 10000)
//   --large_files=N (default 10; the full measure is 100)
//   --large_mb=N    (size of each large file, default 10)
// The source tree is written once per run under TMPDIR; every iteration writes into fresh
// directories, removed again outside the timed part. Files stay in the page cache: this measures
// the file layer and the system calls, not the disk; before each side everything written so far is
// flushed (untimed), so neither side pays for the other's write-back.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/filesys.h"
#include "support/error.h"

namespace {

int64_t g_small_files = 2000;
int64_t g_large_files = 10;
int64_t g_large_mb = 10;

constexpr size_t kSmallBytes = 4096;
// The client receives a file in messages of a few kilobytes up to the network buffer size.
constexpr size_t kWriteChunk = 65536;

struct Tree {
  std::string root;                   // holds src/ and the iterations' destinations
  std::vector<std::string> names;     // relative paths
  std::vector<std::string> contents;  // the bytes of each
  bool ok = false;

  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/z7-files-bench-" + std::to_string(getpid());
    if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/src").c_str(), 0755) != 0) return;
    std::mt19937_64 rng(42);
    auto bytes = [&](size_t n) {
      std::string s(n, '\0');
      for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
      }
      return s;
    };
    // A hundred files to a directory, as a workspace spreads them.
    for (int i = 0; i < g_small_files; ++i) {
      names.push_back("small" + std::to_string(i / 100) + "/f" + std::to_string(i));
      contents.push_back(bytes(kSmallBytes));
    }
    for (int i = 0; i < g_large_files; ++i) {
      names.push_back("large/f" + std::to_string(i));
      contents.push_back(bytes(static_cast<size_t>(g_large_mb) << 20));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = root + "/src/" + names[i];
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) return;
      const bool written =
          std::fwrite(contents[i].data(), 1, contents[i].size(), f) == contents[i].size();
      if (std::fclose(f) != 0 || !written) return;
    }
    ok = true;
  }
  ~Tree() { Remove(root); }

  static void Remove(const std::string& path) {
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

// Installs every file of the tree under dest the client's way. False on the first failure.
bool WriteThroughFileSys(const Tree& tree, const std::string& dest) {
  const int64_t modTime = 1700000000;
  std::vector<char> buffer(kWriteChunk);
  std::string lastDir;
  for (size_t i = 0; i < tree.names.size(); ++i) {
    const std::string path = dest + "/" + tree.names[i];
    const std::string dir = path.substr(0, path.rfind('/'));
    Error e;
    std::unique_ptr<FileSys> target(FileSys::MakeForType(TYPE_BINARY));
    target->SetPath(StrPtr(path.c_str()));
    if (dir != lastDir) {
      target->MakeParentDirs(StrPtr(path.c_str()), &e);
      lastDir = dir;
    }
    std::unique_ptr<FileSys> temp(FileSys::MakeForType(TYPE_BINARY));
    temp->SetDeleteOnClose();
    temp->SetTempNameBeside(path.c_str());
    temp->perms_ = PERM_RO;
    temp->Open(FOM_WRITE, &e);
    // The content comes from the source file, as cp reads it.
    std::unique_ptr<FileSys> source(FileSys::MakeForType(TYPE_BINARY));
    source->SetPath(StrPtr((tree.root + "/src/" + tree.names[i]).c_str()));
    if (!e.Test()) source->Open(FOM_READ, &e);
    while (!e.Test()) {
      const int n = source->Read(buffer.data(), static_cast<int>(buffer.size()), &e);
      if (n <= 0 || e.Test()) break;
      temp->Write(buffer.data(), n, &e);
    }
    source->Close(&e);
    temp->Close(&e);
    if (!e.Test()) temp->Rename(target.get(), &e);
    target->modTime_ = modTime;
    if (!e.Test()) target->ChmodTime(&e);
    if (e.Test()) {
      std::fprintf(stderr, "%s\n", e.FmtText().Text());
      return false;
    }
  }
  return true;
}

bool CopyWithCp(const Tree& tree, const std::string& dest) {
  const std::string cmd = "cp -r '" + tree.root + "/src' '" + dest + "'";
  return std::system(cmd.c_str()) == 0;
}

// Every file of the tree is under dest with its bytes.
bool Check(const Tree& tree, const std::string& dest) {
  std::vector<char> got;
  for (size_t i = 0; i < tree.names.size(); ++i) {
    const std::string& want = tree.contents[i];
    got.assign(want.size() + 1, '\0');
    FILE* f = std::fopen((dest + "/" + tree.names[i]).c_str(), "rb");
    if (!f) return false;
    const size_t n = std::fread(got.data(), 1, got.size(), f);
    std::fclose(f);
    if (n != want.size() || std::memcmp(got.data(), want.data(), n) != 0) return false;
  }
  return true;
}

void BM_InstallTree(benchmark::State& state) {
  Tree& tree = TheTree();
  if (!tree.ok) {
    state.SkipWithError("cannot write the source tree");
    return;
  }
  int64_t filesys_ns = 0;
  int64_t cp_ns = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string viaFileSys = tree.root + "/filesys" + std::to_string(round);
    const std::string viaCp = tree.root + "/cp" + std::to_string(round);
    ++round;
    // Each side starts with nothing waiting to be written back: the other's gigabyte of dirty pages
    // would otherwise throttle whichever side comes second.
    ::sync();
    const auto t0 = bench::Clock::now();
    const bool wrote = WriteThroughFileSys(tree, viaFileSys);
    const auto t1 = bench::Clock::now();
    ::sync();
    const auto t1b = bench::Clock::now();
    const bool copied = CopyWithCp(tree, viaCp);
    const auto t2 = bench::Clock::now();
    state.PauseTiming();
    const bool same = wrote && copied && Check(tree, viaFileSys) && Check(tree, viaCp);
    Tree::Remove(viaFileSys);
    Tree::Remove(viaCp);
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("a tree came out incomplete");
      return;
    }
    filesys_ns += bench::Nanos(t0, t1);
    cp_ns += bench::Nanos(t1b, t2);
  }
  const bench::Times t =
      bench::ReportRatio(state, static_cast<double>(filesys_ns), static_cast<double>(cp_ns));
  state.SetLabel(std::to_string(g_small_files) + " x 4 KB + " + std::to_string(g_large_files) +
                 " x " + std::to_string(g_large_mb) + " MB");
  state.counters["filesys_ms"] = t.ours_ns / 1e6;
  state.counters["cp_ms"] = t.reference_ns / 1e6;
}
BENCHMARK(BM_InstallTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv,
                              {{"--small_files", &g_small_files, 0},
                               {"--large_files", &g_large_files, 0},
                               {"--large_mb", &g_large_mb, 0}});
}
