// RpcRecvBuffer: the body of the last received message and its variables, read in place as views.
#pragma once

#include <cstdint>

#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strptrdict.h"

class Error;

// Named variables and positional arguments are views into the one body text; they stay valid until
// the text is next refilled or the buffer is cleared. Lookups answer the first occurrence of a name.
//
// Ownership: the buffer owns its text. Not synchronised: one thread at a time (the connection's).
class RpcRecvBuffer {
 public:
  RpcRecvBuffer() = default;
  RpcRecvBuffer(const RpcRecvBuffer&) = delete;
  RpcRecvBuffer& operator=(const RpcRecvBuffer&) = delete;

  // The body. Fill it (RpcTransport::ReadMessage appends to it), then Parse.
  StrBuf* Text() { return &text_; }
  const StrBuf& Text() const { return text_; }

  // Rebuilds the named variables and positional arguments from the text. Never reads outside the
  // text's length. A malformed variable (no NUL after its name within the body, a length field cut
  // by the end, a length of 2^31 or more, a value running past the end or not followed by NUL) stops
  // the parse with MsgRpc::NotClientServer in e; the variables before it stay readable. True when
  // the whole body parsed.
  bool Parse(Error* e);

  // Empties the variables, the arguments and the text; the allocations stay.
  void Clear() {
    vars_.RemoveAll();
    args_.Clear();
    text_.Clear();
  }

  // The named variables in body order.
  StrPtrDict& Vars() { return vars_; }
  const StrPtr* Lookup(const StrPtr& name) { return vars_.LookupValue(name); }

  int ArgCount() const { return args_.Count(); }
  const StrPtrArray& Args() const { return args_; }
  // The i-th positional argument, null when i is not below the count.
  const StrPtr* Arg(int i) const { return args_.Get(i); }

 private:
  StrBuf text_;
  StrPtrDict vars_;
  StrPtrArray args_;
};
