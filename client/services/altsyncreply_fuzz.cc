// Feeds arbitrary reply lines from an alternate-sync agent to the reply parser, and arbitrary
// request variables to the request writer. Traps when a success carries an error, when a failure
// copies members or carries a message that is not one of the agent's, or when a request line is
// not one JSON object on one line holding every variable.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/services/altsynchandler.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strbufdict.h"
#include "support/strbuftree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is the request's "altSync" value, the rest the reply.
  const size_t nl = text.find('\n');
  const std::string kind = nl == std::string::npos ? "sync" : text.substr(0, nl);
  const std::string line = nl == std::string::npos ? text : text.substr(nl + 1);

  StrBufTree answer;
  bool pass = false;
  Error e;
  const int result = ClientAltSyncHandler::ParseReply(
      StrPtr(line.data(), static_cast<uint32_t>(line.size())),
      StrPtr(kind.data(), static_cast<uint32_t>(kind.size())), &answer, &pass, &e);
  if (result != 0 && result != 1) __builtin_trap();
  if (result == 0 && e.Test()) __builtin_trap();
  // A failure copies nothing (its pass member may still be set: callers test the result first).
  if (result != 0 && answer.EntryCount() != 0) __builtin_trap();
  if (e.Test() && e.FmtText().ToString().rfind("AltSync Error: ", 0) != 0) __builtin_trap();

  // The same bytes as variables: names and values split at NUL bytes, in pairs.
  StrBufDict vars;
  size_t at = 0;
  int count = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string name = "v" + std::to_string(count++) + ":" + text.substr(at, end - at);
    vars.StoreValue(StrPtr(name.data(), static_cast<uint32_t>(name.size())),
                    StrPtr(text.data() + at, static_cast<uint32_t>(end - at)));
    at = end + 1;
  }
  const std::string request = ClientAltSyncHandler::RequestLine(&vars);
  if (request.empty() || request.back() != '\n') __builtin_trap();
  if (request.find('\n') != request.size() - 1) __builtin_trap();
  const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  if (!parsed.is_object() || parsed.size() != static_cast<size_t>(count)) __builtin_trap();
  return 0;
}
