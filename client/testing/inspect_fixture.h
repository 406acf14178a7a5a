// The fixture of the workspace inspection tests: the "files" fixture run against the test server's
// "inspect" scenario, whose steps also invoke a service and report its replies as output lines
// ("info: reply FUNC name=value ..."). A row says what to prepare, the steps, the lines the user
// must see ($WS and $DIR expanded, see client::testing::LineMatches) and what must hold afterwards.
// Test code only.
#pragma once

#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/testing/file_services_fixture.h"
#include "support/strbuf.h"

namespace client::testing {

struct Row {
  const char* name;
  std::function<void(const std::string& dir)> before;
  std::string steps;
  std::vector<std::string> lines;
  std::function<void(const std::string& dir)> after;
  std::vector<std::pair<const char*, const char*>> env = {};
  std::vector<std::pair<const char*, int>> tunables = {};
  // The scenario for this row (the test's when null) and the case mode during it (-1 unchanged).
  const char* scenario = nullptr;
  int caseMode = -1;
};

// One "call" step: func with the variables (a JSON object text) and the reply names to show;
// replies 0 expects none.
inline std::string Call(const std::string& func, const std::string& vars,
                        const std::string& show = "[]", int replies = 1) {
  return R"({"op":"call","func":")" + func + R"(","vars":)" + vars + R"(,"show":)" + show +
         R"(,"replies":)" + std::to_string(replies) + "}";
}

// A script of steps: the JSON array of the given step texts.
inline std::string Steps(std::initializer_list<std::string> steps) {
  std::string out = "[";
  for (const std::string& s : steps) {
    if (out.size() > 1) out += ",";
    out += s;
  }
  return out + "]";
}

class InspectTest : public client::testing::FileServicesTest {
 protected:
  void SetUp() override {
    FileServicesTest::SetUp();
    scenario_ = "inspect";
    // A scan of thousands of files in a sanitizer build on a busy machine takes more than the
    // server's usual wait for a reply.
    serverOptions_ = {"--timeout", "120"};
  }

  // Runs every row from fresh "ws" and "outside" directories.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<std::string> got = RunRow(row);
      EXPECT_EQ(got.size(), row.lines.size()) << ::testing::PrintToString(got);
      for (size_t j = 0; j < got.size() && j < row.lines.size(); ++j) {
        const std::string want = Expand(row.lines[j]);
        EXPECT_TRUE(client::testing::LineMatches(got[j], want)) << got[j] << " vs " << want;
      }
      if (row.after) row.after(dir_.path());
      EXPECT_EQ(client::testing::Leftovers(dir_.path()), std::vector<std::string>{});
    }
  }

  std::vector<std::string> RunRow(const Row& row) {
    namespace fs = std::filesystem;
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("outside"));
    fs::create_directories(Path("ws"));
    fs::create_directories(Path("outside"));
    if (row.before) row.before(dir_.path());
    std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env;
    for (const auto& [name, value] : row.env)
      env.push_back(std::make_unique<platform::testing::ScopedEnv>(name, Expand(value)));
    std::vector<std::unique_ptr<support::testing::ScopedTunable>> tunables;
    for (const auto& [name, value] : row.tunables)
      tunables.push_back(std::make_unique<support::testing::ScopedTunable>(name, value));
    std::optional<ScopedCaseMode> mode;
    if (row.caseMode >= 0) mode.emplace(row.caseMode);
    const std::string saved = scenario_;
    if (row.scenario) scenario_ = row.scenario;
    client::testing::RecordingUser user;
    Run(row.steps, &user);
    scenario_ = saved;
    return client::testing::Outcome(user);
  }
};

}  // namespace client::testing
