// A Ctrl-C held off while interrupts were blocked, as a C++ host sees it: it stops the command that
// is running at that command's next "client-Ack", and only that command.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/api/clientapi.h"
#include "client/testing/connected_api.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/scripted_server_test.h"
#include "support/interrupts.h"

namespace {

using client::testing::ConnectedApi;
using client::testing::RecordingUser;

// The held interrupt is process-wide, so the commands run in a child process, which writes to
// resultPath, for each, whether its connection was dropped and whether an interrupt was still
// pending after it. A file, not standard error: the test server the child starts shares its
// standard error, and what it writes there (a broken pipe once the client drops the connection)
// would garble the line.
[[noreturn]] void TwoCommandsAfterAHeldInterrupt(const std::string& transcript,
                                                 const std::string& resultPath) {
  InterruptDispatcher::Block();
  raise(SIGINT);
  InterruptDispatcher::WaitForDispatch();
  InterruptDispatcher::Unblock();
  std::string out = InterruptDispatcher::InterruptPending() ? "held" : "not held";
  ConnectedApi connected;
  if (!connected.Start(transcript, {"--scenario", "engine"}, 2)) {
    std::fprintf(stderr, "no server\n");
    std::_Exit(1);
  }
  for (int i = 0; i < 2; ++i) {
    if (i > 0 && !connected.Reconnect()) {
      std::fprintf(stderr, "no second connection\n");
      std::_Exit(1);
    }
    ClientApi& api = connected.Api();
    // The server answers "user-mirror" with "client-Ack", which the client confirms.
    api.Store("reply", "client-Ack");
    api.Store("confirm", "dm-Acked");
    RecordingUser user;
    api.Run("mirror", &user);
    out += api.ConnectionDropped() ? "; dropped" : "; released";
    out += InterruptDispatcher::InterruptPending() ? ", pending" : ", taken";
  }
  connected.Finish();
  FILE* f = std::fopen(resultPath.c_str(), "w");
  if (!f || std::fputs(out.c_str(), f) < 0 || std::fclose(f) != 0) std::_Exit(1);
  std::_Exit(0);
}

class HeldInterruptDeathTest : public client::testing::ScriptedServerTest {};

TEST_F(HeldInterruptDeathTest, StopsOnlyTheCommandItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again in a fresh process with a fixture of its own, so the result's
  // path travels in the environment it inherits, set once by the parent.
  constexpr const char* kResultVar = "Z7_TEST_HELD_INTERRUPT_RESULT";
  if (!std::getenv(kResultVar)) setenv(kResultVar, (transcript_ + ".result").c_str(), 1);
  const std::string result = std::getenv(kResultVar);
  EXPECT_EXIT(TwoCommandsAfterAHeldInterrupt(transcript_, result), ::testing::ExitedWithCode(0),
              "");
  std::FILE* f = std::fopen(result.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  const size_t got = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(line, got), "held; dropped, taken; released, taken");
  std::remove(result.c_str());
  unsetenv(kResultVar);
}

}  // namespace
