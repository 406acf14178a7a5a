// The set-up most engine tests repeat: start the scripted test server, point a ClientApi at it and
// connect; at the end close the ClientApi and wait for the server's exit status. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "support/error.h"

namespace client::testing {

// Points api at address and connects it. The failure names the address and the Init error.
inline ::testing::AssertionResult Connect(ClientApi* api, const std::string& address) {
  api->SetPort(address.c_str());
  Error e;
  api->Init(&e);
  if (e.Test())
    return ::testing::AssertionFailure()
           << "connect to " << address << ": " << e.FmtText().ToString();
  return ::testing::AssertionSuccess();
}

// One scripted server over TCP and the ClientApis connected to it, one per session: the server is
// started with "--sessions" equal to the sessions asked for, so Finish sees it exit by itself once
// every connection has ended.
class ConnectedApi {
 public:
  // Starts the server (options as for `python3 -m testserver`, "--scenario" among them) for the
  // number of sessions and connects the first ClientApi; prepare, when given, runs on it before it
  // connects.
  template <typename Prepare>
  ::testing::AssertionResult Start(const std::string& transcript,
                                   const std::vector<std::string>& options, int sessions,
                                   Prepare prepare) {
    std::vector<std::string> all = options;
    all.push_back("--sessions");
    all.push_back(std::to_string(sessions));
    if (!server_.StartTcp(transcript, all))
      return ::testing::AssertionFailure() << "the test server did not start";
    return Reconnect(prepare);
  }
  ::testing::AssertionResult Start(const std::string& transcript,
                                   const std::vector<std::string>& options, int sessions = 1) {
    return Start(transcript, options, sessions, [](ClientApi*) {});
  }

  // Closes the current ClientApi (if any) and connects a fresh one: the server's next session.
  // prepare, when given, runs on the new ClientApi before it connects.
  template <typename Prepare>
  ::testing::AssertionResult Reconnect(Prepare prepare) {
    Close();
    api_ = std::make_unique<ClientApi>();
    prepare(api_.get());
    return Connect(api_.get(), server_.Address());
  }
  ::testing::AssertionResult Reconnect() {
    return Reconnect([](ClientApi*) {});
  }

  ClientApi& Api() { return *api_; }
  Client* Engine() { return api_->GetClientObject(); }
  const std::string& Address() const { return server_.Address(); }

  // Final on the current ClientApi (which goes); its result, or -1 when there is none.
  int Close() {
    if (!api_) return -1;
    Error e;
    int result = api_->Final(&e);
    api_.reset();
    return result;
  }
  // Closes and waits for the server; its exit status (0 when every handler passed).
  int Finish() {
    Close();
    return server_.Wait();
  }

 private:
  ScriptedServer server_;
  std::unique_ptr<ClientApi> api_;
};

}  // namespace client::testing
