// The fixture of the lcurl tests: the loopback HTTP/HTTPS echo server of testserver/http_server.py
// for a whole suite, and chunks run in a fresh script state with the server's addresses set.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rpc/testing/testserverprocess.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_paths.h"
#include "script/engine/z7script.h"
#include "script/testing/run_chunk.h"

namespace script::testing {

using platform::testing::TempDir;

// The echo server as a subprocess for the whole suite.
class HttpServer {
 public:
  bool Start(const std::string& dir) {
    if (!process_.StartModule("testserver.http_server", {"--dir", dir, "--max-seconds", "600"}))
      return false;
    std::vector<std::string> f;
    std::string word;
    for (char c : process_.FirstLine() + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        f.push_back(word);
        word.clear();
      }
    }
    if (f.size() != 6) return false;
    http = "http://127.0.0.1:" + f[0];
    https = "https://127.0.0.1:" + f[1];
    ca = f[2];
    mtls = "https://127.0.0.1:" + f[3];
    clientCert = f[4];
    clientKey = f[5];
    return true;
  }

  std::string http, https, ca, mtls, clientCert, clientKey;

 private:
  net::testing::TestServerProcess process_;
};

class LcurlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = new HttpServer;
    started_ = server_->Start(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(started_) << "the HTTP test server did not start"; }

  // Runs the chunk in a new state of the level with HTTP, HTTPS, CA and the helper fetch(options)
  // (performs, answers the decoded echo and the handle) set; answers the global "out" or the
  // failure text.
  static std::string Run(const std::string& chunk, int level = z7script::kApiLevelExtensions) {
    Error e;
    z7script s(z7script::kEngineLua53, level, &e);
    // A row that hangs fails on the time limit instead of stalling the suite.
    s.SetLimitsForTest(0, 30000000000);
    const std::string prelude = "HTTP = '" + server_->http + "' HTTPS = '" + server_->https +
                                "' CA = [==[" + server_->ca + "]==] MTLS = '" + server_->mtls +
                                "' CLIENT_CERT = [==[" + server_->clientCert +
                                "]==] CLIENT_KEY = [==[" + server_->clientKey +
                                "]==]\n"
                                "function fetch(options)\n"
                                "  local parts = {}\n"
                                "  local e = lcurl.easy(options)\n"
                                "  e:setopt_writefunction(function(d) parts[#parts + 1] = d end)\n"
                                "  e:perform()\n"
                                "  local body = table.concat(parts)\n"
                                "  return cjson.decode(body), e, body\n"
                                "end\n";
    return script::testing::RunForOut(s, prelude + chunk);
  }

  struct Row {
    const char* name;
    const char* chunk;
    const char* want;
  };
  static void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Run(row.chunk), row.want);
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline bool started_ = false;
};

}  // namespace script::testing
