// Small helpers for the RPC tests: bodies built by hand (independently of RpcSendBuffer), frames,
// a variable read from a body in place, and a recorder of the calling thread's rpc trace lines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc/rpcpeek.h"
#include "support/debug.h"
#include "support/strbuf.h"
#include "support/tunables.h"

namespace net::testing {

inline std::string Le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// One variable in wire form.
inline std::string Var(const std::string& name, const std::string& value) {
  return name + std::string(1, '\0') + Le32(static_cast<uint32_t>(value.size())) + value +
         std::string(1, '\0');
}

inline std::string Body(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  for (const auto& [name, value] : vars) out += Var(name, value);
  return out;
}

// The frame of a body: check byte, length, body. length/check override the honest values.
inline std::string Frame(const std::string& body, int64_t length = -1, int check = -1) {
  uint32_t n = length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(length);
  std::string header = Le32(n);
  char x = static_cast<char>(header[0] ^ header[1] ^ header[2] ^ header[3]);
  if (check >= 0) x = static_cast<char>(check);
  return std::string(1, x) + header + body;
}

inline std::string ToString(const StrPtr& s) { return std::string(s.Text(), s.Length()); }

// The value of the first variable of that name in a body in wire form, as RpcRecvBuffer would
// answer it: false when there is none, or when the body is malformed before it.
inline bool BodyValue(const StrPtr& body, const StrPtr& name, StrPtr* value) {
  bool found = false;
  rpc::peek::ForEachVar(body, [&](const StrPtr& n, const StrPtr& v) {
    if (n.Length() > 0 && n == name) {
      *value = v;
      found = true;
    }
    return !found;
  });
  return found;
}

// Collects the calling thread's trace lines at an rpc level while installed.
class RpcTraceRecorder : public DebugSink {
 public:
  explicit RpcTraceRecorder(int rpcLevel)
      : savedSink_(DebugOut::SetThreadSink(this)),
        savedLevel_(TunableTable::ThreadOverride(kDebugRpc)) {
    TunableTable::SetThreadOverride(kDebugRpc, rpcLevel);
  }
  ~RpcTraceRecorder() override {
    TunableTable::SetThreadOverride(kDebugRpc, savedLevel_);
    DebugOut::SetThreadSink(savedSink_);
  }
  RpcTraceRecorder(const RpcTraceRecorder&) = delete;
  RpcTraceRecorder& operator=(const RpcTraceRecorder&) = delete;

  void Emit() override { text_.append(Buffer().Text(), Buffer().Length()); }
  const std::string& Text() const { return text_; }
  bool Has(const std::string& line) const { return text_.find(line) != std::string::npos; }
  void Clear() { text_.clear(); }

 private:
  DebugSink* savedSink_;
  int savedLevel_;
  std::string text_;
};

}  // namespace net::testing
