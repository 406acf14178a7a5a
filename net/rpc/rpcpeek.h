// Reading ahead: the messages that already lie whole in a connection's receive buffer, looked at
// without receiving them, for a service that can start on the work the next requests will ask for.
#pragma once

#include <functional>

#include "support/strbuf.h"

class RpcTransport;

namespace rpc_peek {

// Calls each with the body of every whole message lying unread in the transport's receive buffer,
// in order, while it answers true; a frame whose header is not well formed, or that is cut by the
// end of what was received, ends the walk. Nothing while input is compressed. The bodies are views
// into the buffer: valid until the next receive.
void ForEachBufferedBody(const RpcTransport& transport,
                         const std::function<bool(const StrPtr& body)>& each);

// Calls each with the name and value of every variable of a body in wire form, in order, while it
// answers true. False when the body is malformed (what came before it was walked), else true.
bool ForEachVar(const StrPtr& body,
                const std::function<bool(const StrPtr& name, const StrPtr& value)>& each);

// The value of the first variable of that name in a body in wire form, as RpcRecvBuffer would
// answer it: false when there is none, or when the body is malformed before it.
bool BodyValue(const StrPtr& body, const StrPtr& name, StrPtr* value);

}  // namespace rpc_peek
