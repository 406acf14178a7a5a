// The variable trace that the send and receive buffers share: one line per variable at the rpc
// debug level, long values shortened so a trace never floods with file content.
#pragma once

#include "support/debug.h"
#include "support/strbuf.h"

namespace rpc_internal {

// Values this long or longer trace as "<big>" (levels 3 to 8) or as a cut, escaped prefix (9 up).
inline constexpr uint32_t kTraceBigValue = 110;
inline constexpr uint32_t kTraceCutLength = 40;

// Writes the trace line of one variable. label is "RpcSendBuffer" or "RpcRecvBuffer"; the received
// form of a cut value has no equals sign.
void TraceVarLine(const char* label, bool received, const StrPtr& name, const StrPtr& value);

// The level test inline: it runs for every variable of every message.
inline void TraceVar(const char* label, bool received, const StrPtr& name, const StrPtr& value) {
  if (DebugOn(kDebugRpc, 3)) TraceVarLine(label, received, name, value);
}

}  // namespace rpc_internal
