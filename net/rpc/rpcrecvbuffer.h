// RpcRecvBuffer: the body of the last received message and its variables, read in place as views.
#pragma once

#include <cstdint>
#include <vector>

#include "support/strarray.h"
#include "support/strbuf.h"

class Error;

// Named variables and positional arguments are views into the one body text; they stay valid until
// the text is next refilled or the buffer is cleared. The named variables behave as a StrPtrDict of
// those views: in body order, lookups answer the first occurrence of a name (compared exactly, up
// to the asked name's first NUL), a drop moves the last entry into the dropped one's place. They
// are kept here directly so that a lookup compares lengths before bytes: every message is looked up
// for "func" and its handler's variables.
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
  // by the end, a length of 2^31 or more, a value running past the end or not followed by NUL)
  // stops the parse with MsgRpc::NotClientServer in e; the variables before it stay readable. True
  // when the whole body parsed.
  bool Parse(Error* e);

  // Empties the variables, the arguments and the text; the allocations stay.
  void Clear() {
    vars_.clear();
    args_.Clear();
    text_.Clear();
  }

  // The value of the first variable of that name, or null. Valid until the buffer changes.
  const StrPtr* Lookup(const StrPtr& name);
  // Variable i (0 first) in body order; false past the end.
  bool EntryAt(int i, StrPtr* name, StrPtr* value) const;
  int EntryCount() const { return static_cast<int>(vars_.size()); }
  // Removes the first variable of that name; the last one takes its place.
  void Drop(const StrPtr& name);

  int ArgCount() const { return args_.Count(); }
  const StrPtrArray& Args() const { return args_; }
  // The i-th positional argument, null when i is not below the count.
  const StrPtr* Arg(int i) const { return args_.Get(i); }

 private:
  struct Var {
    StrPtr name;
    StrPtr value;
  };
  int FindIndex(const StrPtr& name) const;

  StrBuf text_;
  std::vector<Var> vars_;
  StrPtrArray args_;
};
