// Loading a large settings file through EnvSettings (a configuration file of 64,000 lines by
// default, `--lines=N`) against reading the same file line by line into a std::unordered_map that
// keeps the first value of each name; "ratio" is the reference's time over ours. Every line of ours
// also goes to the tunables and is resolved against the sources that rank above the file, so the
// ratio shows that cost; what it must show is that the time grows with the lines, not their square.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>

#include "bench/bench_util.h"
#include "platform/registry.h"
#include "support/envsettings.h"

namespace {

int64_t g_lines = 64000;

// A private directory holding the configuration file, the registry root and a home, so nothing
// outside it is read or written; removed at exit.
struct Fixture {
  std::string dir;
  std::string config;

  Fixture() {
    char tmpl[] = "/tmp/z7-settings-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
    config = dir + "/z7config.txt";
    mkdir((dir + "/home").c_str(), 0700);
    setenv("Z7REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("Z7CONFIG", config.c_str(), 1);
    unsetenv("Z7ENVIRO");
    // The keys hold a few values, as a user's would; the file's names are not among them.
    platform::registry::Key key;
    if (platform::registry::OpenKey(platform::registry::Hive::kUser, EnvSettings::kRegistryPath,
                                    true, &key) == 0) {
      for (int i = 0; i < 50; ++i) key.Set("Z7R_" + std::to_string(i), std::string(200, 'r'));
    }
  }
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }

  void Write(int64_t lines) const {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    for (int64_t i = 0; i < lines; ++i)
      out << "Z7S_" << i << "=value of setting " << i << " in /some/directory/path\n";
  }
};

// The reference: the file's lines into a map, the first line for a name winning.
void ReadIntoMap(const std::string& path, std::unordered_map<std::string, std::string>* map) {
  map->clear();
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    map->try_emplace(line.substr(0, eq), line.substr(eq + 1));
  }
}

void BM_LoadSettingsFile(benchmark::State& state) {
  static Fixture fixture;
  fixture.Write(g_lines);
  const StrPtr dir(fixture.dir.c_str());
  std::unordered_map<std::string, std::string> reference;

  // Both sides must have read the same settings.
  {
    EnvSettings settings;
    settings.LoadConfig(dir);
    ReadIntoMap(fixture.config, &reference);
    if (static_cast<int64_t>(reference.size()) != g_lines) {
      state.SkipWithError("the reference read the wrong number of lines");
      return;
    }
    for (const auto& [name, value] : reference) {
      const char* got = settings.Get(name.c_str());
      if (!got || value != got) {
        state.SkipWithError(("settings differ at " + name).c_str());
        return;
      }
    }
  }

  bench::Compare(
      state,
      [&] {
        EnvSettings settings;
        settings.LoadConfig(dir);
        benchmark::DoNotOptimize(settings.ConfigFile());
      },
      [&] {
        ReadIntoMap(fixture.config, &reference);
        benchmark::DoNotOptimize(reference.size());
      });
  state.counters["lines"] = static_cast<double>(g_lines);
}
BENCHMARK(BM_LoadSettingsFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--lines", &g_lines}});
}
