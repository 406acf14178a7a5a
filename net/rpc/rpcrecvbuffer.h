// RpcRecvBuffer: the body of the last received message and its variables, read in place as views.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "support/strarray.h"
#include "support/strbuf.h"

class Error;

// Named variables and positional arguments are views into the one body text; they stay valid until
// the text is next refilled or the buffer is cleared. The named variables behave as a StrPtrDict of
// those views: in body order, lookups answer the first occurrence of a name (compared exactly, up
// to the asked name's first NUL), a drop moves the last entry into the dropped one's place.
//
// Memory: the index is one 32-bit body offset per variable and, for a named one, one byte of its
// name's length (names of 255 bytes and more are measured again in the body), so a body of the
// smallest variables (6 or 7 bytes each) costs well under its own size again; values and their
// lengths are read back from the body. Only what a caller asks for is widened into views: each
// successful Lookup keeps one (its pointer must stay valid), and the positional arguments are
// viewed as a StrPtrArray on the first Arg or Args after a parse. Parse refuses a body of more
// than rpc.recv.maxvars variables.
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
  // stops the parse with MsgRpc::NotClientServer in e; one variable more than rpc.recv.maxvars
  // stops it with MsgRpc::TooManyVariables. Either way the variables before it stay readable.
  // True when the whole body parsed.
  bool Parse(Error* e);

  // Empties the variables, the arguments and the text; the allocations stay.
  void Clear() {
    ForgetIndex();
    text_.Clear();
  }

  // The value of the first variable of that name, or null. Valid until the buffer changes.
  const StrPtr* Lookup(const StrPtr& name);
  // The same without keeping a view behind (Lookup keeps one): false when there is none.
  bool ValueOf(const StrPtr& name, StrPtr* value) const;
  // Variable i (0 first) in body order; false past the end.
  bool EntryAt(int i, StrPtr* name, StrPtr* value) const;
  // Variable i's bytes as they stand in the body (name, NUL, length field, value, NUL), which are
  // also the bytes a send buffer writes for that name and value, and its name's length; false past
  // the end.
  bool WireAt(int i, StrPtr* wire, uint32_t* nameLength) const;
  int EntryCount() const { return static_cast<int>(vars_.size()); }
  // Removes the first variable of that name; the last one takes its place.
  void Drop(const StrPtr& name);

  int ArgCount() const { return static_cast<int>(args_.size()); }
  const StrPtrArray& Args() const;
  // The i-th positional argument, null when i is not below the count.
  const StrPtr* Arg(int i) const { return Args().Get(i); }

 private:
  // The length byte of a name of kLongName bytes or more.
  static constexpr uint8_t kLongName = 255;

  // The index of the first variable of that name, or -1; nameLength is the name's length up to
  // its first NUL either way.
  int FindIndex(const StrPtr& name, uint32_t* nameLength) const;
  // Named variable i's name length, and the value of the variable whose name starts at offset at.
  uint32_t NameLengthOf(size_t i) const;
  StrPtr ValueAt(uint32_t at, uint32_t nameLength) const;
  void ForgetIndex();

  StrBuf text_;
  // Body offsets of the named variables' names, in body order (until a drop).
  std::vector<uint32_t> vars_;
  // Beside vars_, each name's length, or kLongName: lookups turn away names of another length
  // without reading the body, and nobody measures a name again.
  std::vector<uint8_t> nameLengths_;
  // Body offsets of the positional arguments (each one's empty name, that is its NUL).
  std::vector<uint32_t> args_;
  // The views Lookup has handed out since the last parse; a deque so none moves.
  std::deque<StrPtr> lookedUp_;
  // The last few of them (null where none), which a lookup of the same variable hands out again.
  std::array<const StrPtr*, 4> recentViews_{};
  uint32_t recentNext_ = 0;
  // args_ as views, built on demand.
  mutable StrPtrArray argViews_;
  mutable bool argViewsBuilt_ = false;
};
