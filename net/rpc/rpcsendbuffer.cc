// RpcSendBuffer: appending variables, closing an open one, and copying a request's variables into
// its reply.
#include "net/rpc/rpcsendbuffer.h"

#include <cstring>
#include <new>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpctrace.h"
#include "net/rpc/rpcwire.h"
#include "support/debug.h"

namespace {

using rpc::internal::kNameTail;
using rpc::internal::PutLength;

constexpr uint64_t kMaxText = 0xFFFFFFFE;

// The two received variables a reply does not echo.
bool IsFuncOrData(const char* name, uint32_t length) {
  return length == 4 && (std::memcmp(name, "func", 4) == 0 || std::memcmp(name, "data", 4) == 0);
}

// Whether the variable is a secret in the context of the message it answers. The list is asked by
// name first, so the context is looked up only for the few names that can be secret.
bool IsHidden(const StrPtr& name, const RpcRecvBuffer* answering) {
  using rpc::internal::TraceDirection;
  if (!answering || !rpc::internal::MaybeHiddenVar(TraceDirection::kSent, name) ||
      !rpc::internal::IsHiddenVar(TraceDirection::kSent, nullptr, name))
    return false;
  StrPtr func;
  if (!answering->ValueOf(StrPtr("func"), &func)) return false;
  return rpc::internal::IsHiddenVar(TraceDirection::kSent, &func, name);
}

}  // namespace

void RpcSendBuffer::AddVar(const StrPtr& name, const StrPtr& value,
                           const RpcRecvBuffer* answering) {
  // A view into this body would move when the text grows below.
  if (Inside(name) || Inside(value)) {
    StrBuf nameCopy(name), valueCopy(value);
    AddVar(nameCopy, valueCopy, answering);
    return;
  }
  if (HasOpenVar()) EndVar();
  ReserveHeader();
  uint32_t nameLength = rpc::internal::NameLength(name);
  const StrPtr wireName(name.Text(), nameLength);
  const bool hidden = IsHidden(wireName, answering);
  // One growth for the whole variable instead of one per part. A text never passes 32 bits; StrBuf
  // reports such a growth as out of memory, and the sum below must not wrap before it can.
  uint64_t grow = uint64_t{nameLength} + kNameTail + value.Length() + 1;
  if (grow + text_.Length() > kMaxText) throw std::bad_alloc();
  char* p = text_.AddSpace(static_cast<uint32_t>(grow));
  std::memcpy(p, name.Text(), nameLength);
  p += nameLength;
  *p++ = 0;
  PutLength(p, value.Length());
  p += 4;
  if (hidden) hidden_.push_back({static_cast<uint32_t>(p - text_.Text()), value.Length()});
  if (value.Length() > 0) std::memcpy(p, value.Text(), value.Length());
  p[value.Length()] = 0;
  text_.PutTerminator();
  rpc::internal::TraceVar("RpcSendBuffer", false, wireName, value, hidden);
}

StrBuf* RpcSendBuffer::MakeVar(const StrPtr& name) {
  if (Inside(name)) {
    StrBuf nameCopy(name);
    return MakeVar(nameCopy);
  }
  if (HasOpenVar()) EndVar();
  ReserveHeader();
  uint32_t nameLength = rpc::internal::NameLength(name);
  openNameStart_ = text_.Length();
  char* p = text_.AddSpace(nameLength + kNameTail);
  std::memcpy(p, name.Text(), nameLength);
  p[nameLength] = 0;
  std::memset(p + nameLength + 1, 0, 4);
  text_.PutTerminator();
  openValueStart_ = text_.Length();
  return &text_;
}

bool RpcSendBuffer::Inside(const StrPtr& s) const {
  const char* begin = text_.Text();
  return text_.Size() > 0 && s.Text() >= begin && s.Text() < begin + text_.Size();
}

void RpcSendBuffer::DropOpenVar() {
  if (!HasOpenVar()) return;
  text_.SetLength(openNameStart_);
  text_.PutTerminator();
  openValueStart_ = 0;
}

void RpcSendBuffer::EndVar() {
  if (!HasOpenVar()) return;
  uint32_t start = openValueStart_;
  PutLength(text_.Text() + start - 4, text_.Length() - start);
  text_.AppendChar(0);
  openValueStart_ = 0;
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer* from) {
  const bool tracing = DebugOn(kDebugRpc, 3);
  // A received variable's bytes are already what AddVar would write for it (its name has no NUL
  // inside), so each run of kept variables that lie back to back in the received body is copied
  // whole. The run not yet appended:
  const char* run = nullptr;
  uint32_t runLength = 0;
  StrPtr wire;
  uint32_t nameLength;
  for (int i = 0; from->WireAt(i, &wire, &nameLength); ++i) {
    if (IsFuncOrData(wire.Text(), nameLength)) continue;
    if (run + runLength != wire.Text()) {
      AppendWire(run, runLength);
      // As AddVar: an open variable is closed by the first variable added, not before.
      if (HasOpenVar()) EndVar();
      ReserveHeader();
      run = wire.Text();
      runLength = 0;
    }
    const StrPtr name(wire.Text(), nameLength);
    const uint32_t valueOffset = nameLength + kNameTail;
    const StrPtr value(wire.Text() + valueOffset, wire.Length() - valueOffset - 1);
    const bool hidden = IsHidden(name, from);
    // The run goes at the text's current end.
    if (hidden) hidden_.push_back({text_.Length() + runLength + valueOffset, value.Length()});
    if (tracing) rpc::internal::TraceVarLine("RpcSendBuffer", false, name, value, hidden);
    runLength += wire.Length();
  }
  AppendWire(run, runLength);
}

void RpcSendBuffer::AppendWire(const char* bytes, uint32_t length) {
  if (length == 0) return;
  if (uint64_t{length} + text_.Length() > kMaxText) throw std::bad_alloc();
  std::memcpy(text_.AddSpace(length), bytes, length);
  text_.PutTerminator();
}

void RpcSendBuffer::AppendBody(const RpcSendBuffer& other) {
  if (&other == this) return;
  if (HasOpenVar()) EndVar();
  uint32_t length = other.HasOpenVar() ? other.openValueStart_ - kHeaderRoom : other.Length();
  if (other.HasOpenVar()) {
    // Up to the start of the open variable's name: the name runs back to the previous value's NUL.
    const char* begin = other.text_.Text() + kHeaderRoom;
    const char* p = begin + length - kNameTail;
    while (p > begin && p[-1] != 0) --p;
    length = static_cast<uint32_t>(p - begin);
  }
  if (length == 0) return;
  ReserveHeader();
  // Secrets stay masked in the copy: their offsets move with the bytes.
  const uint32_t shift = text_.Length() - kHeaderRoom;
  for (const rpc::internal::HiddenRange& r : other.hidden_)
    if (r.start < kHeaderRoom + length) hidden_.push_back({r.start + shift, r.length});
  text_.AppendDisjointBytes(other.text_.Text() + kHeaderRoom, length);
}

void RpcSendBuffer::ClearAndRelease() {
  StrBuf empty;
  text_ = std::move(empty);
  std::vector<rpc::internal::HiddenRange>().swap(hidden_);
  openValueStart_ = 0;
}
