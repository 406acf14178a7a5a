// The fixture of the send, delta-receive and parallel-transfer tests: each run starts the scripted
// test server's "transfer" scenario (testserver/transfer.py), whose handlers check what the client
// sent against the file's real bytes (hashlib, the server's own chunker) and report every outcome
// as a line of output. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/file_services_fixture.h"
#include "support/error.h"

namespace client::testing {

using client::testing::RecordingUser;
using client::testing::ScriptedServer;

struct Options {
  std::vector<std::string> serverArgs;
  std::function<void(ClientApi*)> setup;
  // When given, receives the errors the serving connection counted.
  int* errors = nullptr;
};

class TransferTest : public client::testing::FileServicesTest {
 protected:
  // Runs "user-<command> <steps>" through a fresh connection and returns the user's lines without
  // the "done" of each command.
  std::vector<std::string> RunTransfer(const std::string& command, const std::string& steps,
                                       RecordingUser* user, const Options& options = Options()) {
    ScriptedServer server;
    std::vector<std::string> args = {"--scenario", "transfer"};
    args.insert(args.end(), options.serverArgs.begin(), options.serverArgs.end());
    EXPECT_TRUE(server.StartTcp(transcript_, args));
    {
      ClientApi api;
      api.SetPort(server.Address().c_str());
      if (options.setup) options.setup(&api);
      Error e;
      api.Init(&e);
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
      const std::string expanded = Expand(steps);
      const char* argv[] = {expanded.c_str()};
      api.SetArguments(1, argv);
      api.Run(command.c_str(), user);
      if (options.errors) *options.errors = api.GetErrors();
      Error fe;
      api.Final(&fe);
    }
    EXPECT_EQ(server.Wait(), 0) << Dump(80);
    return client::testing::Outcome(*user);
  }
};

}  // namespace client::testing
