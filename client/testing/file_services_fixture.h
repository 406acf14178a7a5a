// The fixture of the file-service tests: each runs the scripted test server's "files" scenario
// (see testserver/files.py) through a fresh connection, and a table row says what the user must
// have been told and what the disk must look like afterwards. The disk is the oracle: bytes, mode
// bits, modification time, links, and no temporary file left anywhere. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/scripted_server_test.h"
#include "files/digest.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace client::testing {

namespace fs = std::filesystem;
using client::testing::RecordingUser;
using client::testing::ScriptedServer;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode, time_t mtime) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// n bytes of a fixed pseudo-random sequence: content no chunker or compressor finds structure in.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline std::string Md5(const std::string& text) {
  MD5 md5;
  md5.Update(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
  StrBuf out;
  md5.Final(&out);
  return out.ToString();
}

// The process may write files of at most limit bytes while it lives; a write past it fails with
// EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = saved_;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_;
  sighandler_t oldHandler_;
};

// What one path must look like afterwards.
struct Expect {
  Expect(std::string p, std::optional<std::string> d, int w = -1, int64_t t = 0,
         std::string l = std::string())
      : path(std::move(p)), data(std::move(d)), writable(w), mtime(t), link(std::move(l)) {}
  std::string path;                 // relative to the test directory
  std::optional<std::string> data;  // nullopt: must not exist
  int writable;                     // 1 some write bit, 0 none, -1 not checked
  int64_t mtime;                    // 0: not checked
  std::string link;                 // non-empty: a link with this target
};

// Temporary files anywhere below dir.
inline std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
      out.push_back(it->path().string());
  }
  return out;
}

// Lines the user saw that are errors or acknowledgements (the output lines the scenario sends).
inline std::vector<std::string> Outcome(const RecordingUser& user) {
  std::vector<std::string> out;
  for (const std::string& line : user.lines)
    if (line != "done") out.push_back(line);
  return out;
}

// An expected "error: X" matches an error line containing X, "X*" a line beginning with X; other
// lines match exactly.
inline bool LineMatches(const std::string& got, const std::string& want) {
  // The sync time of a file whose time the server did not give is the clock's.
  if (!want.empty() && want.back() == '*')
    return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  if (want.rfind("error: ", 0) == 0)
    return got.rfind("error: ", 0) == 0 && got.find(want.substr(7)) != std::string::npos;
  return got == want;
}

// One run of the scenario: what to prepare (in the test directory), the steps, the lines the user
// must see (see LineMatches), the disk afterwards, and settings and tunables for the run.
struct Case {
  Case(const char* n, std::function<void(const std::string&)> b, std::string s,
       std::vector<std::string> l, std::vector<Expect> d,
       std::vector<std::pair<const char*, const char*>> en = {},
       std::vector<std::pair<const char*, int>> t = {})
      : name(n),
        before(std::move(b)),
        steps(std::move(s)),
        lines(std::move(l)),
        disk(std::move(d)),
        env(std::move(en)),
        tunables(std::move(t)) {}
  const char* name;
  std::function<void(const std::string& dir)> before;
  std::string steps;
  std::vector<std::string> lines;
  std::vector<Expect> disk;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::pair<const char*, int>> tunables;
};

class FileServicesTest : public client::testing::ScriptedServerTest {
 protected:
  // The test server's scenario; one whose "user-files" plays the same steps and more may replace
  // "files".
  std::string scenario_ = "files";
  // More options for the test server (a later one replaces an earlier one of the same name).
  std::vector<std::string> serverOptions_;

  void SetUp() override {
    ScriptedServerTest::SetUp();
    SetEnv("TEMP", Path("tmp"));
    fs::create_directories(Path("tmp"));
    fs::create_directories(Path("ws"));
  }

  // $WS becomes the workspace directory, $DIR the test directory.
  std::string Expand(std::string text) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$WS", Path("ws")},
                                     std::pair<std::string, std::string>{"$DIR", dir_.path()}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), value);
    }
    return text;
  }

  // Runs "files" with the steps through a fresh connection; the user's lines come back.
  void Run(const std::string& steps, RecordingUser* user) {
    ScriptedServer server;
    std::vector<std::string> options = {"--scenario", scenario_};
    options.insert(options.end(), serverOptions_.begin(), serverOptions_.end());
    ASSERT_TRUE(server.StartTcp(transcript_, options));
    {
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
      const std::string expanded = Expand(steps);
      const char* args[] = {expanded.c_str()};
      api.SetArguments(1, args);
      api.Store("ack", "client-Ack");
      api.Run("files", user);
      Error fe;
      api.Final(&fe);
    }
    server.Wait();
  }

  void CheckDisk(const std::vector<Expect>& expects) {
    for (const Expect& x : expects) {
      SCOPED_TRACE(x.path);
      const std::string p = Path(x.path);
      struct stat st;
      const bool there = ::lstat(p.c_str(), &st) == 0;
      if (!x.data && x.link.empty()) {
        EXPECT_FALSE(there) << p << " exists";
        continue;
      }
      ASSERT_TRUE(there) << p << " is missing";
      if (!x.link.empty()) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(p).string(), Expand(x.link));
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(p), *x.data);
      if (x.writable >= 0) {
        EXPECT_EQ((st.st_mode & 0222) != 0, x.writable == 1) << std::oct << st.st_mode;
      }
      if (x.mtime) {
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), x.mtime);
      }
    }
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  }

  // Runs every case from fresh "ws" and "outside" directories: its preparation, its settings and
  // tunables, the steps; then checks the lines and the disk. around, when given, is called with
  // the case's name and a function that does the run, so a test can watch over it.
  void RunCases(
      const std::vector<Case>& cases,
      const std::function<void(const Case&, const std::function<void()>&)>& around = nullptr) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(Path("ws"));
      fs::remove_all(Path("outside"));
      fs::create_directories(Path("ws"));
      fs::create_directories(Path("outside"));
      if (c.before) c.before(dir_.path());
      std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env;
      for (const auto& [name, value] : c.env)
        env.push_back(std::make_unique<platform::testing::ScopedEnv>(name, Expand(value)));
      std::vector<std::unique_ptr<support::testing::ScopedTunable>> tunables;
      for (const auto& [name, value] : c.tunables)
        tunables.push_back(std::make_unique<support::testing::ScopedTunable>(name, value));

      RecordingUser user;
      const std::function<void()> run = [&] { Run(c.steps, &user); };
      if (around)
        around(c, run);
      else
        run();
      const std::vector<std::string> got = Outcome(user);
      EXPECT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
      for (size_t j = 0; j < got.size() && j < c.lines.size(); ++j)
        EXPECT_TRUE(LineMatches(got[j], c.lines[j])) << got[j] << " vs " << c.lines[j];
      CheckDisk(c.disk);
    }
  }
};

}  // namespace client::testing
