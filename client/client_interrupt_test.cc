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

using enginetest::ConnectedApi;
using enginetest::RecordingUser;

// The held interrupt is process-wide, so the commands run in a child process, which prints for
// each whether its connection was dropped and whether an interrupt was still pending after it.
[[noreturn]] void TwoCommandsAfterAHeldInterrupt(const std::string& transcript) {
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
  std::fprintf(stderr, "%s\n", out.c_str());
  std::_Exit(0);
}

class HeldInterruptDeathTest : public enginetest::ScriptedServerTest {};

TEST_F(HeldInterruptDeathTest, StopsOnlyTheCommandItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwoCommandsAfterAHeldInterrupt(transcript_), ::testing::ExitedWithCode(0),
              "^held; dropped, taken; released, taken\n$");
}

}  // namespace
