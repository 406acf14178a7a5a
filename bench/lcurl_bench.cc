// The lcurl multi handle beside libcurl's multi API: 50 small transfers at once through one multi
// handle against the loopback test HTTP server, driven from a Lua loop in the script engine and
// from a C++ loop, in turns. Both sides must receive every byte of every answer.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"

namespace {

// Main hands the addresses of these sizes to RunBenchmarks under option names. They set the
// expected total: 50 transfers of 200 bytes make 10,000 bytes for each side in each round.
int64_t g_transfers = 50;
int64_t g_bytes = 200;
int64_t g_rounds = 7;

// A copy of the child's pid for Fail, which leaves through std::exit. That runs no destructors of
// locals, so ~Server would not stop the python process. It stays -1 until the fork has succeeded.
pid_t g_server = -1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "lcurl_bench: %s\n", what.c_str());
  if (g_server > 0) kill(g_server, SIGTERM);
  std::exit(1);
}

// testserver/http_server.py as a child for the run; its first line names the HTTP port.
class Server {
 public:
  // Starts the child with its standard output on a pipe and blocks until the first line has
  // arrived, so the port is known and Url() is complete when the constructor returns.
  explicit Server(const std::string& dir) {
    bench::FindSourceTree();
    int out[2];
    if (pipe(out) != 0) Fail("pipe");
    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    // The child drops both original pipe ends after dup2, leaving its standard output as its one
    // write end. It leaves through _exit, which keeps it from flushing stdio buffers and running
    // exit handlers inherited from the parent.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(std::getenv("Z7_SOURCE_DIR")) != 0) _exit(127);
      execlp("python3", "python3", "-m", "testserver.http_server", "--dir", dir.c_str(),
             "--max-seconds", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must close its own write end: otherwise a child that died early would never give
    // end of file, and the read loop below would block for good.
    close(out[1]);
    g_server = pid_;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // The port is the text before the first space, so "8080 8443" gives 8080. A child that exits
    // without printing leaves the line empty, which has no space and ends the run here.
    const size_t space = line.find(' ');
    if (space == std::string::npos) Fail("the test HTTP server did not start");
    url_ = "http://127.0.0.1:" + line.substr(0, space) + "/bytes?n=" + std::to_string(g_bytes);
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& Url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Leaves the bytes received in the global "received".
std::string LuaChunk(const std::string& url) {
  // The easy handles share one write closure, so n sums over all transfers. Each turn performs,
  // drains the finished messages, then waits up to a second while transfers remain. Lua lets the
  // until condition see the local "left" of the loop body.
  return "local m = lcurl.multi() local n = 0 "
         "local function write(d) n = n + #d end "
         "for i = 1, " +
         std::to_string(g_transfers) + " do m:add_handle(lcurl.easy{url = '" + url +
         "', writefunction = write}) end "
         "repeat local left = m:perform() "
         "while true do local e, ok, err = m:info_read(true) if e == 0 then break end "
         "if not ok then error(tostring(err)) end e:close() end "
         "if left > 0 then m:wait(1000) end until left == 0 "
         "m:close() received = n";
}

// Must return the full size * count: libcurl takes any other number as a write error and aborts
// the transfer. The handles share one counter without a lock because the callbacks run inside
// curl_multi_perform on the calling thread.
size_t CountBytes(char*, size_t size, size_t count, void* ud) {
  *static_cast<int64_t*>(ud) += static_cast<int64_t>(size * count);
  return size * count;
}

int64_t Reference(const std::string& url) {
  CURLM* m = curl_multi_init();
  int64_t received = 0;
  for (int64_t i = 0; i < g_transfers; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CountBytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
    curl_multi_add_handle(m, e);
  }
  // Starts at 1 only to enter the loop; curl_multi_perform overwrites it with the number of
  // unfinished transfers.
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(m, &running) != CURLM_OK) Fail("curl_multi_perform");
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result != CURLE_OK) Fail(curl_easy_strerror(msg->data.result));
      // The handle is copied out first, since the message does not survive
      // curl_multi_remove_handle. Removal comes before cleanup, as libcurl requires.
      CURL* e = msg->easy_handle;
      curl_multi_remove_handle(m, e);
      curl_easy_cleanup(e);
    }
    // Sleeps until a socket has activity or a second passes, instead of spinning. It is skipped
    // once nothing runs, so the last answer is not followed by a needless wait.
    if (running > 0) curl_multi_wait(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_cleanup(m);
  return received;
}

void BM_MultiTransfers(benchmark::State& state) {
  platform::testing::TempDir dir;
  Server server(dir.path());
  const std::string chunk = LuaChunk(server.Url());
  const int64_t want = g_transfers * g_bytes;
  Error e;
  z7script engine(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // One warm-up of each side: the server's threads and the first connections.
  if (!engine.RunString(chunk.c_str(), &e)) Fail(e.FmtText().Text());
  Reference(server.Url());
  bench::Rounds rounds;
  for (auto _ : state) {
    for (int64_t round = 0; round < g_rounds; ++round) {
      double oursNs = 0, referenceNs = 0, oursCpu = 0, referenceCpu = 0;
      // The sides take turns at going first.
      for (int side = 0; side < 2; ++side) {
        const int64_t c0 = bench::ThreadCpuNs();
        const auto t0 = bench::Clock::now();
        // True for ours. In round 0 side 0 is ours and side 1 the reference; in round 1 side 0 is
        // the reference. Each side therefore runs exactly once per round.
        if ((side == 0) == (round % 2 == 0)) {
          if (!engine.RunString(chunk.c_str(), &e)) Fail(e.FmtText().Text());
          // The clocks are read before the check script runs, so verifying the count is not
          // charged to our side.
          oursNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          oursCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
          // The script checks its own count against the expected total.
          const std::string check =
              "assert(received == " + std::to_string(want) + ", 'received ' .. tostring(received))";
          if (!engine.RunString(check.c_str(), &e)) Fail(e.FmtText().Text());
        } else {
          const int64_t received = Reference(server.Url());
          referenceNs = static_cast<double>(bench::Nanos(t0, bench::Clock::now()));
          referenceCpu = static_cast<double>(bench::ThreadCpuNs() - c0);
          if (received != want) Fail("the reference received " + std::to_string(received));
        }
      }
      rounds.Add(oursNs, referenceNs, oursCpu, referenceCpu);
    }
  }
  rounds.Report(state);
}
BENCHMARK(BM_MultiTransfers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Done once before any handle exists, so that the first curl_easy_init does not have to do the
  // global setup itself.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return bench::RunBenchmarks(
      argc, argv, {{"--transfers", &g_transfers}, {"--bytes", &g_bytes}, {"--rounds", &g_rounds}});
}
