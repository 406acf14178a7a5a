// The variable trace that the send and receive buffers share: one line per variable at the rpc
// debug level, long values shortened so a trace never floods with file content; the secrets of the
// login dialogue, which no trace or byte dump may show; and the byte dump of whole messages with
// those secrets masked.
#pragma once

#include <cstdint>
#include <vector>

#include "support/debug.h"
#include "support/strbuf.h"

namespace rpc::internal {

// Values this long or longer trace as "<big>" (levels 3 to 8) or as a cut, escaped prefix (9 up).
inline constexpr uint32_t kTraceBigValue = 110;
inline constexpr uint32_t kTraceCutLength = 40;

// Which way the message of a variable travels.
enum class TraceDirection { kSent, kReceived };

// Whether the value of a variable is a secret that traces show only as "<hidden> (N bytes)": the
// passwords and tickets of the login dialogue, the digests of them (as good as the password to the
// peer), the challenge they answer and single sign-on credentials. service names the message's
// context: for a received message its own "func"; for a sent one the "func" of the received message
// it answers. An empty service is no context, and nothing is secret there. A null service is a
// context not known (a received body without a readable "func"): then every name that is secret in
// some service in that direction counts, so a damaged message never shows more than a whole one.
bool IsHiddenVar(TraceDirection direction, const StrPtr* service, const StrPtr& name);

// A filter of the secret names by direction ([0] sent, [1] received): one bit for each first byte
// and length a secret name has (different shapes may share a bit).
extern const uint64_t kSecretShapes[2];

constexpr uint32_t SecretShapeBit(unsigned char first, uint64_t length) {
  return static_cast<uint32_t>((first + 8 * length) & 63);
}

// False for nearly every name IsHiddenVar says no to in any context, and never for one it hides:
// the test inline, as every variable stored into a reply takes it.
inline bool MaybeHiddenVar(TraceDirection direction, const StrPtr& name) {
  if (name.Length() == 0) return false;
  const uint64_t shapes = kSecretShapes[direction == TraceDirection::kSent ? 0 : 1];
  return ((shapes >> SecretShapeBit(static_cast<unsigned char>(name.Text()[0]), name.Length())) &
          1) != 0;
}

// Writes the trace line of one variable. label is "RpcSendBuffer" or "RpcRecvBuffer"; the received
// form of a cut value has no equals sign. A hidden value shows as "<hidden> (N bytes)" at every
// level.
void TraceVarLine(const char* label, bool received, const StrPtr& name, const StrPtr& value,
                  bool hidden);

// The level test inline: it runs for every variable of every message.
inline void TraceVar(const char* label, bool received, const StrPtr& name, const StrPtr& value,
                     bool hidden) {
  if (DebugOn(kDebugRpc, 3)) TraceVarLine(label, received, name, value, hidden);
}

// Bytes of a frame or body that a dump shows as "<hidden> (N bytes)", N being length.
struct HiddenRange {
  uint32_t start;
  uint32_t length;
};

// The first "func" of a body, read as RpcRecvBuffer::Parse reads the body. False when no whole
// variable of that name comes before the end or before the first malformed variable.
bool FindFunc(const StrPtr& body, StrPtr* func);

// Appends, in body order, the values of a received body that IsHiddenVar hides under the body's own
// "func" (or under a context not known when FindFunc finds none). A variable that is malformed or
// cut by the end counts as running to the end, so no part of a secret value escapes a damaged body.
void FindHiddenValues(const StrPtr& body, std::vector<HiddenRange>* out);

// Writes "<label> <n>: " and the bytes in DumpToDebug's form (printable ASCII as it is, any other
// byte as "<xx>"), with every hidden range replaced by "<hidden> (N bytes)". The ranges are in
// ascending order and do not overlap; parts outside the bytes are ignored.
void DumpMasked(const char* label, const StrPtr& bytes, const std::vector<HiddenRange>& hidden);

}  // namespace rpc::internal
