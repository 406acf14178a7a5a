// The fixture of the login dialogue's tests: the scripted test server's "login" scenario, whose
// oracle recomputes every digest with hashlib and says "oracle ok" when the client's answer is the
// one it expects, a Client connected to it, and a single sign-on handler with a fixed answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/api/ssohandler.h"
#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "support/error.h"
#include "support/strdict.h"
#include "support/ticketfile.h"

namespace client::testing {

using client::testing::ClientMessages;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::RecordingClientUser;
using client::testing::ScriptedServer;
using client::testing::Vars;

class LoginServerTest : public client::testing::ScriptedServerTest {
 protected:
  void SetUp() override {
    ScriptedServerTest::SetUp();
    SetEnv("Z7LOGINSSO", std::nullopt);
  }

  // Starts the "login" scenario at the server level and connects a new Client to it.
  // A Client already made is kept, with its login state, and connects again.
  void Connect(int level, int sessions = 1) {
    std::remove(transcript_.c_str());
    server_ = std::make_unique<ScriptedServer>();
    ASSERT_TRUE(server_->StartTcp(
        transcript_, {"--scenario", "login", "--sessions", std::to_string(sessions), "--server-var",
                      "server2=" + std::to_string(level)}));
    if (!client_) {
      client_ = std::make_unique<Client>();
      client_->SetUser(StrPtr("tester"));
    }
    client_->SetPort(StrPtr(server_->Address().c_str()));
    Error e;
    client_->Init(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  }

  // Runs one command with the named variables ("c-" for the client, "x-" for the oracle).
  void Command(const char* name, const Vars& vars, ClientUser* user,
               const std::vector<std::string>& args = {}) {
    for (const auto& [n, v] : vars) client_->Store(StrPtr(n.c_str()), v.c_str());
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    if (!argv.empty()) client_->SetArguments(static_cast<int>(argv.size()), argv.data());
    client_->Run(name, user);
  }

  // The server's MD5 of the text (hashlib).
  std::string ServerMd5(const std::string& text) {
    RecordingClientUser user;
    Command("md5", {}, &user, {text});
    for (const std::string& ev : user.Events())
      if (ev.rfind("info 0 md5 ", 0) == 0) return ev.substr(11);
    ADD_FAILURE() << "no md5 line";
    return "";
  }

  // Ends the connection; with keep the Client stays for the next Connect.
  int Finish(bool keep = false) {
    Error e;
    client_->Final(&e);
    if (!keep) client_.reset();
    return server_->Wait();
  }

  // The oracle's verdicts, in order.
  static std::vector<std::string> Verdicts(const RecordingClientUser& user) {
    std::vector<std::string> out;
    for (const std::string& ev : user.Events())
      if (ev.rfind("info 0 oracle", 0) == 0 || ev.rfind("info 0 mangle-key", 0) == 0)
        out.push_back(ev.substr(7));
    return out;
  }

  // The client's messages to the function, in order.
  std::vector<Record> Replies(const std::string& func) {
    std::vector<Record> out;
    for (const Record& r : ClientMessages(ReadTranscript(transcript_)))
      if (r.func == func) out.push_back(r);
    return out;
  }

  // Tickets and digests are long; their first 80 characters tell them apart.
  std::string Dump() { return ScriptedServerTest::Dump(80); }

  std::string TicketFor(const std::string& address, const std::string& user) {
    TicketFile tickets(StrPtr(Path("z7tickets.txt").c_str()));
    const char* t = tickets.GetTicket(StrPtr(address.c_str()), StrPtr(user.c_str()));
    return t ? t : "<none>";
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Client> client_;
};

// Answers every request with its code and text, and records the variables it was given and the
// longest answer it was allowed.
class FixedSso : public SsoHandler {
 public:
  FixedSso(int code, std::string answer, std::vector<std::string>* seen)
      : code_(code), answer_(std::move(answer)), seen_(seen) {}
  int Authorize(StrDict* vars, int maxLength, StrBuf* result) override {
    StrPtr n, v;
    for (int i = 0; vars->EntryAt(i, &n, &v); ++i)
      seen_->push_back(n.ToString() + "=" + v.ToString());
    seen_->push_back("max=" + std::to_string(maxLength));
    result->Set(answer_.c_str());
    return code_;
  }

 private:
  int code_;
  std::string answer_;
  std::vector<std::string>* seen_;
};

}  // namespace client::testing
