// Reading ahead: the messages that already lie whole in a connection's receive buffer, looked at
// without receiving them, for a service that can start on the work the next requests will ask for.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "support/strbuf.h"

class Rpc;
class RpcTransport;

namespace rpc_peek {

// Calls each with the body of every whole message lying unread in the connection's receive
// buffer, in order, while it answers true; a frame whose header is not well formed, or that is cut
// by the end of what was received, ends the walk. Nothing while input is compressed or without a
// transport. The walk holds the stream against the connection's interrupt callback, whose flush
// would move the buffer's bytes under it; so each must not use the connection, and the bodies,
// views into the buffer, are valid during the call only.
void ForEachBufferedBody(Rpc& rpc, const std::function<bool(const StrPtr& body)>& each);
// The same over a bare transport that no other thread can reach; the bodies are valid until the
// next receive.
void ForEachBufferedBody(const RpcTransport& transport,
                         const std::function<bool(const StrPtr& body)>& each);

// Calls each(name, value) for every variable of a body in wire form, in order, while it answers
// true. False when the body is malformed (what came before it was walked), else true.
template <typename F>
bool ForEachVar(const StrPtr& body, F&& each) {
  const char* text = body.Text();
  const uint64_t n = body.Length();
  uint64_t at = 0;
  while (at < n) {
    // Names are short: a plain loop finds their end sooner than a call would.
    const char* nul = text + at;
    const char* const end = text + n;
    while (nul < end && *nul && nul - (text + at) < 32) ++nul;
    if (nul == end) return false;
    if (*nul) {
      nul = static_cast<const char*>(std::memchr(nul, 0, static_cast<size_t>(end - nul)));
      if (!nul) return false;
    }
    const uint64_t nameLength = static_cast<uint64_t>(nul - (text + at));
    const uint64_t start = at + nameLength + 5;
    if (start > n) return false;
    const unsigned char* l = reinterpret_cast<const unsigned char*>(nul + 1);
    const uint64_t length =
        uint64_t{l[0]} | (uint64_t{l[1]} << 8) | (uint64_t{l[2]} << 16) | (uint64_t{l[3]} << 24);
    const uint64_t next = start + length + 1;
    if (length >= 0x80000000u || next > n || text[next - 1] != 0) return false;
    if (!each(StrPtr(text + at, static_cast<uint32_t>(nameLength)),
              StrPtr(text + start, static_cast<uint32_t>(length))))
      return true;
    at = next;
  }
  return true;
}

// The value of the first variable of that name in a body in wire form, as RpcRecvBuffer would
// answer it: false when there is none, or when the body is malformed before it.
bool BodyValue(const StrPtr& body, const StrPtr& name, StrPtr* value);

}  // namespace rpc_peek
