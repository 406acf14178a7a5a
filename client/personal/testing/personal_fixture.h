// The fixture of the personal-server tests: isolated settings, a working directory of the test's
// own (put back afterwards), the stand-in server program first on PATH as "z7d", and its log read
// back entry by entry.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/api/serverhelperapi.h"
#include "client/personal/serverhelper.h"
#include "client/testing/engine_test_util.h"
#include "net/rpc/testing/testserverprocess.h"
#include "platform/testing/test_paths.h"
#include "support/testing/settings_test_util.h"

namespace client::testing {

using support::testing::WriteText;

class PersonalTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    // Absolute, since the tests change the working directory.
    char* source = realpath(platform::testing::SourceDir().c_str(), nullptr);
    ASSERT_NE(source, nullptr);
    source_ = source;
    free(source);
    mkdir(Path("bin").c_str(), 0700);
    // A wrapper rather than a link: the interpreter is named once, not looked up through PATH by
    // every start of the stand-in.
    WriteText(Path("bin/z7d"), "#!/bin/sh\nexec '" + platform::testing::Python() + "' '" + source_ +
                                   "/testserver/z7d.py' \"$@\"\n");
    ASSERT_EQ(chmod(Path("bin/z7d").c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    SetEnv("PATH", Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    SetEnv("PYTHONPATH", source_);
    SetEnv("Z7_SOURCE_DIR", source_);
    // A plain name, found in the personal server's directory.
    SetEnv("Z7CONFIG", "z7config.txt");
    for (const char* name : {"Z7IGNORE", "Z7INITROOT", "Z7D_EXIT", "Z7D_PRINT", "Z7D_SCENARIO"})
      SetEnv(name, std::nullopt);
    SetEnv("Z7D_LOG", Path("z7d.log"));
    SetEnv("Z7D_TRANSCRIPT", Path("local"));
    SetEnv("PWD", oldCwd_);
    home_ = Path("work");
    mkdir(home_.c_str(), 0700);
    ASSERT_EQ(chdir(home_.c_str()), 0);
    SetEnv("PWD", home_);
  }

  void TearDown() override {
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldCwd_;
    IsolatedSettingsTest::TearDown();
  }

  // The stand-in's log: one JSON object per line.
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> out;
    std::ifstream in(Path("z7d.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The entries of one mode ("create", "serve" or "command").
  std::vector<nlohmann::json> LogOf(const std::string& mode) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& j : Log())
      if (j["mode"] == mode) out.push_back(j);
    return out;
  }

  // The commands the local server ran, "name arg ..." each.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const nlohmann::json& j : LogOf("command")) {
      std::string line = j["command"];
      for (const auto& a : j["args"]) line += " " + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // Every form text the commands of that name were given, in order.
  std::vector<std::string> InputsOf(const std::string& command) {
    std::vector<std::string> out;
    for (const nlohmann::json& j : LogOf("command"))
      if (j["command"] == command && j.contains("input")) out.push_back(j["input"]);
    return out;
  }

  // The form text the command of that name was given.
  std::string InputOf(const std::string& command) {
    for (const nlohmann::json& j : LogOf("command"))
      if (j["command"] == command && j.contains("input")) return j["input"];
    return "<none>";
  }

  // A helper for a personal server in dir with the given user and client, case "-C0" and
  // Unicode off unless a test changes them.
  std::unique_ptr<ServerHelperApi> Local(const std::string& dir, const char* user = "bob",
                                         const char* client = "bob-ws") {
    Error e;
    auto api = std::make_unique<ServerHelperApi>(&e);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    api->SetDirectory(dir.c_str(), &e);
    api->SetUser(user);
    api->SetClient(client);
    api->SetCaseFlag("0", &e);
    api->SetUnicode(0);
    return api;
  }

  // Starts a remote scenario over TCP; its address.
  std::string StartRemote(const std::string& scenario = "personal-remote") {
    remoteTranscript_ = Path("remote.jsonl");
    EXPECT_TRUE(remote_.Start(remoteTranscript_, {"--scenario", scenario, "--max-seconds", "120"}));
    return "127.0.0.1:" + remote_.Port();
  }

  // The commands the remote server ran, "name arg ..." each; the engine's own "discover" of the
  // server's character set is left out.
  std::vector<std::string> RemoteCommands() {
    std::vector<std::string> out;
    for (const client::testing::Record& r :
         client::testing::ClientMessages(client::testing::ReadTranscript(remoteTranscript_))) {
      if (r.func.rfind("user-", 0) != 0 || r.func == "user-discover") continue;
      std::string line = r.func.substr(5);
      for (const std::string& a : r.args) line += " " + a;
      out.push_back(line);
    }
    return out;
  }

  std::string source_;
  std::string oldCwd_;
  std::string home_;
  net::testing::TestServerProcess remote_;
  std::string remoteTranscript_;
};

}  // namespace client::testing
