// A resolve at the console, end to end: the scripted server merges a workspace file, the console
// user answers the dialogue from standard input and runs the recording stand-in tools, and the
// server's reply and the disk show what was chosen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "client/testing/console_capture.h"
#include "client/testing/scripted_server_test.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"

namespace {

namespace fs = std::filesystem;
using client::testing::ConsoleCapture;
using platform::testing::ScopedEnv;

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ConsoleResolveTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    fs::create_directories(Path("ws"));
    const std::string tools = platform::testing::SourceDir() + "/testserver/faketools";
    const char* path = std::getenv("PATH");
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", tools + ":" + (path ? path : "")));
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKETOOL_LOG", Path("tools.log")));
    for (const char* name : {"Z7EDITOR", "EDITOR", "Z7DIFF", "DIFF", "Z7PAGER", "PAGER", "Z7MERGE",
                             "MERGE", "FAKETOOL_EDIT", "FAKETOOL_MERGE"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // Adds to the end of env_, on top of the values from SetUp. Undoing from the back therefore
  // returns a variable such as Z7EDITOR to its unset state.
  void SetEnv(const char* name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Runs one three-way merge of ws/file closed through the user's dialogue, answered by input;
  // returns what the console showed.
  std::string Run(const std::string& pieces, const std::string& input) {
    // The pieces are pasted in as JSON text, so the argument must itself be a valid JSON array, as
    // kBothSides is.
    const std::string steps = R"([{"op": "merge3", "path": ")" + Path("ws/file") +
                              R"(", "pieces": )" + pieces + R"(, "open": {}, "close": {}}])";
    client::testing::ScriptedServer server;
    EXPECT_TRUE(server.StartTcp(transcript_, {"--scenario", "merges"}));
    // The second argument merges stderr into the captured output, so the returned string holds
    // both streams in the order written.
    ConsoleCapture cap(input, true);
    {
      // This scope ends the client and its user before the capture is finished and the server's
      // exit code is collected.
      ClientApi api;
      api.SetPort(server.Address().c_str());
      Error e;
      api.Init(&e);
      const char* args[] = {steps.c_str()};
      api.SetArguments(1, args);
      ClientUser user;
      api.Run("merges", &user);
      Error fe;
      api.Final(&fe);
    }
    cap.Finish();
    EXPECT_EQ(server.Wait(), 0) << Dump(80);
    return cap.Out();
  }

  // The log holds one JSON object per line, one for each tool run. Without a log file the result
  // is empty.
  std::vector<nlohmann::json> Tools() {
    std::vector<nlohmann::json> out;
    std::ifstream in(Path("tools.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Both sides changed a line, without conflict: "a\nt\nm\ny\n" merged.
const char kBothSides[] = R"([[15, "a\n"], [10, "t\n"], [15, "m\n"], [12, "y\n"]])";

// Each row starts from the same file and the same merge pieces, so the typed answers and the tool
// settings alone account for the different replies and file contents.
TEST_F(ConsoleResolveTest, TheToolsOfTheDialogueDecideTheResult) {
  struct Row {
    const char* name;
    const char* input;
    std::vector<std::pair<const char*, const char*>> env;
    const char* tool;
    const char* reply;
    const char* disk;
  };
  const Row rows[] = {
      {"the merge program's result accepted as edited",
       "m\nae\n",
       {{"Z7MERGE", "z7merge"}, {"FAKETOOL_MERGE", "text:by hand\n"}},
       "z7merge",
       "merge m confirm how=edit digest=absent force=-",
       "by hand\n"},
      {"the editor's change accepted as edited",
       "e\nae\n",
       {{"Z7EDITOR", "z7editor"}, {"FAKETOOL_EDIT", "more\n"}},
       "z7editor",
       "merge m confirm how=edit digest=absent force=-",
       "a\nt\nm\ny\nmore\n"},
      {"a diff, then theirs",
       "dt\nat\ny\n",
       {{"Z7DIFF", "z7diff"}},
       "z7diff",
       "merge m confirm how=theirs digest=theirs force=yes",
       "a\nt\nm\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(Path("ws/file"), std::ios::binary | std::ios::trunc) << "a\nm\ny\n";
    // Removing the old log makes the later count of one tool run apply to this row alone.
    fs::remove(Path("tools.log"));
    // Marks where the row's own variables begin; the ones from SetUp lie below it and must survive
    // for the next row.
    const size_t mark = env_.size();
    for (const auto& [name, value] : row.env) SetEnv(name, value);
    const std::string shown = Run(kBothSides, row.input);
    while (env_.size() > mark) env_.pop_back();
    // The reply is searched for within the output because the dialogue's own text surrounds it.
    EXPECT_NE(shown.find(row.reply), std::string::npos) << shown;
    EXPECT_EQ(ReadFile(Path("ws/file")), row.disk);
    std::vector<nlohmann::json> tools = Tools();
    // This has to be an ASSERT, since the next lines index the first entry.
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["tool"], row.tool);
    EXPECT_EQ(tools[0]["sigint"], "default");
    // The tools work with files besides the result, so the workspace must end up holding the
    // merged file and nothing else.
    for (const auto& entry : fs::directory_iterator(Path("ws")))
      EXPECT_EQ(entry.path().filename(), "file") << "left behind: " << entry.path();
  }
}

}  // namespace
