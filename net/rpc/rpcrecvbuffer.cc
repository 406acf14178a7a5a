// RpcRecvBuffer: the bounded parse of a received body into views.
#include "net/rpc/rpcrecvbuffer.h"

#include <algorithm>
#include <cstring>

#include "net/rpc/rpctrace.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/tunables.h"

namespace {

// A value length at or above this is malformed: no body can hold it.
constexpr uint32_t kMaxValueLength = 0x80000000u;

uint32_t GetLength(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

void RpcRecvBuffer::ForgetIndex() {
  vars_.clear();
  args_.clear();
  lookedUp_.clear();
  argViews_.Clear();
  argViewsBuilt_ = false;
}

uint32_t RpcRecvBuffer::NameLengthAt(uint32_t at) const {
  // Parse saw the name's NUL inside the body.
  return static_cast<uint32_t>(strnlen(text_.Text() + at, text_.Length() - at));
}

StrPtr RpcRecvBuffer::ValueAt(uint32_t at, uint32_t nameLength) const {
  const char* length_field = text_.Text() + at + nameLength + 1;
  return StrPtr(length_field + 4, GetLength(length_field));
}

int RpcRecvBuffer::FindIndex(const StrPtr& name, uint32_t* nameLength) const {
  const uint32_t length = static_cast<uint32_t>(strnlen(name.Text(), name.Length()));
  *nameLength = length;
  const char* text = text_.Text();
  const uint32_t body = text_.Length();
  // An empty name is no variable's (those are the arguments); any other name is looked up by its
  // first byte before the rest, which turns away nearly every other variable without a call.
  if (length == 0) return -1;
  const char first = name.Text()[0];
  for (size_t i = 0; i < vars_.size(); ++i) {
    uint32_t at = vars_[i];
    // A variable's name ends at a NUL inside the body, so the byte after an equal name is that
    // NUL: testing it is the length comparison, and no read passes the body.
    if (text[at] == first && static_cast<uint64_t>(at) + length < body && text[at + length] == 0 &&
        std::memcmp(text + at + 1, name.Text() + 1, length - 1) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

const StrPtr* RpcRecvBuffer::Lookup(const StrPtr& name) {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return nullptr;
  StrPtr value = ValueAt(vars_[static_cast<size_t>(i)], length);
  // Handlers look the same few names up again and again: a recent view of the variable serves.
  size_t recent = std::min<size_t>(lookedUp_.size(), 4);
  for (size_t k = lookedUp_.size() - recent; k < lookedUp_.size(); ++k)
    if (lookedUp_[k].Text() == value.Text()) return &lookedUp_[k];
  lookedUp_.push_back(value);
  return &lookedUp_.back();
}

bool RpcRecvBuffer::ValueOf(const StrPtr& name, StrPtr* value) const {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return false;
  *value = ValueAt(vars_[static_cast<size_t>(i)], length);
  return true;
}

bool RpcRecvBuffer::EntryAt(int i, StrPtr* name, StrPtr* value) const {
  if (i < 0 || i >= EntryCount()) return false;
  uint32_t at = vars_[static_cast<size_t>(i)];
  uint32_t length = NameLengthAt(at);
  *name = StrPtr(text_.Text() + at, length);
  *value = ValueAt(at, length);
  return true;
}

void RpcRecvBuffer::Drop(const StrPtr& name) {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return;
  vars_[static_cast<size_t>(i)] = vars_.back();
  vars_.pop_back();
}

const StrPtrArray& RpcRecvBuffer::Args() const {
  if (!argViewsBuilt_) {
    argViews_.Clear();
    // The count is bounded by rpc.recv.maxvars far below the array's own limit, so the growth
    // fails only where any allocation would.
    if (argViews_.Reserve(ArgCount(), nullptr)) {
      for (uint32_t at : args_) argViews_.Add(ValueAt(at, 0), nullptr);
    }
    argViewsBuilt_ = true;
  }
  return argViews_;
}

bool RpcRecvBuffer::Parse(Error* e) {
  ForgetIndex();
  const uint64_t max_vars =
      static_cast<uint64_t>(std::max(0, TunableTable::Value(kTuneRpcRecvMaxvars)));
  const char* base = text_.Text();
  const char* p = base;
  const char* end = p + text_.Length();
  // Which values the trace hides depends on the message's "func", wherever in the body it is.
  const bool tracing = DebugOn(kDebugRpc, 3);
  StrPtr func;
  const StrPtr* service = tracing && rpc_internal::FindFunc(text_, &func) ? &func : nullptr;
  while (p < end) {
    if (vars_.size() + args_.size() >= max_vars) {
      StrBuf limit;
      limit << max_vars;
      e->Set(MsgRpc::TooManyVariables).AddArg(limit);
      return false;
    }
    // The scan is bounded by the body: a body that was cut or forged need not hold a NUL after it.
    const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    uint32_t name_length = static_cast<uint32_t>((nul ? nul : end) - p);
    StrPtr name(p, name_length);
    // Offsets are measured from p in 64 bits, so a hostile length cannot wrap a pointer.
    uint64_t room = static_cast<uint64_t>(end - p);
    uint64_t value_start = static_cast<uint64_t>(name_length) + 5;
    bool bad = !nul || value_start > room;
    uint64_t next = value_start;
    uint32_t length = 0;
    if (!bad) {
      length = GetLength(nul + 1);
      next = value_start + length + 1;
      bad = length >= kMaxValueLength || next > room || p[next - 1] != 0;
    }
    if (bad) {
      if (DebugOn(kDebugRpc, 3))
        DebugOut::Printf("Rpc Buffer parse failure %.*s %lld!\n", static_cast<int>(name_length), p,
                         static_cast<long long>(next) - static_cast<long long>(room));
      e->Set(MsgRpc::NotClientServer);
      return false;
    }
    uint32_t at = static_cast<uint32_t>(p - base);
    std::vector<uint32_t>& index = name_length > 0 ? vars_ : args_;
    if (index.size() == index.capacity()) {
      // Doubling, but never past the variables the rest of the body could still hold (6 bytes is
      // the smallest), so the index stays below the body's size however the body is made up.
      uint64_t could_hold = index.size() + static_cast<uint64_t>(end - p) / 6 + 1;
      index.reserve(static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(index.size() * 2, 16), could_hold)));
    }
    index.push_back(at);
    if (tracing)
      rpc_internal::TraceVarLine(
          "RpcRecvBuffer", true, name, StrPtr(p + value_start, length),
          rpc_internal::IsHiddenVar(rpc_internal::TraceDirection::kReceived, service, name));
    p += next;
  }
  return true;
}
