// Scripts for the test server's "user-script" command (testserver/dialogue.py): each step a JSON
// [verb, {args}] with the verbs of that module, so a table test writes each row as a script. Test
// code only.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace client::testing::script {

using json = nlohmann::json;
using Strings = std::vector<std::pair<std::string, std::string>>;

// [[name, value], ...] in order.
inline json Pairs(const Strings& vars) {
  json pairs = json::array();
  for (const auto& [n, v] : vars) pairs.push_back(json::array({n, v}));
  return pairs;
}

// One step of a "user-script": [verb, {args}].
inline json Step(const std::string& verb, json args) {
  return json::array({verb, std::move(args)});
}

inline json Script(std::initializer_list<json> steps) {
  json out = json::array();
  for (const json& s : steps) out.push_back(s);
  return out;
}

inline json Send(const std::string& func, const Strings& vars) {
  return Step("send", {{"func", func}, {"vars", Pairs(vars)}});
}

// "client-Message" with one message in the variable form.
inline json Message(const std::string& fmt, const std::string& severity, const Strings& vars) {
  return Step("message",
              {{"entries", json::array({json::array({fmt, severity})})}, {"vars", Pairs(vars)}});
}

// Messages of the old text form: [[printf format, [args]], ...].
inline json Messages(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& messages) {
  json out = json::array();
  for (const auto& [fmt, args] : messages) {
    json a = json::array();
    for (const std::string& x : args) a.push_back(x);
    out.push_back(json::array({fmt, a}));
  }
  return out;
}

// The message a server sends once a client form is saved, carrying "zerosync" "zs1": the cue for a
// zero-sync of the new workspace.
inline json ZeroSyncSavedStep() {
  const int savedCode = (1 << 28) | (2 << 24) | (6 << 10) | 226;
  return Step(
      "message",
      {{"entries",
        json::array({json::array({"%domainType% %domainName% saved.", "info", savedCode})})},
       {"vars", Pairs({{"domainType", "client"}, {"domainName", "ws"}, {"zerosync", "zs1"}})}});
}

}  // namespace client::testing::script
