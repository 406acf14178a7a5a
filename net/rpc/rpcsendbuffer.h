// RpcSendBuffer: the body of the next outgoing message, built in place one variable at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "net/rpc/rpctrace.h"
#include "support/strbuf.h"

class RpcRecvBuffer;

// A body is variables back to back: name, NUL, value length (unsigned 32-bit little-endian), value,
// NUL. A variable with an empty name is a positional argument.
//
// Ownership: the buffer owns its text. Not synchronised: one thread at a time (the connection's).
class RpcSendBuffer {
 public:
  RpcSendBuffer() = default;
  RpcSendBuffer(const RpcSendBuffer&) = delete;
  RpcSendBuffer& operator=(const RpcSendBuffer&) = delete;

  // Closes an open variable, then appends one complete variable and traces it. A name is written up
  // to its first NUL: the name ends at its NUL on the wire, so bytes after it would corrupt the
  // body. answering is the received message this one answers (null: none); a value that is secret
  // in its context is traced as hidden and remembered among HiddenValues.
  void AddVar(const StrPtr& name, const StrPtr& value, const RpcRecvBuffer* answering = nullptr);
  void AddVar(const char* name, const StrPtr& value) { AddVar(StrPtr(name), value); }

  // Closes an open variable and opens a new one: name, NUL and four placeholder length bytes are
  // appended and the text itself is returned; the caller appends the value's bytes straight onto
  // its end (StrBuf's appenders or AddSpace) and the variable stays open until EndVar. The caller
  // must not change the bytes before the end it found: the text holds more than the body (see
  // Body).
  StrBuf* MakeVar(const StrPtr& name);
  // Closes the open variable: writes its length and the value's NUL. Nothing when none is open.
  void EndVar();
  bool HasOpenVar() const { return openValueStart_ != 0; }
  // Takes the open variable, name and all, out of the body, for a caller whose fill in place came
  // to nothing (a read at end of file, a read error). Nothing when none is open.
  void DropOpenVar();

  // Appends another buffer's body byte for byte (its open variable, if any, is not part of it).
  void AppendBody(const RpcSendBuffer& other);

  // Appends, in order, every named variable of the received message except "func" and "data";
  // positional arguments are not copied. The copies answer from: the body, the trace and the
  // hidden values are those of AddVar for each variable in turn.
  void CopyVars(RpcRecvBuffer* from);

  // Length 0 and no open variable; the allocation stays.
  void Clear() {
    text_.Clear();
    hidden_.clear();
    openValueStart_ = 0;
  }
  // The same, and the allocation is freed.
  void ClearAndRelease();

  // The body built so far, a view valid until the buffer changes. While a variable is open it ends
  // inside that variable.
  StrPtr Body() const {
    return text_.Length() ? StrPtr(text_.Text() + kHeaderRoom, text_.Length() - kHeaderRoom)
                          : StrPtr();
  }
  uint32_t Length() const { return text_.Length() ? text_.Length() - kHeaderRoom : 0; }

  // The frame header's room right before the body: RpcTransport writes the header there and sends
  // header and body as one piece.
  static constexpr uint32_t kHeaderRoom = 5;
  char* FrameStart() {
    ReserveHeader();
    return text_.Text();
  }

  // The secret values added so far, as offsets from FrameStart, in ascending order: what a byte
  // dump of the frame must mask.
  const std::vector<rpc::internal::HiddenRange>& HiddenValues() const { return hidden_; }

 private:
  void ReserveHeader() {
    if (text_.Length() == 0) {
      text_.AddSpace(kHeaderRoom);
      text_.PutTerminator();
    }
  }
  // Whether the view points into this buffer's own allocation.
  bool Inside(const StrPtr& s) const;
  // Appends whole variables' bytes (from outside this buffer) after the header's room.
  void AppendWire(const char* bytes, uint32_t length);

  StrBuf text_;
  std::vector<rpc::internal::HiddenRange> hidden_;
  // Offset of the open variable's value in text_, 0 when none is open (a value never starts at 0:
  // its name's NUL and length come first).
  uint32_t openValueStart_ = 0;
  // Offset of the open variable's name in text_, meaningful while one is open.
  uint32_t openNameStart_ = 0;
};
