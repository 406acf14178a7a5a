// Reading ahead: the messages that already lie whole in a connection's receive buffer, looked at
// without receiving them, for a service that can start on the work the next requests will ask for.
#pragma once

#include <functional>

#include "net/rpc/rpcwire.h"
#include "support/strbuf.h"

class Rpc;
class RpcTransport;

namespace rpc::peek {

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
  const char* p = body.Text();
  const char* const end = p + body.Length();
  while (p < end) {
    internal::WireVar var;
    if (internal::ReadVar(p, end, &var) != internal::WireCheck::kWhole) return false;
    if (!each(StrPtr(p, var.nameLength), StrPtr(p + var.ValueOffset(), var.valueLength)))
      return true;
    p += var.size;
  }
  return true;
}

}  // namespace rpc::peek
