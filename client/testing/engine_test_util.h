// Helpers for the engine's tests: a ClientUser that records what a command reported, the scripted
// test server run as a subprocess over TCP or spoken to over "rsh:", and its transcript read back
// message by message with the variables in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client/api/clientuser.h"
#include "net/rpc/testing/testserverprocess.h"
#include "platform/testing/test_paths.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace client::testing {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Everything a command reported, one line each: "error: <text>" (HandleError, newest message
// first), "message: <text>" (Message), "info: <text>" (OutputInfo), "done" (CommandDone).
class RecordingUser : public ClientUser {
 public:
  RecordingUser() : ClientUser(0) {}
  void HandleError(Error* e) override {
    lines.push_back("error: " + e->FmtText().ToString());
    codes.push_back(e->GetId(e->GetErrorCount() - 1) ? e->GetId(e->GetErrorCount() - 1)->code : 0);
  }
  void Message(Error* e) override { lines.push_back("message: " + e->FmtText().ToString()); }
  void OutputInfo(char, const char* text) override {
    lines.push_back(std::string("info: ") + text);
  }
  void OutputError(const char* text) override { lines.push_back(std::string("stderr: ") + text); }
  void CommandDone() override { lines.push_back("done"); }

  std::vector<std::string> lines;
  // The code of the newest message of each HandleError.
  std::vector<uint32_t> codes;
};

// One message of the transcript: direction ("C" client to server, "S" server to client, "*" an
// event), function, named variables in order and positional values.
struct Record {
  std::string dir;
  std::string func;
  Vars vars;
  std::vector<std::string> args;
  std::string note;

  // The first value of the name, or "<absent>".
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : vars)
      if (n == name) return v;
    return "<absent>";
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : vars) out.push_back(n);
    return out;
  }
};

// The command func went out clean after a stopped one: no "stopped" variable and no arguments left
// over from the command before.
inline void ExpectSentClean(const std::vector<Record>& sent, const std::string& func) {
  auto it = std::find_if(sent.begin(), sent.end(), [&](const Record& r) { return r.func == func; });
  ASSERT_NE(it, sent.end()) << func << " was not sent";
  EXPECT_EQ(it->Get("stopped"), "<absent>") << func;
  EXPECT_TRUE(it->args.empty()) << func;
}

inline std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.contains("md5")) return "len:" + std::to_string(v["len"].get<long>());
  if (v.contains("hex")) return "hex:" + v["hex"].get<std::string>();
  return v.dump();
}

inline std::vector<Record> ReadTranscript(const std::string& path) {
  std::vector<Record> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Record r;
    r.dir = j.value("dir", "?");
    if (j.contains("func") && j["func"].is_string()) r.func = j["func"].get<std::string>();
    if (j.contains("note") && j["note"].is_string()) r.note = j["note"].get<std::string>();
    if (j.contains("vars"))
      for (const auto& pair : j["vars"])
        if (pair.is_array() && pair.size() == 2)
          r.vars.emplace_back(ValueText(pair[0]), ValueText(pair[1]));
    if (j.contains("args"))
      for (const auto& a : j["args"]) r.args.push_back(ValueText(a));
    out.push_back(std::move(r));
  }
  return out;
}

// The client's messages only ("C"), in order.
inline std::vector<Record> ClientMessages(const std::vector<Record>& all) {
  std::vector<Record> out;
  for (const Record& r : all)
    if (r.dir == "C") out.push_back(r);
  return out;
}

inline std::vector<std::string> Funcs(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.func);
  return out;
}

// The test server as a TCP subprocess for one session, or the "rsh:" address that starts it as the
// client's child over standard streams. The transcript goes into the given path.
class ScriptedServer {
 public:
  // TCP: starts the server now; false when it did not print its port.
  bool StartTcp(const std::string& transcript, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--sessions", "1", "--timeout", "20", "--max-seconds", "120"};
    args.insert(args.end(), options.begin(), options.end());
    if (!process_.Start(transcript, args)) return false;
    address_ = "127.0.0.1:" + process_.Port();
    return true;
  }
  // "rsh:": the client starts the server itself; the server's modules are found through
  // PYTHONPATH, which the caller sets to the source directory.
  void UseRsh(const std::string& transcript, const std::vector<std::string>& options) {
    address_ = "rsh:" + platform::testing::Python() + " -m testserver --stdio --timeout 20";
    address_ += " --transcript " + transcript;
    for (const std::string& o : options) address_ += " " + o;
  }
  // The exit status once the TCP server ended its session; 0 for "rsh:".
  int Wait() { return address_.rfind("rsh:", 0) == 0 ? 0 : process_.Wait(); }

  const std::string& Address() const { return address_; }

 private:
  net::testing::TestServerProcess process_;
  std::string address_;
};

}  // namespace client::testing
